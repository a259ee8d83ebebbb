#include "quorlaneapi/offsets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "platform/file_open.h"
#include "platform/path.h"
#include "platform/text.h"
#include "quorlaneapi/event_json.h"

namespace quorlaneapi {

using platform::Error;

std::string offsetsText(const OffsetValues& offsets) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : offsets) {
    if (!first)
      out += ' ';
    first = false;
    fmt::format_to(std::back_inserter(out), "{}:{}", key, value);
  }
  out += ']';
  return out;
}

std::string offsetsJson(const OffsetValues& offsets) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : offsets) {
    if (!first)
      out += ',';
    first = false;
    appendJsonString(out, key);
    fmt::format_to(std::back_inserter(out), ":{}", value);
  }
  out += '}';
  return out;
}

platform::Result<OffsetValues> decodeOffsets(std::string_view text) {
  auto doc = parseEventJson(text);
  if (!doc)
    return platform::fail(doc.error());
  if (!doc->is_object())
    return platform::fail("offsets are not a JSON object");
  OffsetValues out;
  for (const auto& member : doc->get_object()) {
    const auto& v = member.value();
    if (v.is_uint64())
      out[std::string(member.key())] = v.get_uint64();
    else if (v.is_int64() && v.get_int64() >= 0)
      out[std::string(member.key())] = static_cast<uint64_t>(v.get_int64());
    else
      return platform::fail(fmt::format("offset of {} is not a whole number from 0 to 2^64-1",
                                        platform::quote(member.key())));
  }
  return out;
}

namespace {

// An exact unsigned offset from a JSON number; doubles lose their fraction.
platform::Result<uint64_t> unsignedOffset(const boost::json::value& v, bool allowFraction) {
  if (v.is_uint64())
    return v.get_uint64();
  if (v.is_int64()) {
    if (v.get_int64() < 0)
      return platform::fail(fmt::format("offset {} is negative", v.get_int64()));
    return static_cast<uint64_t>(v.get_int64());
  }
  if (v.is_double()) {
    const double d = v.get_double();
    if (!allowFraction)
      return platform::fail(fmt::format("offset {} is not a whole number", d));
    if (!(d >= 0) || d >= 18446744073709551616.0)
      return platform::fail(fmt::format("offset {} is out of range", d));
    return static_cast<uint64_t>(d);
  }
  return platform::fail("offset is not a number");
}

}  // namespace

namespace {

platform::Result<std::optional<uint64_t>> offsetOf(const platform::Result<boost::json::value>& doc,
                                                   std::string_view format) {
  if (!doc)
    return platform::fail(doc.error());
  if (format == "flatjson") {
    if (!doc->is_object())
      return platform::fail("event is not a JSON object");
    const auto* member = doc->get_object().if_contains("metadata.offset");
    if (member == nullptr)
      return platform::fail("event has no \"metadata.offset\" member");
    auto offset = unsignedOffset(*member, true);
    if (!offset)
      return platform::fail(offset.error());
    return std::optional<uint64_t>(*offset);
  }
  if (doc->is_null())
    return std::optional<uint64_t>();
  if (!doc->is_object())
    return platform::fail("event is not a JSON object");
  const auto* metadata = doc->get_object().if_contains("metadata");
  if (metadata == nullptr || metadata->is_null())
    return std::optional<uint64_t>();
  if (!metadata->is_object())
    return platform::fail("event member \"metadata\" is not an object");
  const auto* offset = metadata->get_object().if_contains("offset");
  if (offset == nullptr || offset->is_null())
    return std::optional<uint64_t>();
  auto value = unsignedOffset(*offset, false);
  if (!value)
    return platform::fail(value.error());
  return std::optional<uint64_t>(*value);
}

// The event's creation time in Unix milliseconds, when it carries a whole number there.
std::optional<int64_t> creationTimeOf(const boost::json::value& doc, std::string_view format) {
  const boost::json::value* member = nullptr;
  if (const auto* object = doc.if_object()) {
    if (format == "flatjson") {
      member = object->if_contains("metadata.eventCreationTime");
    } else if (const auto* metadata = object->if_contains("metadata");
               metadata != nullptr && metadata->is_object()) {
      member = metadata->get_object().if_contains("eventCreationTime");
    }
  }
  if (member == nullptr)
    return std::nullopt;
  if (member->is_int64())
    return member->get_int64();
  if (member->is_uint64() && member->get_uint64() <= uint64_t(INT64_MAX))
    return static_cast<int64_t>(member->get_uint64());
  return std::nullopt;
}

}  // namespace

