#pragma once

#include <functional>
#include <string>

#include "platform/error.h"

namespace platform {

// What a stream task and its event handler share over the lines of one
// received buffer. The handler may leave output lines here to be written in one piece
// at the buffer's end, and messages held back by the syslog writer to go out
// with the next; `end` (set by the handler that leaves anything) writes and
// sends what is left. The buffer's events count as handled, and their offsets
// can be stored, only once `end` has succeeded.
struct EventBatch {
  bool more = false;   // more lines of the same buffer follow the one handled now
  std::string output;  // the output lines of the buffer's events so far
  std::function<Status(EventBatch&)> end;

  // Runs `end`, if set, and empties the output; an error fails every event of the buffer.
  Status finish() {
    Status done = end ? end(*this) : Status();
    output.clear();
    return done;
  }
};

}  // namespace platform
