#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/time_source.h"
#include "platform/work_pool.h"
#include "quorlaneapi/logging.h"
#include "quorlaneapi/stream_meters.h"

namespace quorlaneapi {

using OffsetValues = std::map<std::string, uint64_t>;

// "map[0:12 1:5]": the pairs in ascending key order.
std::string offsetsText(const OffsetValues& offsets);
// {"0":12,"1":5}: the offsets file content; members sorted by name in byte order.
std::string offsetsJson(const OffsetValues& offsets);
// The offsets file content back; an error for anything but an object of
// whole numbers from 0 to 2^64-1.
platform::Result<OffsetValues> decodeOffsets(std::string_view text);

// The offset of an event in the requested format: nothing when a "json" event
// carries none; an error when the event cannot be read.
platform::Result<std::optional<uint64_t>> eventOffset(std::string_view event,
                                                      std::string_view format);

// The client's offsets in memory and in its file. The file is replaced whole
// (written beside it, flushed, renamed over it), so it never holds a cut or
// mixed text, and keeps its last content until the next write.
class OffsetMap {
 public:
  // Fails when the file cannot be created or opened (a missing directory, say).
  static platform::Result<std::unique_ptr<OffsetMap>> create(std::string path,
                                                             const OffsetValues& initial,
                                                             LogWrapper& log);

  void set(const std::string& key, uint64_t offset);
  std::optional<uint64_t> get(const std::string& key) const;
  // Number of members and the file text; empty text for an empty map.
  std::pair<size_t, std::string> marshalAsJSON() const;
  // Writes the whole map; an empty map writes nothing.
  std::pair<OffsetValues, std::optional<platform::Error>> persist();
  // Persists a last time; the map is not used afterwards.
  std::pair<OffsetValues, std::optional<platform::Error>> close();
  OffsetValues values() const;
  const std::string& path() const { return path_; }

 private:
  OffsetMap(std::string path, OffsetValues initial, LogWrapper& log)
      : path_(std::move(path)), offsets_(std::move(initial)), log_(log) {}
  void panicIfClosed() const;

  mutable std::shared_mutex mutex_;
  std::string path_;
  OffsetValues offsets_;
  bool open_ = true;
  LogWrapper& log_;
};

// What an accepted event tells of its partition: its offset and, when it
// carries one, its creation time (Unix milliseconds).
struct EventMarks {
  uint64_t offset = 0;
  std::optional<int64_t> eventTime;
};
// Reads the offset of a partition's last accepted event and stores it; the
// marks when an offset was stored.
std::optional<EventMarks> parseOffset(const std::string& key, const std::string& event,
                                      const std::string& format, OffsetMap& offsets,
                                      LogWrapper& log);
// Persists the map and logs a failure; false when it failed.
bool writeOffset(OffsetMap& offsets, LogWrapper& log);

// Replaces offsets files for every client of the process in passes: the
// files changed since the last pass are written beside their old ones, flushed
// to disk together (one flush of their file system rather than one per file),
// renamed, and each directory flushed once. Each file keeps the guarantee of a
// single replace: a crash leaves the old or the new content, never a cut one.
class OffsetWriter {
 public:
  using Done = std::function<void(std::optional<platform::Error>)>;

  explicit OffsetWriter(platform::Executor& executor);

  // Queues the file's replacement; done runs on the executor once the file is
  // on disk or failed. One file is never queued twice at once.
  void submit(std::string path, std::string text, Done done);

 private:
  struct Item {
    std::string path;
    std::string text;
    Done done;
  };
  void pass();

  std::mutex mutex_;  // guards queue_
  std::vector<Item> queue_;
  platform::SerialTask task_;
};

// The process's writer, on the shared pool.
OffsetWriter& sharedOffsetWriter();

// The client's offset task. Streams hand it their last accepted event; a pass
// on the pool reads the offsets of what came in since the previous one and has
// the file written once, at most once per interval while events flow, and at
// once when a stream ends. The passes of all clients fall on the same ticks of
// the clock, so the writer flushes their files together. Nothing is written
// while no event comes (a stream of heartbeats only).
class OffsetTask {
 public:
  // One stream attempt's place in the task.
  struct Slot {
    std::string key;
    std::string pending;  // the last accepted event not yet read
    bool dirty = false;
    std::shared_ptr<PartitionMeters> meters;  // where stored offsets are shown; may be none
  };

  OffsetTask(OffsetMap& offsets, std::string format, LogWrapper& log, platform::TimeSource& time,
             std::chrono::nanoseconds minInterval = std::chrono::seconds(1),
             platform::Executor& executor = platform::sharedWorkPool(),
             OffsetWriter& writer = sharedOffsetWriter());
  ~OffsetTask();

  void start();
  std::shared_ptr<Slot> open(const std::string& key,
                             std::shared_ptr<PartitionMeters> meters = nullptr);
  // Takes the event (swapping texts with the caller's buffer, so no copy is made).
  void accepted(Slot& slot, std::string& event);
  // Reads and writes what the slot holds, waits until it is in the file, and
  // forgets the slot.
  void finish(const std::shared_ptr<Slot>& slot);
  // Reads and writes what is pending and ends the task.
  void stop();

 private:
  struct Taken {
    std::string key;
    std::string event;
    std::shared_ptr<PartitionMeters> meters;
    std::optional<EventMarks> marks;
  };
  // Under mutex_: the events of the slots changed since the last pass.
  std::vector<Taken> takeDirty();
  // Reads the batch's offsets and writes the file on this thread.
  void writeHere(std::vector<Taken>& batch);
  void pass();
  // Under mutex_: asks for a pass now, or arms the timer for the next tick.
  void requestPass();
  void written(std::vector<Taken> batch, std::optional<platform::Error> error);
  void recordStored(PartitionMeters* meters, const std::optional<EventMarks>& marks);

  OffsetMap& offsets_;
  const std::string format_;
  LogWrapper& log_;
  platform::TimeSource& time_;
  const std::chrono::nanoseconds minInterval_;
  OffsetWriter& writer_;

  // Guards the members below; never held while the file is written.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Slot>> slots_;
  size_t dirty_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  bool urgent_ = false;
  bool writing_ = false;  // a pass's file is with the writer
  bool timerArmed_ = false;
  uint64_t passesStarted_ = 0;
  uint64_t passesDone_ = 0;
  platform::MonotonicTime nextWrite_{};
  std::unique_ptr<platform::Timer> timer_;
  platform::SerialTask task_;
};

}  // namespace quorlaneapi
