#include "quorlaneapi/stream_meters.h"

namespace quorlaneapi {

namespace {

int64_t steadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string_view streamStateName(StreamState state) {
  switch (state) {
    case StreamState::Connecting:
      return "connecting";
    case StreamState::Streaming:
      return "streaming";
    case StreamState::Retrying:
      return "retrying";
  }
  return "unknown";
}

void PartitionMeters::setState(StreamState next, std::chrono::steady_clock::time_point now) {
  const StreamState previous = state.load(std::memory_order_relaxed);
  // The time of trouble is set before the state, so that a reader that sees a
  // state other than streaming also sees when the trouble began.
  if (previous == StreamState::Streaming && next != StreamState::Streaming)
    troubleSince.store(steadyNanos(now), std::memory_order_relaxed);
  state.store(next, std::memory_order_release);
}

std::shared_ptr<PartitionMeters> StreamMeters::partition(
    int64_t index, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto& entry = partitions_[index];
  if (!entry) {
    entry = std::make_shared<PartitionMeters>();
    entry->troubleSince.store(steadyNanos(now), std::memory_order_relaxed);
  }
  return entry;
}

std::map<int64_t, std::shared_ptr<const PartitionMeters>> StreamMeters::partitions() const {
  std::lock_guard lock(mutex_);
  return {partitions_.begin(), partitions_.end()};
}

}  // namespace quorlaneapi
