/*
 * Delivers a batch of records to one output and, when a write fails, retries the rest at a fixed
 * interval until all of it goes or the client stops. deliver makes one attempt while a WaitMark
 * shows the partition's OutputWait as delivering, and passes a failure to retry. retry holds the
 * waiting gauge through Waiting, logs one WARN, then a reminder every kStillFailingEvery. Each
 * write reports how many leading records went; counted adds their bytes and counts as
 * first-attempt successes only records never tried before. A stop turns the records left into a
 * stopped error instead of another attempt.
 */
#include "pipeline/delivery_policy.h"

#include <fmt/format.h>

#include "platform/logger.h"
#include "platform/text.h"

namespace pipeline {

using platform::Error;
using platform::Status;

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

int64_t steadyNanos(platform::MonotonicTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Marks the partition as delivering for as long as a deliver call runs.
class WaitMark {
 public:
  // Stores destination and failing before since, and since with release, so a reporter that loads
  // a nonzero since with acquire also sees this delivery's destination. since is at least 1 so
  // that 0 keeps meaning no delivery, even on a clock that reads 0. A null wait makes the mark do
  // nothing.
  WaitMark(meters::OutputWait* wait, meters::Destination destination, platform::MonotonicTime now)
      : wait_(wait) {
    if (wait_ == nullptr)
      return;
    wait_->destination.store(destination, kRelaxed);
    wait_->failing.store(false, kRelaxed);
    wait_->since.store(std::max<int64_t>(steadyNanos(now), 1), std::memory_order_release);
  }
  // Runs on every return from deliver, including through retry, so the partition never stays
  // marked as delivering or failing once the call ends.
  ~WaitMark() {
    if (wait_ == nullptr)
      return;
    wait_->since.store(0, std::memory_order_release);
    wait_->failing.store(false, kRelaxed);
  }
  WaitMark(const WaitMark&) = delete;
  WaitMark& operator=(const WaitMark&) = delete;

 private:
  meters::OutputWait* wait_;
};

// Records waiting in a retry, counted down as they go.
class Waiting {
 public:
  // Adds every record still to go to the gauge at once. went takes off those that were delivered,
  // and the destructor takes off the rest. On any return the gauge is back where it started: 7
  // waiting, 4 go, stop: +7, -4, then -3.
  Waiting(std::atomic<int64_t>& gauge, int64_t records) : gauge_(gauge), left_(records) {
    gauge_.fetch_add(left_, kRelaxed);
  }
  void went(int64_t records) {
    gauge_.fetch_sub(records, kRelaxed);
    left_ -= records;
  }
  ~Waiting() { gauge_.fetch_sub(left_, kRelaxed); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  std::atomic<int64_t>& gauge_;
  int64_t left_;
};

}  // namespace

// Adds the bytes of records from..from+went-1 and counts as first-attempt successes only those at
// index untried or later. deliver passes untried 0, so all that go in its single attempt count.
// Example: retry after 3 went and record 3 failed, untried 4; 5 go: bytes of records 3..7,
// successes 4 (records 4..7).
void DeliveryPolicy::counted(const Records& records, size_t from, size_t went, size_t untried) {
  uint64_t bytes = 0, first = 0;
  for (size_t i = from; i < from + went; ++i) {
    bytes += records.record(i).size();
    if (i >= untried)
      ++first;
  }
  add(&meters::DeliveryMeters::bytes, bytes);
  add(&meters::DeliveryMeters::success, first);
}

Status DeliveryPolicy::deliver(const Records& records, size_t& delivered,
                               meters::OutputWait* wait) {
  // delivered is reset first so callers read 0 for an empty batch. That case returns success
  // without marking the partition or touching the meters.
  delivered = 0;
  if (records.empty())
    return {};
  // Any kind other than SyslogServer or Kafka is shown as File.
  const WaitMark mark(wait,
                      kind_ == Kind::SyslogServer ? meters::Destination::Syslog
                      : kind_ == Kind::Kafka      ? meters::Destination::Kafka
                                                  : meters::Destination::File,
                      time_.monotonicNow());
  size_t went = 0;
  Status written = output_.write(records, went);
  counted(records, 0, went, 0);
  delivered = went;
  if (written)
    return {};
  // The failure of the first attempt is counted even when the stop then skips the retry.
  add(&meters::DeliveryMeters::failure, 1);
  // A write that the stop cut short, or that failed once the client was
  // stopping, is no outage: no WARN, no retry.
  if (written.error().isStopped() || stop_.stop_requested())
    return platform::fail(stoppedError(records.after(delivered), 1, written.error()));
  return retry(records, delivered, written.error(), wait);
}

Status DeliveryPolicy::retry(const Records& records, size_t& delivered, Error last,
                             meters::OutputWait* wait) {
  // Reporters see failing from the first failure until the WaitMark in deliver clears it on
  // return.
  if (wait != nullptr)
    wait->failing.store(true, kRelaxed);
  Waiting waiting(meters_.waiting, static_cast<int64_t>(records.size() - delivered));
  const std::string interval = platform::formatDuration(retryInterval_);
  if (kind_ == Kind::SyslogServer)
    log_.printf(
        "WARN[syslog]: Failed to send event to syslog server due to error=\"{}\" but will retry "
        "every {} until successful or client shuts down",
        last.text(), interval);
  else
    log_.printf(
        "WARN[{}]: Failed to write {} records to {} due to error=[{}] but will retry every {} "
        "until successful or client shuts down",
        tag(), records.size() - delivered, output_.name(), last.text(), interval);

  // Records from `untried` on have had no attempt yet: they count as first
  // attempts when they go.
  size_t untried = delivered + 1;
  // failedAt is the time of the first retry decision; the recovery message and the still-failing
  // warnings measure the outage from here.
  const platform::MonotonicTime failedAt = time_.monotonicNow();
  platform::MonotonicTime nextWarning = platform::saturatingAdd(failedAt, kStillFailingEvery);
  for (int64_t attempt = 1;; ++attempt) {
    platform::sleepFor(time_, retryInterval_, stop_);
    // A stop seen after the sleep gives up with attempt as the total: the first write plus
    // attempt-1 retries. Example: a stop during the first sleep reports 1 attempt.
    if (stop_.stop_requested())
      return gaveUp(records.after(delivered), attempt, last);
    if (kind_ == Kind::SyslogServer)
      log_.printf("INFO[syslog]: Retry attempt #{} to send event to syslog server", attempt);
    // Every write in this loop counts as one retry, even when it also carries records that had no
    // attempt yet.
    add(&meters::DeliveryMeters::retries, 1);
    size_t went = 0;
    Status written = output_.write(records.after(delivered), went);
    counted(records, delivered, went, untried);
    delivered += went;
    waiting.went(static_cast<int64_t>(went));
    if (written) {
      if (kind_ == Kind::SyslogServer)
        log_.printf(
            "INFO[syslog]: Communication to syslog server recovered and event sent on retry "
            "attempt #{}",
            attempt);
      else
        log_.printf("INFO[{}]: {} written again on retry attempt #{} after {}", tag(),
                    output_.name(), attempt,
                    platform::formatDuration(std::chrono::duration_cast<std::chrono::seconds>(
                        time_.monotonicNow() - failedAt)));
      return {};
    }
    // When at least one record went, the record now at delivered failed on its first try, and that
    // counts as a failure. untried then moves past it. When none went, the same record failed
    // again, which counts as a retry only. Example: untried 4, delivered goes 3 to 8: failure +1,
    // untried 9.
    if (delivered >= untried)
      add(&meters::DeliveryMeters::failure, 1);  // a record's first attempt failed
    untried = std::max(untried, delivered + 1);
    last = written.error();
    // A stop that came during the write reports attempt+1: the first write plus this retry.
    if (stop_.stop_requested())
      return gaveUp(records.after(delivered), attempt + 1, last);
    // Repeats the outage warning at most once per kStillFailingEvery, measured from the last
    // warning, with the records still left.
    if (const auto now = time_.monotonicNow(); now >= nextWarning) {
      log_.printf(
          "WARN[{}]: {} has failed for {}, last error=[{}]; {} records and the events after them "
          "wait",
          tag(), kind_ == Kind::SyslogServer ? "Delivery to the syslog server" : output_.name(),
          platform::formatDuration(
              std::chrono::duration_cast<std::chrono::seconds>(now - failedAt)),
          last.text(), records.size() - delivered);
      nextWarning = platform::saturatingAdd(now, kStillFailingEvery);
    }
  }
}

// Kind::File, and any value not listed, log under "output".
std::string_view DeliveryPolicy::tag() const {
  switch (kind_) {
    case Kind::SyslogServer:
      return "syslog";
    case Kind::Kafka:
      return "kafka";
    case Kind::File:
      break;
  }
  return "output";
}

// Only the syslog kind gets an ERROR line here; every other kind returns the stopped error without
// logging.
Status DeliveryPolicy::gaveUp(const Records& rest, int64_t attempts, const Error& last) const {
  Error given = stoppedError(rest, attempts, last);
  // The destination was failing when the stop came: worth a line of its own.
  if (kind_ == Kind::SyslogServer)
    log_.printf("ERROR[syslog]: Failure returned from send to syslog: {}", given.text());
  return platform::fail(std::move(given));
}

// For syslog the message quotes the first record not delivered with its last byte dropped. Other
// kinds report how many records were left, with the output's name.
Error DeliveryPolicy::stoppedError(const Records& rest, int64_t attempts, const Error& last) const {
  if (kind_ == Kind::SyslogServer) {
    const std::string_view record = rest.record(0);
    return Error::stopped(fmt::format(
        "vt.quorlaneclient[sysloghandler]: failed to send this event output={} to syslog server "
        "{} times before client shutdown with last error=\"{}\"",
        platform::quote(record.substr(0, record.size() - 1)), attempts, last.text()));
  }
  return Error::stopped(
      fmt::format("{}: {} records not written before client shutdown after {} "
                  "attempts with last error=[{}]",
                  output_.name(), rest.size(), attempts, last.text()));
}

}  // namespace pipeline
