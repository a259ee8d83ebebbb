#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

// What a stream task and its event handler share over the events of one
// received buffer. The handler leaves its output here, to be sent and written
// in one go at the buffer's end by `end`, which the handler sets. The buffer's
// events count as handled, and their offsets can be stored, only once their
// output has gone out.
struct EventBatch {
  std::string output;            // the output of the buffer's events so far
  std::vector<size_t> lineEnds;  // where each line of `output` ends, past its line feed
  // After finish: how much of `output`, from its start, went out. All of it
  // when `end` succeeded; when it failed, what `end` said went out before.
  size_t done = 0;
  std::function<Status(EventBatch&)> end;

  // Runs `end`, if set, and empties the batch for the next buffer.
  Status finish() {
    done = 0;
    Status result = end ? end(*this) : Status();
    if (result)
      done = output.size();
    output.clear();
    lineEnds.clear();
    return result;
  }
};

}  // namespace platform
