#include "quorlaneapi/records.h"

#include "platform/text.h"

namespace quorlaneapi {

std::string setString(const std::unordered_set<std::string>& set) {
  std::string out = "Set{";
  bool first = true;
  for (const auto& member : set) {
    if (!first)
      out += ", ";
    first = false;
    out += member;
  }
  out += '}';
  return out;
}

std::string PartitionSet::String() const {
  std::string out = "{";
  bool first = true;
  for (const auto& member : partitions_) {
    if (!first)
      out += ", ";
    first = false;
    out += platform::quote(member);
  }
  out += '}';
  return out;
}

platform::Status BasicCredentials::prepare(HttpRequest* request, std::stop_token) {
  if (request != nullptr)
    request->setHeader("Authorization", "Basic " + base64Encode(Username + ":" + Password));
  return {};
}

std::string ConnectorConfig::String() const {
  using platform::formatDuration;
  using platform::quote;
  return fmt::format(
      "{{AppId:{}, BaseUrl:{}, EventTypeFilter:{}, Format: {}, Partitions: {}, ConnectionTimeout: "
      "{}, ReadTimeout: {}, KeepAliveTimeout: {}, VerboseLog: {} }}",
      quote(AppID), quote(platform::maskUrlUserinfo(AppURL)), quote(setString(EventTypeFilter)),
      quote(Format), Partitions ? Partitions->String() : std::string("{}"),
      quote(formatDuration(ConnectionTimeout)), quote(formatDuration(ReadTimeout)),
      quote(formatDuration(KeepAliveTimeout)), platform::boolText(VerboseLog));
}

std::string AvailableStream::String() const {
  using platform::quote;
  const std::string expiration = Session ? Session->Expiration.String() : DateTime().String();
  return fmt::format(
      "{{\"DataFeedURL\":{}, \"Token\":{}, \"Expiration\":{}, \"SessionRefreshURL\":{}, "
      "\"SessionRefreshSeconds\":{}}}",
      quote(platform::maskUrlUserinfo(DataFeedURL)), quote(kTokenMask), quote(expiration),
      quote(platform::maskUrlUserinfo(RefreshActiveSessionURL)), RefreshActiveSessionInterval);
}

}  // namespace quorlaneapi
