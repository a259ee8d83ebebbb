/*
 * Reads live meters into plain samples and keeps the set of clients to sample. MetricsRegistry
 * holds, under one mutex, an entry per key with a display name, optional meters and an optional
 * lifecycle. track and untrack manage lifecycles, while add and remove manage meters. remove keeps
 * an entry that still has a lifecycle, whereas untrack erases the entry outright. sample copies
 * the entries under the lock and reads the atomics and lifecycle snapshots outside it.
 */
#include "quorlaneclient/metrics/meters_registry.h"

namespace quorlaneclient {

using quorlaneapi::StreamState;

// These names become the state text in health problems; "unknown" covers values outside the enum.
std::string_view reportedStateName(ReportedState state) {
  switch (state) {
    case ReportedState::Connecting:
      return "connecting";
    case ReportedState::Streaming:
      return "streaming";
    case ReportedState::Retrying:
      return "retrying";
    case ReportedState::WaitingForSyslog:
      return "waiting_for_syslog";
    case ReportedState::WaitingForOutput:
      return "waiting_for_output";
    case ReportedState::WaitingForKafka:
      return "waiting_for_kafka";
  }
  return "unknown";
}

std::string_view outputRoleName(OutputRole role) {
  switch (role) {
    case OutputRole::None:
      return "none";
    case OutputRole::File:
      return "file";
    case OutputRole::Copy:
      return "copy";
  }
  return "unknown";
}

// Each counter is loaded separately with relaxed order, so counters in one sample may come from
// slightly different moments. attempts is the sum of the two values read here. Sections for a
// delivery, a connection, Kafka or an output that is not set keep their defaults.
ClientSample sampleClient(const ClientMeters& meters, platform::MonotonicTime now) {
  constexpr auto r = std::memory_order_relaxed;
  ClientSample out;
  out.name = meters.name;
  // upFor counts from the meters' own start time, not from the lifecycle.
  out.upFor = now - meters.startedAt;
  if (const auto& d = meters.delivery) {
    out.syslog = true;
    out.successes = d->success.load(r);
    out.failures = d->failure.load(r);
    out.attempts = out.successes + out.failures;
    out.retries = d->retries.load(r);
    out.bytes = d->bytes.load(r);
    out.waiting = d->waiting.load(r);
  }
  if (meters.syslogConnection) {
    const auto counters = meters.syslogConnection->counters();
    out.redials = counters.redials;
    out.relp = meters.syslogConnection->speaksRelp();
    out.relpInFlight = counters.relpInFlight;
    out.relpAcknowledged = counters.relpAcknowledged;
    out.relpResent = counters.relpResent;
  }
  if (const auto& k = meters.kafka) {
    const auto counters = k->counters();
    out.kafka = true;
    out.kafkaInFlight = counters.inFlight;
    out.kafkaAcknowledged = counters.acknowledged;
    out.kafkaFailed = counters.failed;
    out.kafkaAcknowledging = counters.acknowledging;
    out.kafkaRetries = k->meters().retries.load(r);
    out.kafkaWaiting = k->meters().waiting.load(r);
  }
  if (const auto& o = meters.output) {
    out.outputRole = meters.outputRole;
    out.outputRecords = o->success.load(r);
    out.outputFailures = o->failure.load(r);
    out.outputRetries = o->retries.load(r);
    out.outputBytes = o->bytes.load(r);
    out.outputWaiting = o->waiting.load(r);
  }
  // Without streams the sample has no partitions, which decideHealth reports as no_stream once the
  // client has been up longer than the limit.
  if (!meters.streams)
    return out;
  out.discoveries = meters.streams->discoveries.load(r);
  out.discoveryFailures = meters.streams->discoveryFailures.load(r);
  // The per-partition times are nanosecond counts and are subtracted directly from this value.
  const int64_t nowNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  for (const auto& [index, p] : meters.streams->partitions()) {
    PartitionSample s;
    s.partition = index;
    const StreamState state = p->state.load(std::memory_order_acquire);
    s.received = p->received.load(r);
    s.handled = p->handled.load(r);
    s.skipped = p->skipped.load(r);
    s.refused = p->refused.load(r);
    s.connects = p->connects.load(r);
    s.lastOffset = p->lastOffset.load(r);
    s.lastOffsetStoredAt = p->lastOffsetStoredAt.load(r);
    s.lastEventTime = p->lastEventTime.load(r);
    switch (state) {
      case StreamState::Connecting:
        s.state = ReportedState::Connecting;
        break;
      case StreamState::Streaming: {
        // The delivery reports itself: a failed attempt, or one that takes
        // long (a receiver that stopped reading), holds the stream.
        s.state = ReportedState::Streaming;
        // A since of zero means no delivery is outstanding. Otherwise a failing attempt counts at
        // once: one that started 10 ms ago is reported as waiting, with waitingFor set to 10 ms.
        const int64_t since = p->outputWait.since.load(std::memory_order_acquire);
        if (since == 0)
          break;
        const auto waited = std::chrono::nanoseconds(nowNanos - since);
        if (!p->outputWait.failing.load(r) && waited <= kSlowDelivery)
          break;
        // Any destination other than Syslog or Kafka is reported as waiting for output.
        switch (p->outputWait.destination.load(r)) {
          case meters::Destination::Syslog:
            s.state = ReportedState::WaitingForSyslog;
            break;
          case meters::Destination::Kafka:
            s.state = ReportedState::WaitingForKafka;
            break;
          default:
            s.state = ReportedState::WaitingForOutput;
        }
        s.waitingFor = waited;
        break;
      }
      case StreamState::Retrying:
        s.state = ReportedState::Retrying;
        break;
    }
    // troubleFor is measured from troubleSince only for connecting or retrying streams; streaming
    // ones keep the default.
    if (state != StreamState::Streaming)
      s.troubleFor = std::chrono::nanoseconds(nowNanos - p->troubleSince.load(r));
    out.partitions.push_back(s);
  }
  return out;
}

// Creates the entry if needed and keeps any meters already added under the key, so track and add
// may come in either order.
void MetricsRegistry::track(const std::string& key, std::string name,
                            std::shared_ptr<const meters::ClientLifecycle> lifecycle) {
  std::lock_guard lock(mutex_);
  Entry& entry = clients_[key];
  entry.name = std::move(name);
  entry.lifecycle = std::move(lifecycle);
}

void MetricsRegistry::untrack(const std::string& key) {
  std::lock_guard lock(mutex_);
  clients_.erase(key);
}

// Replaces the name with the meters' name and keeps any lifecycle already tracked.
void MetricsRegistry::add(const std::string& key, ClientMeters meters) {
  std::lock_guard lock(mutex_);
  Entry& entry = clients_[key];
  entry.name = meters.name;
  entry.meters = std::move(meters);
}

// Without a lifecycle the whole entry is erased, so the client no longer appears in samples.
void MetricsRegistry::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = clients_.find(key);
  if (it == clients_.end())
    return;
  if (it->second.lifecycle)
    it->second.meters.reset();  // still tracked: its state goes on being shown
  else
    clients_.erase(it);
}

// The copies taken under the lock let the slower reads below run without holding the mutex.
std::vector<ClientSample> MetricsRegistry::sample(platform::MonotonicTime now) const {
  std::vector<Entry> clients;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : clients_)
      clients.push_back(entry);
  }
  const int64_t nowNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::vector<ClientSample> out;
  out.reserve(clients.size());
  for (const auto& entry : clients) {
    ClientSample sample;
    if (entry.meters)
      sample = sampleClient(*entry.meters, now);
    // The name comes from the entry, so a tracked client without meters still has its name, with
    // default counters.
    sample.name = entry.name;
    if (entry.lifecycle) {
      const auto life = entry.lifecycle->snapshot();
      sample.state = life.state;
      sample.reason = life.reason;
      // Clamped at zero: a since 5 ns later than now gives 0, not a negative duration.
      sample.stateFor = std::chrono::nanoseconds(std::max<int64_t>(nowNanos - life.since, 0));
      sample.failedStarts = life.failedStarts;
    }
    out.push_back(std::move(sample));
  }
  return out;
}

}  // namespace quorlaneclient
