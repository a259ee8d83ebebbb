#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string_view>

#include "meters/delivery.h"
#include "pipeline/output.h"
#include "platform/error.h"
#include "platform/logger.h"
#include "platform/time_source.h"

namespace pipeline {

// The one retry policy of every destination that an event must reach: a run
// that fails holds its caller and is tried again, from the first record that
// did not go, every retry interval until it is out or the stop token fires.
// The first failure is a WARN line, and so is every minute that it lasts.
// Several partitions deliver through one policy at once, each in its own
// retry.
class DeliveryPolicy {
 public:
  // What the log lines say, and how the given-up error reads: the syslog
  // server keeps the texts its users know; a file and a Kafka topic share
  // theirs, each line tagged with its kind.
  enum class Kind { SyslogServer, File, Kafka };
  // How often a lasting failure is repeated as a WARN line.
  static constexpr std::chrono::minutes kStillFailingEvery{1};

  DeliveryPolicy(Output& output, Kind kind, std::chrono::nanoseconds retryInterval,
                 platform::TimeSource& time, std::stop_token stop, meters::DeliveryMeters& meters,
                 meters::DeliveryMeters* alsoCountIn = nullptr, platform::ClientLog log = {})
      : output_(output),
        kind_(kind),
        retryInterval_(retryInterval),
        time_(time),
        stop_(std::move(stop)),
        meters_(meters),
        also_(alsoCountIn),
        log_(std::move(log)) {}

  // Delivers the records in order. `delivered` says how many, from the first,
  // are out: all of them on success. It fails only when the stop token fired
  // before the rest went, with an error that isStopped(). `wait`, when given,
  // shows the partition's delivery while it lasts.
  platform::Status deliver(const Records& records, size_t& delivered,
                           meters::OutputWait* wait = nullptr);

  Kind kind() const { return kind_; }
  std::chrono::nanoseconds retryInterval() const { return retryInterval_; }

 private:
  platform::Status retry(const Records& records, size_t& delivered, platform::Error last,
                         meters::OutputWait* wait);
  void counted(const Records& records, size_t from, size_t went, size_t untried);
  // Adds to a counter of the destination's meters and of the shared ones.
  template <typename Field>
  void add(Field field, uint64_t n) {
    (meters_.*field).fetch_add(n, std::memory_order_relaxed);
    if (also_ != nullptr)
      (also_->*field).fetch_add(n, std::memory_order_relaxed);
  }
  // A retry that the stop ended.
  platform::Status gaveUp(const Records& rest, int64_t attempts, const platform::Error& last) const;
  platform::Error stoppedError(const Records& rest, int64_t attempts,
                               const platform::Error& last) const;
  // The tag of the log lines: "syslog", "output" or "kafka".
  std::string_view tag() const;

  Output& output_;
  const Kind kind_;
  const std::chrono::nanoseconds retryInterval_;
  platform::TimeSource& time_;
  const std::stop_token stop_;
  meters::DeliveryMeters& meters_;
  meters::DeliveryMeters* const also_;  // none, or counters shared by several destinations
  const platform::ClientLog log_;
};

}  // namespace pipeline
