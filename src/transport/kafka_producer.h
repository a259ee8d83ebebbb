#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/logger.h"

struct rd_kafka_s;
struct rd_kafka_topic_s;
struct rd_kafka_message_s;

namespace transport {

// What the cluster must have done before it acknowledges a record: every
// in-sync replica wrote it, or the partition's leader alone. A producer that
// asks for no acknowledgement cannot know what was delivered, so there is no
// such choice.
enum class KafkaAcks { All, Leader };

struct KafkaSettings {
  std::string bootstrapServers;  // "host:port,host:port"
  std::string topic;
  KafkaAcks acks = KafkaAcks::All;
  // Each record is written once even when a request is retried, and in order.
  bool idempotence = true;
  // none, gzip, snappy, lz4 or zstd; Debian's librdkafka offers all of them.
  // lz4 is cheap on CPU and every broker since Kafka 0.10 reads it.
  std::string compression = "lz4";
  // TLS to the brokers, with the system's authorities or the CA file given,
  // and a client certificate when both paths are given.
  bool tls = false;
  std::string caPath;
  std::string certPath;
  std::string keyPath;
  // PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512; empty: no SASL.
  std::string saslMechanism;
  std::string saslUser;
  std::string saslPassword;  // a secret: never in a log line or an error text
  std::string clientId;      // empty: librdkafka's own
  // The most records produced and not yet acknowledged; a run waits for room.
  size_t maxInFlight = 10000;
  // Further librdkafka properties, from a short list of tuning keys (see
  // kafkaExtraProperties); any other key is refused.
  std::map<std::string, std::string> extra;
  // A run that has waited this long for acknowledgements logs a warning, and
  // again each time as much more has passed.
  std::chrono::milliseconds stallWarning{30000};
  platform::ClientLog log;
};

// The librdkafka properties that KafkaSettings::extra may set.
std::span<const std::string_view> kafkaExtraProperties();

// What KafkaProducer::create would refuse in the settings, found without
// making a client: no connection is tried and no file is read.
platform::Status checkKafkaSettings(const KafkaSettings& settings);

struct KafkaRecord {
  std::string_view key;
  std::string_view value;
};

// A Kafka producer whose runs end only when the cluster has answered for every
// record. A record counts as delivered when its delivery report says the
// cluster acknowledged it, never when librdkafka merely took it. Delivery
// reports wake the waiting run through a pipe that librdkafka writes when its
// queue of reports fills, so a run waits in poll(), not in a loop; Interrupt
// ends the wait at once. Several runs (one per partition) go at once: one of
// them serves the reports of all while the others wait for it.
class KafkaProducer {
 public:
  // Checks the settings and makes the client; it connects in the background.
  static platform::Result<std::unique_ptr<KafkaProducer>> create(KafkaSettings settings);
  // Closes without waiting when Close has not run.
  ~KafkaProducer();
  KafkaProducer(const KafkaProducer&) = delete;
  KafkaProducer& operator=(const KafkaProducer&) = delete;

  // Produces the records in order and waits for every one's delivery report.
  // `acknowledged` counts the records, from the first, that the cluster
  // acknowledged; a failed report fails the call with librdkafka's error text,
  // and the records after the failed one are not counted, even if the cluster
  // took them. A full local queue waits for room. Interrupt ends the wait with
  // an error that isStopped().
  platform::Status produce(std::span<const KafkaRecord> records, size_t& acknowledged);

  // Ends every wait for acknowledgements once `grace` has passed, and every
  // later one at once from then on: a run whose records the cluster
  // acknowledges within the grace still counts them. A second call can only
  // bring the end nearer.
  void Interrupt(std::chrono::milliseconds grace = std::chrono::milliseconds(0));
  // Waits up to `flushFor` for the records in flight, gives up the rest and
  // destroys the client. Fails when records were given up.
  platform::Status Close(std::chrono::milliseconds flushFor);

