/*
 * Wraps one librdkafka producer for a single topic so that a caller can hand over a run of records
 * and block until each is acknowledged or refused. produce registers a run under a number, and
 * produceRun gives its records to librdkafka tagged with that number and their index. Delivery
 * reports come through whichever waiting thread holds the polling role, and delivered writes each
 * record's outcome into its run. A shared lock on clientMutex_ lets runs proceed side by side,
 * while Close and renewal after a fatal error take it alone to destroy or rebuild the client.
 * Interrupt and Close set a deadline or a flag and wake the waiters through an eventfd and a
 * condition variable.
 */
#include "transport/kafka_producer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>
#include <librdkafka/rdkafka.h>

#include "platform/text.h"
#include "platform/time_source.h"

namespace transport {

using platform::Error;
using platform::fail;
using platform::quote;
using platform::Result;
using platform::Status;

namespace {

// Tuning that changes neither what is delivered nor where: batching, time
// limits, retries, socket options. Whatever KafkaSettings names has its own
// field, and the rest (security, delivery guarantees, debugging output that
// could show secrets) is not for a configuration file.
constexpr std::array<std::string_view, 14> kExtraProperties{
    "batch.num.messages",
    "batch.size",
    "linger.ms",
    "message.max.bytes",
    "message.timeout.ms",
    "queue.buffering.max.kbytes",
    "reconnect.backoff.max.ms",
    "reconnect.backoff.ms",
    "request.timeout.ms",
    "retry.backoff.ms",
    "socket.keepalive.enable",
    "socket.timeout.ms",
    "ssl.endpoint.identification.algorithm",
    "topic.metadata.refresh.interval.ms",
};

// checkSettings accepts only these names; any other mechanism is refused before librdkafka sees
// it.
constexpr std::array<std::string_view, 3> kSaslMechanisms{"PLAIN", "SCRAM-SHA-256",
                                                          "SCRAM-SHA-512"};

// A delivery report names its run and its record in the message's opaque
// pointer: the run number above, the record's index below.
static_assert(sizeof(uintptr_t) >= 8);
// Example: record 5 of run 3 is tagged 3 << 32 | 5, and delivered splits the tag again with a
// shift and a mask. produce refuses runs of 2^32 records or more, so an index never reaches the
// run bits.
constexpr int kRecordBits = 32;

void* recordTag(uint32_t run, size_t index) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(run) << kRecordBits |
                                 static_cast<uintptr_t>(index));
}

// Sets one property; the error names the key, and the value too unless it is
// a secret.
Status setProperty(rd_kafka_conf_t* conf, const std::string& key, const std::string& value,
                   bool secret = false) {
  // librdkafka writes its reason for a refusal into this buffer.
  char reason[512] = "";
  if (rd_kafka_conf_set(conf, key.c_str(), value.c_str(), reason, sizeof reason) ==
      RD_KAFKA_CONF_OK)
    return {};
  // For a secret, the reason is left out along with the value.
  if (secret)
    return fail(fmt::format("kafka: property {} refused", key));
  return fail(fmt::format("kafka: property {}={}: {}", key, quote(value), reason));
}

// These checks need no librdkafka. Each failing rule returns at once, so only the first problem
// found is reported. Without a SASL mechanism, the user and password are not looked at.
Status checkSettings(const KafkaSettings& s) {
  if (s.bootstrapServers.empty())
    return fail("kafka: no bootstrap servers");
  if (s.topic.empty())
    return fail("kafka: no topic");
  if (s.maxInFlight == 0)
    return fail("kafka: the most records in flight must be at least 1");
  if (s.stallWarning <= std::chrono::milliseconds(0))
    return fail("kafka: the stall warning interval must be positive");
  if (s.idempotence && s.acks != KafkaAcks::All)
    return fail("kafka: an idempotent producer needs acks=all");
  if (s.certPath.empty() != s.keyPath.empty())
    return fail("kafka: a client certificate needs both its certificate and its key");
  if (!s.tls && !(s.caPath.empty() && s.certPath.empty()))
    return fail("kafka: a CA or client certificate is given but TLS is off");
  if (s.saslMechanism.empty())
    return {};
  if (std::ranges::find(kSaslMechanisms, s.saslMechanism) == kSaslMechanisms.end())
    return fail(
        fmt::format("kafka: unknown SASL mechanism {}; known: PLAIN, SCRAM-SHA-256, "
                    "SCRAM-SHA-512",
                    quote(s.saslMechanism)));
  if (s.saslUser.empty() || s.saslPassword.empty())
    return fail(fmt::format("kafka: SASL {} needs a user and a password", s.saslMechanism));
  if (s.saslMechanism == "PLAIN" && !s.tls)
    return fail("kafka: SASL PLAIN sends the password as it is; it needs TLS");
  return {};
}

