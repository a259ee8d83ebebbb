#pragma once

#include <cstddef>
#include <string>

#include "pipeline/event_batch.h"
#include "platform/error.h"

namespace pipeline {

// A destination of records: the syslog transport, an output file. A run of
// whole records goes in; what comes back is how many of them, from the first,
// are out. A record is out whole or not at all: a destination that took part
// of a record takes it back, or cuts the connection that carried it.
class Output {
 public:
  virtual ~Output() = default;
  // Writes the records in order. On failure `written` says how many went
  // before it; none of the rest is out.
  virtual platform::Status write(const Records& records, size_t& written) = 0;
  // How the log lines name the destination ("output file=\"/x\"").
  virtual std::string name() const = 0;
};

}  // namespace pipeline
