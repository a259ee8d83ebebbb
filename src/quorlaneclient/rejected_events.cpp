#include "quorlaneclient/rejected_events.h"

#include <ctime>

#include <fmt/format.h>

#include "platform/text.h"

namespace quorlaneclient {

std::string rejectedEventLine(const quorlaneapi::RejectedEvent& rejected) {
  using namespace std::chrono;
  const auto millis = floor<milliseconds>(rejected.time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(
      floor<std::chrono::seconds>(rejected.time.time_since_epoch()).count());
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string line = fmt::format("{}.{:03}Z partition={}", std::string_view(stamp, n),
                                 ((millis % 1000) + 1000) % 1000, rejected.partition);
  if (rejected.offset)
    fmt::format_to(std::back_inserter(line), " offset={}", *rejected.offset);
  fmt::format_to(std::back_inserter(line), " reason={} event=", platform::quote(rejected.reason));
  line.append(rejected.event);
  line += '\n';
  return line;
}

quorlaneapi::RejectedEventSink rejectedEventsFile(std::shared_ptr<platform::Writer> out,
                                                  std::string path) {
  return [out = std::move(out), path = std::move(path)](
             const quorlaneapi::RejectedEvent& rejected) -> platform::Result<std::string> {
    if (auto written = out->write(rejectedEventLine(rejected)); !written)
      return platform::fail(written.error());
    return path;
  };
}

}  // namespace quorlaneclient
