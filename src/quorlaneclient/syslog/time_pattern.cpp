#include "quorlaneclient/syslog/time_pattern.h"

namespace quorlaneclient {

TimePattern::TimePattern() : text_("yyyy-MM-dd HH:mm:ss") {}

TimePattern TimePattern::replace(std::string_view) {
  return TimePattern();
}

bool TimePattern::append(std::string&, int64_t) const {
  return false;
}

std::string TimePattern::format(int64_t epochSeconds) const {
  std::string out;
  append(out, epochSeconds);
  return out;
}

}  // namespace quorlaneclient
