#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include <fmt/format.h>

#include "pipeline/event_batch.h"
#include "platform/error.h"
#include "platform/time_source.h"
#include "quorlaneapi/http_client.h"
#include "quorlaneapi/util.h"

namespace quorlaneapi {

using pipeline::EventBatch;

// The per-event handler: the event text in, a text to log and an error out.
// An error means the event was not handled and its offset does not move. The
// handler may leave the event's output in the batch of its received buffer;
// the event is then handled only once the batch's end has sent it out.
using EventHandler =
    std::function<platform::Result<std::string>(const std::string& event, EventBatch& batch)>;

// An event the handler refused for good (its error is a platform::Error::refusal:
// not JSON, say), as the stream task saw it. Its offset does not move, so the
// next accepted event moves past it: the sink is where it is kept.
struct RejectedEvent {
  platform::SystemTime time;       // when it was refused
  std::string_view partition;      // the partition's key
  std::optional<uint64_t> offset;  // when the event's offset could be read
  std::string_view event;          // the whole line, trimmed
  std::string_view reason;
};
// Keeps a rejected event; the text names where (a file, say) for the error line.
using RejectedEventSink = std::function<platform::Result<std::string>(const RejectedEvent&)>;

// The key of a partition: texts as they are, integers in decimal, nothing as "".
template <typename T>
std::string partitionString(const T& value) {
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>)
    return {};
  else if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return std::string(std::string_view(value));
  else
    return fmt::format("{}", value);
}
template <typename T>
std::string partitionString(const std::optional<T>& value) {
  return value ? partitionString(*value) : std::string();
}

// "Set{a, b}": the members in no fixed order.
std::string setString(const std::unordered_set<std::string>& set);

// The partitions to stream, held by their keys; -1 stands for every partition.
class PartitionSet {
 public:
  // True when the value was already a member.
  template <typename T>
  bool Add(const T& value) {
    return !partitions_.insert(partitionString(value)).second;
  }
  template <typename T>
  bool Contains(const T& value) const {
    return !partitions_.empty() && partitions_.contains(partitionString(value));
  }
  size_t Len() const { return partitions_.size(); }
  // {"1", "3"} in no fixed order; {} when empty.
  std::string String() const;

 private:
  std::unordered_set<std::string> partitions_;
};

// Authorises an outgoing request.
class Credentials {
 public:
  virtual ~Credentials() = default;
  // Adds the "Authorization" header. The stop token ends a wait for a token.
  virtual platform::Status prepare(HttpRequest* request, std::stop_token stop = {}) = 0;
  // The API answered 401 to a request that carried this "Authorization" value.
  // Credentials that hold a token drop it when it is still the one they hold,
  // so that the next prepare asks for a new one; others have nothing to drop.
  virtual void refused(std::string_view authorization) { (void)authorization; }
};

class BasicCredentials : public Credentials {
 public:
  BasicCredentials(std::string username, std::string password)
      : Username(std::move(username)), Password(std::move(password)) {}
  platform::Status prepare(HttpRequest* request, std::stop_token stop = {}) override;

  const std::string Username;
  const std::string Password;
};

// The longest event line taken from a stream, in bytes before its line feed.
// Events are a few kilobytes; a longer line is refused whole (its first bytes
// are kept in the rejected-events file) so that a stream without line feeds
// cannot take all memory.
inline constexpr size_t kMaxEventLine = 16 * 1024 * 1024;

// The settings of one client. Built once, read by all of its tasks.
struct ConnectorConfig {
  std::shared_ptr<quorlaneapi::Credentials> Credentials;
  std::string AppID;
  std::string AppURL;
  std::unordered_set<std::string> EventTypeFilter;
  std::string Format;  // "json" or "flatjson"
  std::shared_ptr<PartitionSet> Partitions = std::make_shared<PartitionSet>();
  std::chrono::nanoseconds ConnectionTimeout{0};
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds KeepAliveTimeout{0};
  // The proxy of every request of this client (see HttpRequest::proxy); none:
  // the proxies of the process environment.
  std::optional<std::string> Proxy;
  bool VerboseLog = false;
  std::map<std::string, uint64_t> Offsets;
  bool UseRefresher = false;
  bool CorrelationIDEnabled = false;
  bool FormatFloatsEnabled = false;
  size_t MaxEventLine = kMaxEventLine;  // bytes; a longer event line is refused

  // Never shows credentials or offsets.
  std::string String() const;
};

// Shown in place of a session token in every text.
inline constexpr std::string_view kTokenMask = "[REDACTED]";

struct SessionToken {
  std::string Token;
  DateTime Expiration;
};

// One stream resource named by discovery.
struct AvailableStream {
  std::string DataFeedURL;
  std::shared_ptr<SessionToken> Session;
  std::string RefreshActiveSessionURL;
  uint64_t RefreshActiveSessionInterval = 0;  // seconds

  // The token is masked.
  std::string String() const;
};

// A client: Start sets it going, Shutdown stops it and keeps its offsets.
class SimpleClient {
 public:
  virtual ~SimpleClient() = default;
  virtual void Start() = 0;
  virtual void Shutdown() = 0;
};

}  // namespace quorlaneapi