platform::Result<std::optional<uint64_t>> eventOffset(std::string_view event,
                                                      std::string_view format) {
  if (format != "json" && format != "flatjson")
    return std::optional<uint64_t>(0);
  return offsetOf(parseEventJson(event), format);
}

namespace {

platform::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return platform::fail(Error::system("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Replaces the file with the text: a crash at any moment leaves either the old
// or the new content, never an empty or cut one. Every step acts through one
// descriptor of the file's directory.
platform::Status replaceFile(const std::string& path, std::string_view text) {
  auto dir = platform::openDirectory(platform::dirName(path));
  if (!dir)
    return platform::fail(dir.error());
  const platform::ScopedFd dirFd(*dir);
  const std::string name = platform::baseName(path);
  const std::string tempName = name + ".tmp";
  const std::string temp = path + ".tmp";
  // A link at the path is refused, not replaced: it was planted, or made by an
  // operator who expects it to stay.
  struct stat old;
  const bool existed = ::fstatat(dirFd.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && S_ISLNK(old.st_mode))
    return platform::fail(platform::openNoFollow(dirFd.get(), name, O_WRONLY, 0, path).error());
  // The new file keeps the mode an operator gave the old one, never wider than
  // this process's own files; it belongs to this process.
  const unsigned mode =
      existed && S_ISREG(old.st_mode) ? old.st_mode & platform::kFileMode : platform::kFileMode;
  // A leftover of an interrupted write, or a link planted there, is removed
  // rather than followed; the exclusive create then fails if one reappears.
  ::unlinkat(dirFd.get(), tempName.c_str(), 0);
  auto fd = platform::openNoFollow(dirFd.get(), tempName, O_WRONLY | O_CREAT | O_EXCL, mode, temp);
  if (!fd)
    return platform::fail(fd.error());
  platform::Status ok;
  if (existed && ::fchmod(*fd, mode) != 0)  // past the umask
    ok = platform::fail(Error::system("chmod", temp, errno));
  if (ok)
    ok = writeAll(*fd, text, temp);
  if (ok && ::fsync(*fd) != 0)
    ok = platform::fail(Error::system("sync", temp, errno));
  if (::close(*fd) != 0 && ok)
    ok = platform::fail(Error::system("close", temp, errno));
  if (ok && ::renameat(dirFd.get(), tempName.c_str(), dirFd.get(), name.c_str()) != 0)
    ok = platform::fail(Error::system("rename", temp, errno));
  if (!ok) {
    ::unlinkat(dirFd.get(), tempName.c_str(), 0);
    return ok;
  }
  // The rename itself reaches the disk with its directory.
  ::fsync(dirFd.get());
  return {};
}

}  // namespace

platform::Result<std::unique_ptr<OffsetMap>> OffsetMap::create(std::string path,
                                                               const OffsetValues& initial,
                                                               LogWrapper& log) {
  // Made if missing, never emptied: it keeps the last offsets until the next write.
  auto fd = platform::openNoFollow(path, O_WRONLY | O_CREAT, platform::kFileMode);
  if (!fd)
    return platform::fail(fd.error());
  ::close(*fd);
  std::unique_ptr<OffsetMap> map(new OffsetMap(std::move(path), initial, log));
  log.Infof("starting up with offsets=[{}]", offsetsText(initial));
  return map;
}

void OffsetMap::panicIfClosed() const {
  std::shared_lock lock(mutex_);
  if (!open_)
    throw std::logic_error(fmt::format(
        "quorlane[offsets]: offsetMap: offset file={} already closed", platform::quote(path_)));
}

void OffsetMap::set(const std::string& key, uint64_t offset) {
  panicIfClosed();
  std::unique_lock lock(mutex_);
  offsets_[key] = offset;
}

std::optional<uint64_t> OffsetMap::get(const std::string& key) const {
  std::shared_lock lock(mutex_);
  const auto it = offsets_.find(key);
  if (it == offsets_.end())
    return std::nullopt;
  return it->second;
}

OffsetValues OffsetMap::values() const {
  std::shared_lock lock(mutex_);
  return offsets_;
}

std::pair<size_t, std::string> OffsetMap::marshalAsJSON() const {
  std::shared_lock lock(mutex_);
  if (offsets_.empty())
    return {0, std::string()};
  return {offsets_.size(), offsetsJson(offsets_)};
}

std::pair<OffsetValues, std::optional<Error>> OffsetMap::persist() {
  panicIfClosed();
  // One hold of the lock for the snapshot and the write: an older snapshot
  // never overwrites a newer one.
  std::unique_lock lock(mutex_);
  if (offsets_.empty())
    return {offsets_, std::nullopt};
  const std::string text = offsetsJson(offsets_);
  if (auto ok = replaceFile(path_, text); !ok) {
    return {offsets_,
            Error::wrap(fmt::format("quorlane[offsets]: failed to write offsets={} to file={}",
                                    platform::quote(text), platform::quote(path_)),
                        ok.error())};
  }
  return {offsets_, std::nullopt};
}

std::pair<OffsetValues, std::optional<Error>> OffsetMap::close() {
  log_.Tracef("offsetMap: close() called…");
  panicIfClosed();
  auto result = persist();
  std::unique_lock lock(mutex_);
  open_ = false;
  return result;
}

std::optional<EventMarks> parseOffset(const std::string& key, const std::string& event,
                                      const std::string& format, OffsetMap& offsets,
                                      LogWrapper& log) {
  std::optional<int64_t> eventTime;
  platform::Result<std::optional<uint64_t>> offset = std::optional<uint64_t>(0);
  if (format == "json" || format == "flatjson") {
    // One parse gives the offset and the event's time.
    const auto doc = parseEventJson(event);
    offset = offsetOf(doc, format);
    if (doc)
      eventTime = creationTimeOf(*doc, format);
  }
  if (!offset) {
    log.Errorf(
        "Failed to retrieve offset for partition={} offsetFormat={} with last data={} due to "
        "error:[{:+}]",
        key, platform::quote(format), platform::quote(event), offset.error());
    return std::nullopt;
  }
  // An event without an offset leaves the stored one as it was.
  if (!offset->has_value())
    return std::nullopt;
  log.Infof("Last offset processed for partition {}:{}", key, **offset);
  offsets.set(key, **offset);
  return EventMarks{**offset, eventTime};
}

bool writeOffset(OffsetMap& offsets, LogWrapper& log) {
  auto [values, error] = offsets.persist();
  if (error)
    log.Errorf("Failed to persist offsets due to error:[{:+}]", *error);
  return !error;
}

void OffsetTask::recordStored(PartitionMeters* meters, const std::optional<EventMarks>& marks) {
  if (meters == nullptr || !marks)
    return;
  meters->lastOffset.store(marks->offset, std::memory_order_relaxed);
  meters->lastOffsetStoredAt.store(
      std::chrono::duration_cast<std::chrono::milliseconds>(time_.systemNow().time_since_epoch())
          .count(),
      std::memory_order_relaxed);
  if (marks->eventTime)
    meters->lastEventTime.store(*marks->eventTime, std::memory_order_relaxed);
}

OffsetTask::OffsetTask(OffsetMap& offsets, std::string format, LogWrapper& log,
                       platform::TimeSource& time, std::chrono::nanoseconds minInterval)
    : offsets_(offsets),
      format_(std::move(format)),
      log_(log),
      time_(time),
      minInterval_(minInterval) {
  timer_ = time_.createTimer([this] {
    std::lock_guard lock(mutex_);
    timerArmed_ = false;
    cv_.notify_all();
  });
}

OffsetTask::~OffsetTask() {
  stop();
}

void OffsetTask::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopping_)
    return;
  running_ = true;
  thread_ = std::jthread([this] { runTask("handleOffset", *log_.logger(), [this] { loop(); }); });
}

