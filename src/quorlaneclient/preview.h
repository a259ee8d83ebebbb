#pragma once

#include <optional>
#include <string>

#include "platform/logger.h"

namespace quorlaneclient {

// Passes events through a client file's settings with the client's own
// handler and writes, for each, the line the syslog server would get (or the
// JSON the JSON format writes), or why the event gives none, with the log
// lines the handler wrote for it. The events are one JSON object per line of
// `eventsPath` ("-": standard input), or without it a built-in set of the
// common event types. Nothing is sent and no file is written. The file's
// problems go to `problems` in the form of the check, and the events are
// formatted with what could be read. Returns the exit status: 1 when the
// file or the events cannot be read.
int previewClient(const std::string& clientPath, const std::optional<std::string>& eventsPath,
                  platform::Writer& out, platform::Writer& problems);

}  // namespace quorlaneclient