// Example: TLS on with SCRAM-SHA-256 gives sasl_ssl; neither TLS nor SASL gives plaintext.
std::string securityProtocol(const KafkaSettings& s) {
  const bool sasl = !s.saslMechanism.empty();
  if (s.tls)
    return sasl ? "sasl_ssl" : "ssl";
  return sasl ? "sasl_plaintext" : "plaintext";
}

// Each extra key must be on the allowed list. The first key not on it, or the first value
// librdkafka refuses, stops here and leaves conf partly set, and the caller destroys it.
Status configure(rd_kafka_conf_t* conf, const KafkaSettings& s) {
  for (const auto& [key, value] : s.extra) {
    if (std::ranges::find(kExtraProperties, key) == kExtraProperties.end())
      return fail(fmt::format("kafka: property {} cannot be set; the properties that can: {}",
                              quote(key), fmt::join(kExtraProperties, ", ")));
    if (auto set = setProperty(conf, key, value); !set)
      return set;
  }
  std::vector<std::pair<std::string, std::string>> properties{
      {"bootstrap.servers", s.bootstrapServers},
      {"acks", s.acks == KafkaAcks::All ? "all" : "1"},
      {"enable.idempotence", s.idempotence ? "true" : "false"},
      {"compression.codec", s.compression},
      {"queue.buffering.max.messages", std::to_string(s.maxInFlight)},
      {"security.protocol", securityProtocol(s)},
  };
  if (!s.clientId.empty())
    properties.emplace_back("client.id", s.clientId);
  if (!s.caPath.empty())
    properties.emplace_back("ssl.ca.location", s.caPath);
  if (!s.certPath.empty()) {
    properties.emplace_back("ssl.certificate.location", s.certPath);
    properties.emplace_back("ssl.key.location", s.keyPath);
  }
  if (!s.saslMechanism.empty()) {
    properties.emplace_back("sasl.mechanisms", s.saslMechanism);
    properties.emplace_back("sasl.username", s.saslUser);
  }
  for (const auto& [key, value] : properties) {
    if (auto set = setProperty(conf, key, value); !set)
      return set;
  }
  // The password goes last and on its own, marked secret so that a refusal does not show it.
  if (!s.saslMechanism.empty())
    return setProperty(conf, "sasl.password", s.saslPassword, /*secret=*/true);
  return {};
}

// Leaves fd at -1, so a second call closes nothing.
void closeFd(int& fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

}  // namespace

std::span<const std::string_view> kafkaExtraProperties() {
  return kExtraProperties;
}

// Runs the same checks and property settings as a start, on a throwaway configuration that is
// destroyed either way. A bad file is found this way without creating a producer.
Status checkKafkaSettings(const KafkaSettings& settings) {
  if (auto checked = checkSettings(settings); !checked)
    return checked;
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  Status configured = configure(conf, settings);
  rd_kafka_conf_destroy(conf);
  return configured;
}

KafkaProducer::KafkaProducer(KafkaSettings settings) : settings_(std::move(settings)) {}