std::shared_ptr<OffsetTask::Slot> OffsetTask::open(const std::string& key,
                                                   std::shared_ptr<PartitionMeters> meters) {
  auto slot = std::make_shared<Slot>();
  slot->key = key;
  slot->meters = std::move(meters);
  std::lock_guard lock(mutex_);
  slots_.push_back(slot);
  return slot;
}

void OffsetTask::accepted(Slot& slot, std::string& event) {
  std::lock_guard lock(mutex_);
  slot.pending.swap(event);
  if (!slot.dirty) {
    slot.dirty = true;
    if (dirty_++ == 0)
      cv_.notify_all();
  }
}

void OffsetTask::finish(const std::shared_ptr<Slot>& slot) {
  std::unique_lock lock(mutex_);
  if (running_) {
    // The next pass to start takes this slot's event, and any pass already
    // running with an older one ends before it.
    urgent_ = true;
    const uint64_t want = passesStarted_ + 1;
    cv_.notify_all();
    cv_.wait(lock, [&] { return passesDone_ >= want || !running_; });
  }
  if (slot->dirty) {
    // The task is not running: read and write here.
    slot->dirty = false;
    --dirty_;
    std::string event;
    event.swap(slot->pending);
    lock.unlock();
    const auto marks = parseOffset(slot->key, event, format_, offsets_, log_);
    if (writeOffset(offsets_, log_))
      recordStored(slot->meters.get(), marks);
    lock.lock();
  }
  std::erase(slots_, slot);
}

