#pragma once

#include <atomic>
#include <cstdint>

namespace meters {

// The kinds of destination a partition can wait for.
enum class Destination : uint8_t { None, Syslog, File, Kafka };

// The delivery counters of one destination of one client. The partitions'
// tasks deliver at the same time, so each is a relaxed atomic. First attempts
// are the successes and the failures together.
struct DeliveryMeters {
  std::atomic<uint64_t> success{0};  // records that went at their first attempt
  std::atomic<uint64_t> failure{0};  // first attempts that failed
  std::atomic<uint64_t> retries{0};  // later attempts of failed records
  std::atomic<uint64_t> bytes{0};    // bytes of the records delivered
  std::atomic<int64_t> waiting{0};   // records waiting in a retry now
};

// Where one partition's delivery stands, written by the delivery policy and
// read by the reporters: a delivery in progress since `since`, and whether an
// attempt of it has failed. One partition delivers one batch at a time.
struct OutputWait {
  std::atomic<int64_t> since{0};  // steady-clock nanoseconds; 0: no delivery in progress
  std::atomic<Destination> destination{Destination::None};
  std::atomic<bool> failing{false};
};

}  // namespace meters