// Close with no flush time purges whatever is still in flight before the descriptors used by
// librdkafka and the waiters are closed.
KafkaProducer::~KafkaProducer() {
  (void)Close(std::chrono::milliseconds(0));
  closeFd(wakeFd_);
  closeFd(reportFds_[0]);
  closeFd(reportFds_[1]);
}

Result<std::unique_ptr<KafkaProducer>> KafkaProducer::create(KafkaSettings settings) {
  if (auto checked = checkSettings(settings); !checked)
    return fail(checked.error());
  std::unique_ptr<KafkaProducer> producer(new KafkaProducer(std::move(settings)));
  // start opens the descriptors before connect, because connect hands the pipe's write end to
  // librdkafka.
  if (auto started = producer->start(); !started)
    return fail(started.error());
  return producer;
}

Status KafkaProducer::start() {
  // Non-blocking, so serveReports can drain it and wake can write to it without waiting.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0)
    return fail(Error::system("eventfd", "", errno));
  // librdkafka writes a one-byte payload, which an eventfd would refuse.
  if (::pipe2(reportFds_, O_CLOEXEC | O_NONBLOCK) != 0)
    return fail(Error::system("pipe", "", errno));
  return connect();
}

// Also rebuilds the client after a fatal error. The producer becomes the opaque pointer through
// which the static callbacks reach it. On failure, rd_kafka_new has not taken conf over, so conf
// is destroyed here.
Status KafkaProducer::connect() {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  if (auto configured = configure(conf, settings_); !configured) {
    rd_kafka_conf_destroy(conf);
    return configured;
  }
  rd_kafka_conf_set_opaque(conf, this);
  rd_kafka_conf_set_log_cb(conf, onLog);
  rd_kafka_conf_set_dr_msg_cb(conf, onDeliveryReport);
  char reason[512] = "";
  rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, reason, sizeof reason);
  if (rk_ == nullptr) {
    rd_kafka_conf_destroy(conf);
    return fail(fmt::format("kafka: {}", reason));
  }
  // Without a topic object the client is torn down again, so rk_ and rkt_ are either both set or
  // both null.
  rkt_ = rd_kafka_topic_new(rk_, settings_.topic.c_str(), nullptr);
  if (rkt_ == nullptr) {
    Status failed = fail(fmt::format("kafka topic {}: {}", quote(settings_.topic),
                                     rd_kafka_err2str(rd_kafka_last_error())));
    destroyClient();
    return failed;
  }
  // librdkafka writes one byte to the pipe whenever the main queue, where delivery reports wait
  // for rd_kafka_poll, gets an event. The poll in waitFor watches the pipe's read end.
  rd_kafka_queue_t* reports = rd_kafka_queue_get_main(rk_);
  rd_kafka_queue_io_event_enable(reports, reportFds_[1], "1", 1);
  rd_kafka_queue_destroy(reports);
  return {};
}

// Static because librdkafka takes a plain function. It runs inside rd_kafka_poll, called from
// serveReports, Close or renewAfterFatalError.
void KafkaProducer::onDeliveryReport(rd_kafka_t* rk, const rd_kafka_message_t* message, void*) {
  static_cast<KafkaProducer*>(rd_kafka_opaque(rk))->delivered(*message);
}

// Example: a level-3 line with facility ERROR is written as "WARN[kafka]: librdkafka error: ...".
void KafkaProducer::onLog(const rd_kafka_t* rk, int level, const char* facility, const char* text) {
  // librdkafka's own lines at warning and above (LOG_WARNING) go to the client's
  // log. Its facility goes in lower case: "ERROR" inside a WARN line would
  // read as an error line to whoever looks for those.
  if (level > 4)
    return;
  std::string source(facility);
  for (char& c : source)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static_cast<const KafkaProducer*>(rd_kafka_opaque(rk))
      ->settings_.log.printf("WARN[kafka]: librdkafka {}: {}", source, text);
}

// The outcome of each of a run's records: kPending until its delivery report
// comes, then the report's error code (0: acknowledged).
struct KafkaProducer::Run {
  static constexpr int kPending = -1000000;
  std::vector<int> outcomes;
  size_t pending = 0;
};

