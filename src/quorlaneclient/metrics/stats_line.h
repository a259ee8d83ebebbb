#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/logger.h"
#include "platform/time_source.h"
#include "quorlaneclient/metrics/meters_registry.h"

namespace quorlaneclient {

// How often a client writes its statistics line unless its settings say otherwise.
inline constexpr std::chrono::seconds kDefaultStatsInterval{300};

// The statistics line: what changed since the previous sample (events,
// deliveries, failures, retries, events per second) and, per partition, its
// state, the lag behind the last handled event's time and the age of the last
// stored offset.
std::string statsLine(const ClientSample& previous, const ClientSample& current,
                      std::chrono::nanoseconds elapsed, platform::SystemTime now);

// Writes a client's statistics line to its log at a fixed interval, from a
// timer of the time source: nothing runs between two lines, and the timer
// ends with the reporter.
class StatsReporter {
 public:
  StatsReporter(ClientMeters meters, std::shared_ptr<platform::Logger> log,
                std::chrono::nanoseconds interval, platform::TimeSource& time);
  ~StatsReporter();
  StatsReporter(const StatsReporter&) = delete;
  StatsReporter& operator=(const StatsReporter&) = delete;

 private:
  void report();

  const ClientMeters meters_;
  const std::shared_ptr<platform::Logger> log_;
  const std::chrono::nanoseconds interval_;
  platform::TimeSource& time_;
  ClientSample previous_;
  platform::MonotonicTime previousAt_;
  std::unique_ptr<platform::Timer> timer_;
};

}  // namespace quorlaneclient
