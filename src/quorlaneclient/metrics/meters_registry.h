#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "meters/lifecycle.h"
#include "platform/time_source.h"
#include "quorlaneapi/stream_meters.h"
#include "quorlaneclient/syslog/syslog_handler.h"

namespace quorlaneclient {

// What a client's output file is to its events: their destination (JSON, or
// syslog lines without a server), or a copy beside the syslog server.
enum class OutputRole { None, File, Copy };
std::string_view outputRoleName(OutputRole role);

// The counters of one running client, as its wrapper registers them.
struct ClientMeters {
  std::string name;  // the client file's base name
  std::shared_ptr<const quorlaneapi::StreamMeters> streams;
  std::shared_ptr<const DeliveryMeters> delivery;  // none: the client writes JSON
  std::shared_ptr<const DeliveryMeters> output;    // the output file's; none without one
  // The syslog connection, for its redials and RELP frames; none without one.
  std::shared_ptr<const transport::NetSyslogWriter> syslogConnection;
  // The Kafka topic the records go to; none without one.
  std::shared_ptr<const transport::KafkaDestination> kafka;
  OutputRole outputRole = OutputRole::None;
  platform::MonotonicTime startedAt{};
};

// A partition's state as reported: the stream's own, or waiting for the
// syslog server, the output file or Kafka while a delivery of its events
// fails or takes longer than kSlowDelivery.
enum class ReportedState {
  Connecting,
  Streaming,
  Retrying,
  WaitingForSyslog,
  WaitingForOutput,
  WaitingForKafka
};
inline constexpr std::chrono::seconds kSlowDelivery{1};
std::string_view reportedStateName(ReportedState state);

// Plain values read from the counters at one moment.
struct PartitionSample {
  int64_t partition = 0;
  uint64_t received = 0, handled = 0, skipped = 0, refused = 0, connects = 0;
  uint64_t lastOffset = 0;
  int64_t lastOffsetStoredAt = 0;  // Unix milliseconds; 0: none yet
  int64_t lastEventTime = 0;       // Unix milliseconds; 0: none yet
  ReportedState state = ReportedState::Connecting;
  std::chrono::nanoseconds troubleFor{0};  // how long it has not been streaming
  std::chrono::nanoseconds waitingFor{0};  // how long its delivery has lasted, while waiting
};
struct ClientSample {
  std::string name;
  // The client's lifecycle; its counters below exist only while it runs.
  meters::ClientState state = meters::ClientState::Running;
  std::string reason;                    // why its start failed
  std::chrono::nanoseconds stateFor{0};  // how long it has been in that state
  uint64_t failedStarts = 0;
  uint64_t discoveries = 0, discoveryFailures = 0;
  bool syslog = false;  // the delivery values below mean something
  uint64_t attempts = 0, successes = 0, failures = 0, retries = 0, bytes = 0, redials = 0;
  int64_t waiting = 0;
  // Over RELP: frames sent and not yet answered, acknowledged, and sent again.
  bool relp = false;
  uint64_t relpInFlight = 0, relpAcknowledged = 0, relpResent = 0;
  // Of a Kafka topic: records in flight, acknowledged and failed by the
  // cluster, further attempts of failed runs, records waiting in a retry,
  // and whether the cluster acknowledges.
  bool kafka = false;
  uint64_t kafkaInFlight = 0, kafkaAcknowledged = 0, kafkaFailed = 0, kafkaRetries = 0;
  int64_t kafkaWaiting = 0;
  bool kafkaAcknowledging = true;
  // The output file's counters, when the client has one.
  OutputRole outputRole = OutputRole::None;
  uint64_t outputRecords = 0, outputFailures = 0, outputRetries = 0, outputBytes = 0;
  int64_t outputWaiting = 0;
  std::chrono::nanoseconds upFor{0};
  std::vector<PartitionSample> partitions;
};

ClientSample sampleClient(const ClientMeters& meters, platform::MonotonicTime now);

// Every client of the daemon with its lifecycle, and the counters of those
// that run. The one that starts and stops clients tracks each; a client that
// starts adds its counters, one that stops removes them; reporters take
// samples. Only starts, stops and reports take the lock, never an event.
class MetricsRegistry {
 public:
  void track(const std::string& key, std::string name,
             std::shared_ptr<const meters::ClientLifecycle> lifecycle);
  void untrack(const std::string& key);
  void add(const std::string& key, ClientMeters meters);
  void remove(const std::string& key);
  // One sample per client, in the order of their keys.
  std::vector<ClientSample> sample(platform::MonotonicTime now) const;

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<const meters::ClientLifecycle> lifecycle;  // none: always running
    std::optional<ClientMeters> meters;
  };
  mutable std::mutex mutex_;  // guards clients_
  std::map<std::string, Entry> clients_;
};

}  // namespace quorlaneclient