// The counters change for every report, even one whose run has ended; only the run lookup needs
// mutex_. acknowledging_ tells whether the latest report was an acknowledgement.
void KafkaProducer::delivered(const rd_kafka_message_t& message) {
  inFlight_.fetch_sub(1, std::memory_order_relaxed);
  const bool acknowledged = message.err == RD_KAFKA_RESP_ERR_NO_ERROR;
  (acknowledged ? acknowledged_ : failed_).fetch_add(1, std::memory_order_relaxed);
  acknowledging_.store(acknowledged, std::memory_order_relaxed);
  const auto tag = reinterpret_cast<uintptr_t>(message._private);
  std::lock_guard lock(mutex_);
  ++reportsServed_;
  // A run that ended (interrupted, or of a client renewed since) is gone.
  const auto it = runs_.find(static_cast<uint32_t>(tag >> kRecordBits));
  if (it == runs_.end())
    return;
  Run& run = *it->second;
  const size_t index = tag & ((uintptr_t{1} << kRecordBits) - 1);
  // The two checks keep a stray or repeated report from writing outside the vector or counting a
  // record twice. A record that produceRun already marked refused keeps its error.
  if (index < run.outcomes.size() && run.outcomes[index] == Run::kPending) {
    run.outcomes[index] = message.err;
    --run.pending;
  }
}

// True once Close ran or the Interrupt deadline has passed; a deadline still ahead only shortens
// the waits.
bool KafkaProducer::stopping() const {
  const auto left = untilInterrupt();
  return closed_.load() || (left && left->count() <= 0);
}

Error KafkaProducer::stoppedError() const {
  return Error::stopped(
      fmt::format("kafka topic {}: stopped waiting for acknowledgements", quote(topic())));
}

// interruptAt_ holds a steady_clock time in nanoseconds, and 0 means no deadline. The result is
// rounded up, so 0.3 ms left reads as 1 ms rather than 0.
std::optional<std::chrono::milliseconds> KafkaProducer::untilInterrupt() const {
  const int64_t at = interruptAt_.load();
  if (at == 0)
    return std::nullopt;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(at) - now);
}

// The pipe is emptied before rd_kafka_poll, so any report that comes after the poll writes a fresh
// byte and wakes the next poll().
void KafkaProducer::serveReports() {
  char drained[64];
  while (::read(reportFds_[0], drained, sizeof drained) > 0) {
  }
  // The wake-up has done its work once the deadline it set is read again.
  uint64_t woken = 0;
  (void)!::read(wakeFd_, &woken, sizeof woken);
  // Reports that come after this call write the pipe again.
  rd_kafka_poll(rk_, 0);
}

// Reaches both kinds of waiter: the one blocked in poll() through the eventfd, and the others
// through the condition variable.
void KafkaProducer::wake() {
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);  // the waiter in poll()
  std::lock_guard lock(mutex_);
  progressed_.notify_all();  // the others
}

