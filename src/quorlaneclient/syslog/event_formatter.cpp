#include "quorlaneclient/syslog/event_formatter.h"

namespace quorlaneclient {

class FormatPlan {};

EventFormatter::EventFormatter(std::shared_ptr<const SyslogConfig> config)
    : config_(std::move(config)), plan_(std::make_unique<FormatPlan>()) {}
EventFormatter::~EventFormatter() = default;

std::string EventFormatter::mapSectionKey(const boost::json::object&) const {
  return {};
}

platform::Result<std::string> EventFormatter::process(const boost::json::object& event,
                                                      FormatFlags flags) const {
  std::string out;
  if (auto st = processInto(event, flags, out); !st)
    return std::unexpected(st.error());
  return out;
}

platform::Status EventFormatter::processInto(const boost::json::object&, FormatFlags,
                                             std::string&) const {
  return {};
}

void EventFormatter::verboseLog(std::string_view, std::string_view) const {}

std::string jsonValueToString(std::string_view, const boost::json::value&, bool) {
  return {};
}

std::string genericRendering(const boost::json::value&) {
  return {};
}

std::string genericRendering(const boost::json::object&) {
  return {};
}

std::string escapeWithConfig(std::string_view text, const EscapeList&) {
  return std::string(text);
}

void appendEscaped(std::string& out, std::string_view text, const EscapeList&) {
  out.append(text);
}

void unfoldAuditKeyValues(boost::json::object&) {}

std::pair<bool, std::string> isEventIncluded(const EventFormatter&, const boost::json::object&) {
  return {false, {}};
}

}  // namespace quorlaneclient
