#pragma once

#include <memory>
#include <string>

#include "platform/logger.h"
#include "quorlaneapi/records.h"

namespace quorlaneclient {

// One line of a client's rejected-events file: the UTC time to the
// millisecond, the partition, the offset when it is known, the reason quoted,
// then the event whole, as it came, up to the line feed. Lines from the stream
// hold no line feed of their own, so every event is one line.
//   2024-03-07T09:05:01.250Z partition=0 offset=12 reason="..." event={"a":...
std::string rejectedEventLine(const quorlaneapi::RejectedEvent& rejected);

// The sink of a client's rejected events: each appended to `out` as one line,
// in one write; it names `path` as where the event is kept.
quorlaneapi::RejectedEventSink rejectedEventsFile(std::shared_ptr<platform::Writer> out,
                                                  std::string path);

}  // namespace quorlaneclient