// Blocks until done(), checked under mutex_, holds, and fails once the producer is stopping. One
// waiter at a time holds polling_ and serves reports for all runs; the rest sleep on progressed_
// until it hands the role back. The caller's since and warnings carry the stall across the waits
// of one run.
template <typename Done>
Status KafkaProducer::waitFor(Done done, std::chrono::steady_clock::time_point since,
                              int& warnings) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (done())
      return {};
    if (stopping())
      return fail(stoppedError());
    // The deadline only paces the warnings: a report or Interrupt ends the wait.
    const std::chrono::nanoseconds waitedAtWarning = settings_.stallWarning * (warnings + 1);
    const auto warnAt = platform::saturatingAdd(since, waitedAtWarning);
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(warnAt - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ++warnings;
      acknowledging_.store(false, std::memory_order_relaxed);
      settings_.log.printf(
          "WARN[kafka]: A record has waited {} for Kafka topic {} to acknowledge it; it and "
          "the events after it wait until the cluster does",
          platform::formatDuration(waitedAtWarning), quote(topic()));
      continue;
    }
    // A pending Interrupt deadline shortens the wait, so that stopping is noticed in time.
    if (const auto interrupt = untilInterrupt())
      left = std::min(left, *interrupt);
    if (polling_) {
      progressed_.wait_for(lock, left);
      continue;
    }
    // This waiter serves the reports of every run until its own are in.
    polling_ = true;
    lock.unlock();
    serveReports();
    lock.lock();
    // serveReports may already have completed this run, or a stop may have come; then poll() is
    // skipped.
    if (!done() && !stopping()) {
      lock.unlock();
      pollfd fds[2] = {{reportFds_[0], POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      // poll takes its time as an int of milliseconds, hence the clamp. errno is saved before
      // serveReports can overwrite it.
      const int polled =
          ::poll(fds, 2, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX)));
      const int pollErrno = errno;
      serveReports();
      lock.lock();
      // EINTR only sends the loop round again. Any other poll error ends this wait, and the role
      // is handed on first.
      if (polled < 0 && pollErrno != EINTR) {
        polling_ = false;
        progressed_.notify_all();
        return fail(Error::system("poll", "", pollErrno));
      }
    }
    // Reports for the others, and the role is free for one of them.
    polling_ = false;
    progressed_.notify_all();
  }
}

// Expects the shared lock to be held. A null client, left by a failed renewal, also counts as
// needing renewal. The shared lock is given up before the exclusive one is taken, since holding
// both would never return. It is taken again before returning, even when renewal failed, because
// the caller's guard still owns it.
Status KafkaProducer::renewIfFatal(std::shared_lock<std::shared_mutex>& client) {
  if (rk_ != nullptr && rd_kafka_fatal_error(rk_, nullptr, 0) == RD_KAFKA_RESP_ERR_NO_ERROR)
    return {};
  client.unlock();
  Status renewed;
  {
    // Waits for the runs in progress, which fail on the same error.
    std::unique_lock alone(clientMutex_);
    renewed = renewAfterFatalError();
  }
  client.lock();
  return renewed;
}

// Produces the records in order, tagging each with the run's id and its index. i moves on only
// after a success, so a full queue retries the same record.
Status KafkaProducer::produceRun(std::span<const KafkaRecord> records, uint32_t id, Run& run,
                                 std::chrono::steady_clock::time_point since, int& warnings) {
  const size_t n = records.size();
  for (size_t i = 0; i < n;) {
    const KafkaRecord& record = records[i];
    // RD_KAFKA_MSG_F_COPY makes librdkafka copy the key and value, so the caller's views need to
    // last only for this call.
    const rd_kafka_resp_err_t err = rd_kafka_producev(
        rk_, RD_KAFKA_V_RKT(rkt_), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_KEY(record.key.data(), record.key.size()),
        RD_KAFKA_V_VALUE(const_cast<char*>(record.value.data()), record.value.size()),
        RD_KAFKA_V_OPAQUE(recordTag(id, i)), RD_KAFKA_V_END);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      inFlight_.fetch_add(1, std::memory_order_relaxed);
      ++i;
    } else if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      // Never dropped: the run waits until reports (of any run) make room.
      uint64_t before = 0;
      {
        std::lock_guard lock(mutex_);
        before = reportsServed_;
      }
      // Waits for any report to be served, which frees room in librdkafka's queue, and then tries
      // the same record again.
      if (auto waited = waitFor([&] { return reportsServed_ != before; }, since, warnings); !waited)
        return waited;
    } else {
      // Refused before it left (too large, say): neither it nor the rest go.
      std::lock_guard lock(mutex_);
      // Example: with n=5, a refusal at i=2 marks records 2 to 4 with the error and takes 3 off
      // pending. The final wait then ends once records 0 and 1 are reported.
      std::fill(run.outcomes.begin() + static_cast<ptrdiff_t>(i), run.outcomes.end(), err);
      run.pending -= n - i;
      break;
    }
  }
  return waitFor([&] { return run.pending == 0; }, since, warnings);
}

