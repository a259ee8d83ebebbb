#include "quorlaneclient/metrics/stats_line.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace quorlaneclient {

namespace {

// The time from a Unix-millisecond mark to now, or "-" before the first mark.
std::string ageOf(int64_t millis, platform::SystemTime now) {
  if (millis == 0)
    return "-";
  const auto age = now - platform::SystemTime(std::chrono::milliseconds(millis));
  return platform::formatDuration(std::max<std::chrono::nanoseconds>(
      std::chrono::duration_cast<std::chrono::seconds>(age), std::chrono::nanoseconds(0)));
}

const PartitionSample* findPartition(const ClientSample& client, int64_t partition) {
  for (const auto& p : client.partitions)
    if (p.partition == partition)
      return &p;
  return nullptr;
}

}  // namespace

std::string statsLine(const ClientSample& previous, const ClientSample& current,
                      std::chrono::nanoseconds elapsed, platform::SystemTime now) {
  uint64_t received = 0, handled = 0, skipped = 0, refused = 0;
  for (const auto& p : current.partitions) {
    const PartitionSample* before = findPartition(previous, p.partition);
    received += p.received - (before ? before->received : 0);
    handled += p.handled - (before ? before->handled : 0);
    skipped += p.skipped - (before ? before->skipped : 0);
    refused += p.refused - (before ? before->refused : 0);
  }
  const double secs = std::chrono::duration<double>(elapsed).count();
  std::string line = fmt::format(
      "INFO[stats]: in the last {}: events received={} handled={} skipped={} refused={} ({} "
      "events/s)",
      platform::formatDuration(std::chrono::duration_cast<std::chrono::seconds>(elapsed)), received,
      handled, skipped, refused, platform::twoDecimals(secs > 0 ? handled / secs : 0));
  if (current.syslog)
    fmt::format_to(std::back_inserter(line),
                   "; syslog attempts={} failures={} retries={} redials={} bytes={} waiting={}",
                   current.attempts - previous.attempts, current.failures - previous.failures,
                   current.retries - previous.retries, current.redials - previous.redials,
                   current.bytes - previous.bytes, current.waiting);
  if (current.relp)
    fmt::format_to(std::back_inserter(line), "; relp in_flight={} acknowledged={} resent={}",
                   current.relpInFlight, current.relpAcknowledged - previous.relpAcknowledged,
                   current.relpResent - previous.relpResent);
  if (current.kafka)
    fmt::format_to(std::back_inserter(line),
                   "; kafka in_flight={} acknowledged={} failed={} retries={} waiting={} "
                   "acknowledging={}",
                   current.kafkaInFlight, current.kafkaAcknowledged - previous.kafkaAcknowledged,
                   current.kafkaFailed - previous.kafkaFailed,
                   current.kafkaRetries - previous.kafkaRetries, current.kafkaWaiting,
                   platform::boolText(current.kafkaAcknowledging));
  if (current.outputRole != OutputRole::None)
    fmt::format_to(std::back_inserter(line), "; {} written={} failures={} retries={} waiting={}",
                   current.outputRole == OutputRole::Copy ? "copy" : "output file",
                   current.outputRecords - previous.outputRecords,
                   current.outputFailures - previous.outputFailures,
                   current.outputRetries - previous.outputRetries, current.outputWaiting);
  fmt::format_to(std::back_inserter(line), "; discovery failures={}",
                 current.discoveryFailures - previous.discoveryFailures);
  for (const auto& p : current.partitions)
    fmt::format_to(std::back_inserter(line), "; partition={} state={} lag={} offset_age={}",
                   p.partition, reportedStateName(p.state), ageOf(p.lastEventTime, now),
                   ageOf(p.lastOffsetStoredAt, now));
  return line;
}

StatsReporter::StatsReporter(ClientMeters meters, std::shared_ptr<platform::Logger> log,
                             std::chrono::nanoseconds interval, platform::TimeSource& time)
    : meters_(std::move(meters)), log_(std::move(log)), interval_(interval), time_(time) {
  previousAt_ = time_.monotonicNow();
  previous_ = sampleClient(meters_, previousAt_);
  timer_ = time_.createTimer([this] { report(); });
  timer_->enable(interval_);
}

StatsReporter::~StatsReporter() {
  timer_->disable();
}

void StatsReporter::report() {
  const auto at = time_.monotonicNow();
  ClientSample current = sampleClient(meters_, at);
  log_->print(statsLine(previous_, current, at - previousAt_, time_.systemNow()));
  previous_ = std::move(current);
  previousAt_ = at;
  timer_->enable(interval_);
}

}  // namespace quorlaneclient