void OffsetTask::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable())
    thread_.join();
  timer_->disable();
}

void OffsetTask::loop() {
  log_.Tracef("Entering handleOffset");
  std::unique_lock lock(mutex_);
  struct Taken {
    std::string key;
    std::string event;
    std::shared_ptr<PartitionMeters> meters;
    std::optional<EventMarks> marks;
  };
  std::vector<Taken> batch;
  for (;;) {
    const auto now = time_.monotonicNow();
    const bool due = dirty_ > 0 && now >= nextWrite_;
    if (!(stopping_ || urgent_ || due)) {
      if (dirty_ > 0 && !timerArmed_) {
        timerArmed_ = true;
        timer_->enable(nextWrite_ - now);
      }
      cv_.wait(lock);
      continue;
    }
    const bool last = stopping_;
    urgent_ = false;
    ++passesStarted_;
    batch.clear();
    for (const auto& slot : slots_) {
      if (slot->dirty) {
        slot->dirty = false;
        batch.push_back(Taken{slot->key, std::string(), slot->meters, std::nullopt});
        batch.back().event.swap(slot->pending);
      }
    }
    dirty_ = 0;
    lock.unlock();
    if (!batch.empty()) {
      for (auto& taken : batch)
        taken.marks = parseOffset(taken.key, taken.event, format_, offsets_, log_);
      if (writeOffset(offsets_, log_))
        for (const auto& taken : batch)
          recordStored(taken.meters.get(), taken.marks);
    }
    lock.lock();
    if (!batch.empty())
      nextWrite_ = time_.monotonicNow() + minInterval_;
    ++passesDone_;
    cv_.notify_all();
    if (last && dirty_ == 0)
      break;
  }
  running_ = false;
  cv_.notify_all();
  log_.Tracef("Exiting handleOffset");
}

}  // namespace quorlaneapi
