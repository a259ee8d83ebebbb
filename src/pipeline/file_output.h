#pragma once

#include <memory>
#include <string>

#include "pipeline/output.h"
#include "platform/logger.h"

namespace pipeline {

// A file as a destination: the records of a run in one write. The writer
// takes a failed write back whole (both file writers do), so a run is out
// whole or not at all.
class FileOutput : public Output {
 public:
  FileOutput(std::shared_ptr<platform::Writer> writer, std::string path)
      : writer_(std::move(writer)), path_(std::move(path)) {}

  platform::Status write(const Records& records, size_t& written) override;
  std::string name() const override;
  const std::string& path() const { return path_; }

 private:
  std::shared_ptr<platform::Writer> writer_;
  std::string path_;
};

}  // namespace pipeline