// acknowledged becomes the length of the acknowledged prefix: a record after a failed one counts
// as not delivered, even if the cluster took it. The Run lives in this frame, so it is
// unregistered before returning; this is why delivered looks it up under mutex_.
Status KafkaProducer::produce(std::span<const KafkaRecord> records, size_t& acknowledged) {
  acknowledged = 0;
  const size_t n = records.size();
  if (stopping())
    return fail(
        Error::stopped(fmt::format("kafka topic {}: the producer is stopping", quote(topic()))));
  if (n == 0)
    return {};
  // The index must fit in the tag's lower 32 bits.
  if (n >= (size_t{1} << kRecordBits))
    return fail(fmt::format("kafka: a run of {} records is too long", n));
  std::shared_lock client(clientMutex_);
  if (auto renewed = renewIfFatal(client); !renewed)
    return renewed;
  Run run;
  run.outcomes.assign(n, Run::kPending);
  run.pending = n;
  uint32_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = ++nextRun_;
    runs_.emplace(id, &run);
  }
  // Starts the stall clock for this run's warnings, shared by the queue-full waits and the final
  // wait.
  const auto since = std::chrono::steady_clock::now();
  int warnings = 0;
  const Status status = produceRun(records, id, run, since, warnings);
  {
    // Reports that come later find no run.
    std::lock_guard lock(mutex_);
    runs_.erase(id);
  }
  // Example: outcomes 0, 0, error, 0 give acknowledged=2, and the failure names record 3 of 4.
  while (acknowledged < n && run.outcomes[acknowledged] == RD_KAFKA_RESP_ERR_NO_ERROR)
    ++acknowledged;
  // The recovery line follows only a warning and a run whose waits completed, whether or not every
  // record was acknowledged.
  if (warnings > 0 && status)
    settings_.log.printf(
        "INFO[kafka]: Kafka topic {} acknowledges again; the record waited {}", quote(topic()),
        platform::formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - since)));
  if (!status)
    return status;
  if (acknowledged < n)
    return fail(fmt::format(
        "kafka topic {}: record {} of {} not delivered: {}", quote(topic()), acknowledged + 1, n,
        rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(run.outcomes[acknowledged]))));
  return {};
}

// Sets a deadline grace from now. A later call can only bring it forward, never push it back or
// clear it, and the max with 1 keeps 0 free to mean no deadline.
void KafkaProducer::Interrupt(std::chrono::milliseconds grace) {
  const int64_t at = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::nanoseconds>(
             platform::saturatingAdd(std::chrono::steady_clock::now(), grace).time_since_epoch())
             .count());
  int64_t current = interruptAt_.load();
  while ((current == 0 || at < current) && !interruptAt_.compare_exchange_weak(current, at)) {
  }
  // The waiting runs read the deadline again.
  wake();
}

