#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "meters/delivery.h"

namespace quorlaneapi {

enum class StreamState : uint8_t { Connecting, Streaming, Retrying };
std::string_view streamStateName(StreamState state);

// Adds to a counter that only one task writes at a time: a plain load and
// store, no locked instruction on the event path. Readers on other threads
// see a recent value.
inline void bump(std::atomic<uint64_t>& counter, uint64_t by = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// The counters of one partition of one client. The event counters and the
// state are written by the partition's stream task (one at a time), the offset
// marks by the client's offset task; reporters only read them.
struct PartitionMeters {
  std::atomic<uint64_t> received{0};  // event lines taken from the stream
  std::atomic<uint64_t> handled{0};   // events the handler took and whose output went out
  std::atomic<uint64_t> skipped{0};   // events the handler passed over on purpose
  std::atomic<uint64_t> refused{0};   // events refused for good (rejected-events file)
  std::atomic<uint64_t> connects{0};  // streams opened (answered 200)
  std::atomic<StreamState> state{StreamState::Connecting};
  // The delivery of the partition's current buffer, while one is under way.
  meters::OutputWait outputWait;
  // Steady-clock nanoseconds since the partition last left the streaming
  // state (or was first seen); meaningful while it is not streaming.
  std::atomic<int64_t> troubleSince{0};
  std::atomic<uint64_t> lastOffset{0};         // at the start, the offsets file's
  std::atomic<int64_t> lastOffsetStoredAt{0};  // Unix milliseconds; 0: none yet
  std::atomic<int64_t> lastEventTime{0};       // Unix milliseconds of the event; 0: none yet

  // Records a state change at the given steady-clock time.
  void setState(StreamState next, std::chrono::steady_clock::time_point now);
};

// The counters of one client: its discoveries and one entry per partition
// seen. Entries are made when a partition's stream first starts, never per
// event.
class StreamMeters {
 public:
  std::atomic<uint64_t> discoveries{0};        // discovery requests made
  std::atomic<uint64_t> discoveryFailures{0};  // discoveries that failed and are retried

  // The partition's entry, made on first use.
  std::shared_ptr<PartitionMeters> partition(int64_t index,
                                             std::chrono::steady_clock::time_point now);
  std::map<int64_t, std::shared_ptr<const PartitionMeters>> partitions() const;

 private:
  mutable std::mutex mutex_;
  std::map<int64_t, std::shared_ptr<PartitionMeters>> partitions_;
};

}  // namespace quorlaneapi