  // Asks the cluster for the topic, waiting at most `timeout`: fails when no
  // broker answers, or the cluster does not know the topic or can take no
  // record for it (no leader).
  platform::Status checkTopic(std::chrono::milliseconds timeout);

  struct Counters {
    uint64_t inFlight = 0;      // produced, with no delivery report yet
    uint64_t acknowledged = 0;  // reported acknowledged by the cluster
    uint64_t failed = 0;        // reported failed
    // Whether the cluster acknowledges: false from a failed report, or a run
    // that has waited a stall warning's time, to the next acknowledgement.
    bool acknowledging = true;
  };
  Counters counters() const;
  const std::string& topic() const { return settings_.topic; }
  // The largest record (key and value) librdkafka takes: message.max.bytes
  // less room for the record's own framing.
  size_t largestRecord() const;

 private:
  explicit KafkaProducer(KafkaSettings settings);
  platform::Status start();
  // Makes librdkafka's client and the topic's handle.
  platform::Status connect();
  // After a fatal error (the idempotent producer's state cannot be mended)
  // librdkafka refuses every record: a new client takes the old one's place.
  // Runs with clientMutex_ taken alone, when no run is in progress.
  platform::Status renewAfterFatalError();
  void destroyClient();
  struct Run;
  // Waits until `done` holds, with mutex_ held (checked after each batch of
  // delivery reports), or until the producer stops (an error). One waiter at a
  // time serves the reports, sleeping in poll() on librdkafka's pipe; the
  // others wait for it on progressed_. A run that has waited a stall
  // warning's time since `since` logs a warning, and the wait goes on.
  template <typename Done>
  platform::Status waitFor(Done done, std::chrono::steady_clock::time_point since, int& warnings);
  // The run's records produced, each waiting for its report, in order.
  platform::Status produceRun(std::span<const KafkaRecord> records, uint32_t id, Run& run,
                              std::chrono::steady_clock::time_point since, int& warnings);
  // Takes the client alone to renew it, when it met a fatal error.
  platform::Status renewIfFatal(std::shared_lock<std::shared_mutex>& client);
  // Serves the delivery reports that have come.
  void serveReports();
  // librdkafka's callbacks; the client's opaque pointer is this producer.
  static void onDeliveryReport(rd_kafka_s* rk, const rd_kafka_message_s* message, void* opaque);
  static void onLog(const rd_kafka_s* rk, int level, const char* facility, const char* text);
  void delivered(const rd_kafka_message_s& message);
  bool stopping() const;
  platform::Error stoppedError() const;
  void wake();
  // How long a wait may last before the interrupt ends it; none: no interrupt.
  std::optional<std::chrono::milliseconds> untilInterrupt() const;

  const KafkaSettings settings_;
  int wakeFd_ = -1;              // an eventfd that Interrupt and Close write
  int reportFds_[2] = {-1, -1};  // a pipe that librdkafka writes when reports come
  rd_kafka_s* rk_ = nullptr;
  rd_kafka_topic_s* rkt_ = nullptr;
  // When Interrupt ends the waits, in steady-clock nanoseconds; 0: it has not run.
  std::atomic<int64_t> interruptAt_{0};
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> inFlight_{0};
  std::atomic<uint64_t> acknowledged_{0};
  std::atomic<uint64_t> failed_{0};
  std::atomic<bool> acknowledging_{true};

  // Taken shared by each run for its whole length, and alone to renew or
  // close the client: rk_ and rkt_ change only under it alone.
  std::shared_mutex clientMutex_;
  // Guards the runs in progress, and wakes their waiters. Never held while
  // librdkafka serves reports: the report callback takes it.
  std::mutex mutex_;
  std::condition_variable progressed_;  // reports served, the poller's role free, or a stop
  std::map<uint32_t, Run*> runs_;       // each run in progress, by its number
  uint32_t nextRun_ = 0;
  uint64_t reportsServed_ = 0;  // delivery reports of any run, ever
  bool polling_ = false;        // a waiter serves the reports and sleeps on the pipe
};

}  // namespace transport
