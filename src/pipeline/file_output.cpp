/*
 * Hands a run's records to the shared writer as one joined text, and counts them all out only once
 * that write succeeded.
 */
#include "pipeline/file_output.h"

#include "platform/text.h"

namespace pipeline {

platform::Status FileOutput::write(const Records& records, size_t& written) {
  written = 0;
  if (records.empty())
    return {};
  if (auto st = writer_->write(records.joined()); !st)
    return st;
  written = records.size();
  return {};
}

std::string FileOutput::name() const {
  return "output file=" + platform::quote(path_);
}

}  // namespace pipeline
