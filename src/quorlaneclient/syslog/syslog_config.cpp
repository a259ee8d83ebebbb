#include "quorlaneclient/syslog/syslog_config.h"

namespace quorlaneclient {

std::string SyslogConfig::String() const {
  return {};
}

std::pair<std::shared_ptr<SyslogConfig>, std::vector<platform::Error>> loadSyslogConfig(
    const ini::File&, const ini::OrderedSection&, bool) {
  return {nullptr, {platform::Error("not ready")}};
}

EscapeList parseSyslogEscapes(std::string_view) {
  return {};
}

std::string selectiveUnquote(std::string_view text) {
  return std::string(text);
}

std::string setText(const TextSet&) {
  return "Set{}";
}

}  // namespace quorlaneclient