// Only the first Close wakes the waiters. A producer whose eventfd never opened has no one to
// wake. Later calls find the client gone and return at once.
Status KafkaProducer::Close(std::chrono::milliseconds flushFor) {
  if (!closed_.exchange(true) && wakeFd_ >= 0)
    wake();
  // Waits for the runs in progress, which the close has ended.
  std::unique_lock alone(clientMutex_);
  if (rk_ == nullptr)
    return {};
  // Flushes for up to flushFor. What is still in flight after that is purged, and the poll serves
  // the resulting reports before the client goes.
  rd_kafka_flush(rk_, static_cast<int>(std::clamp<int64_t>(flushFor.count(), 0, INT32_MAX)));
  const uint64_t givenUp = inFlight_.load();
  if (givenUp > 0) {
    rd_kafka_purge(rk_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    rd_kafka_poll(rk_, 0);
  }
  destroyClient();
  if (givenUp > 0)
    return fail(fmt::format("kafka topic {}: {} records not acknowledged within {} of closing",
                            quote(topic()), givenUp, platform::formatDuration(flushFor)));
  return {};
}

// The topic goes first, then the client, and both are nulled, so a second call from Close or the
// destructor does nothing.
void KafkaProducer::destroyClient() {
  if (rkt_ != nullptr)
    rd_kafka_topic_destroy(rkt_);
  rkt_ = nullptr;
  if (rk_ != nullptr)
    rd_kafka_destroy(rk_);
  rk_ = nullptr;
}

// Runs only under the exclusive lock, so no run is registered. A client without a fatal error is
// kept, since another run may have renewed it already. The purged records' reports, served by the
// poll, find no run, and inFlight_ starts again from 0 for the new client.
Status KafkaProducer::renewAfterFatalError() {
  if (rk_ != nullptr) {
    char reason[512] = "";
    if (rd_kafka_fatal_error(rk_, reason, sizeof reason) == RD_KAFKA_RESP_ERR_NO_ERROR)
      return {};
    settings_.log.printf(
        "WARN[kafka]: The producer for Kafka topic {} met a fatal error ({}); a new producer "
        "takes its place",
        quote(topic()), reason);
    rd_kafka_purge(rk_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    rd_kafka_poll(rk_, 0);
    destroyClient();
    inFlight_.store(0);
  }
  // Also when an earlier renewal failed: every run tries again.
  return connect();
}

// Asks the cluster for this topic's metadata under the shared lock, so Close cannot destroy the
// client meanwhile. found starts as "not named" and the matching entry decides it. The metadata is
// freed once the call has succeeded.
Status KafkaProducer::checkTopic(std::chrono::milliseconds timeout) {
  std::shared_lock client(clientMutex_);
  if (rk_ == nullptr)
    return fail("kafka: the producer is closed");
  const struct rd_kafka_metadata* metadata = nullptr;
  const rd_kafka_resp_err_t err =
      rd_kafka_metadata(rk_, 0, rkt_, &metadata,
                        static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, INT32_MAX)));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR)
    return fail(fmt::format("kafka {}: no answer about topic {} within {}: {}",
                            settings_.bootstrapServers, quote(topic()),
                            platform::formatDuration(timeout), rd_kafka_err2str(err)));
  Status found = fail(fmt::format("kafka {}: the cluster did not name topic {}",
                                  settings_.bootstrapServers, quote(topic())));
  for (int i = 0; i < metadata->topic_cnt; ++i) {
    const rd_kafka_metadata_topic_t& t = metadata->topics[i];
    if (t.topic == nullptr || topic() != t.topic)
      continue;
    if (t.err != RD_KAFKA_RESP_ERR_NO_ERROR)
      found = fail(fmt::format("kafka {}: topic {}: {}", settings_.bootstrapServers, quote(topic()),
                               rd_kafka_err2str(t.err)));
    else if (t.partition_cnt == 0)
      found = fail(fmt::format("kafka {}: topic {} has no partitions", settings_.bootstrapServers,
                               quote(topic())));
    else
      found = {};
  }
  rd_kafka_metadata_destroy(metadata);
  return found;
}

// Example: message.max.bytes=2000000 among the extra properties gives 1999872. A value that does
// not parse, or is not positive, keeps 1000000 and gives 999872. A limit of 128 or less gives 0.
size_t KafkaProducer::largestRecord() const {
  // librdkafka refuses a record whose size on the wire passes
  // message.max.bytes; the framing of one record (lengths, timestamp and
  // offset deltas, attributes) takes well under this much.
  constexpr size_t kFraming = 128;
  size_t limit = 1000000;  // librdkafka's default
  if (const auto it = settings_.extra.find("message.max.bytes"); it != settings_.extra.end())
    if (const auto n = platform::parseInt64(it->second); n && *n > 0)
      limit = static_cast<size_t>(*n);
  return limit > kFraming ? limit - kFraming : 0;
}

// Each counter is read on its own, so the four values need not come from the same moment.
KafkaProducer::Counters KafkaProducer::counters() const {
  return {inFlight_.load(), acknowledged_.load(), failed_.load(), acknowledging_.load()};
}

}  // namespace transport
