#include "quorlaneapi/offsets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// A new text written beside its file, not yet flushed nor renamed over it.
// Every step acts through one descriptor of the file's directory.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept { *this = std::move(other); }
  StagedFile& operator=(StagedFile&& other) noexcept {
    std::swap(dirFd_, other.dirFd_);
    std::swap(fd_, other.fd_);
    std::swap(dir_, other.dir_);
    name_ = std::move(other.name_);
    temp_ = std::move(other.temp_);
    return *this;
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // A temporary file not renamed is removed.
  ~StagedFile() {
    if (fd_ >= 0)
      ::close(fd_);
    if (dirFd_ >= 0) {
      if (!temp_.empty())
        ::unlinkat(dirFd_, tempName().c_str(), 0);
      ::close(dirFd_);
    }
  }

  static platform::Result<StagedFile> write(const std::string& path, std::string_view text);

  int fd() const { return fd_; }
  int dirFd() const { return dirFd_; }
  // The file system and the directory, to flush each once for many files.
  std::pair<dev_t, ino_t> dir() const { return dir_; }

  // Closes the temporary file and renames it over the file.
  platform::Status commit() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0)
      return platform::fail(Error::system("close", temp_, errno));
    if (::renameat(dirFd_, tempName().c_str(), dirFd_, name_.c_str()) != 0)
      return platform::fail(Error::system("rename", temp_, errno));
    temp_.clear();
    return {};
  }

 private:
  std::string tempName() const { return name_ + ".tmp"; }

  int dirFd_ = -1;
  int fd_ = -1;
  std::pair<dev_t, ino_t> dir_{};
  std::string name_;
  std::string temp_;  // the temporary file's path while it exists
};

platform::Result<StagedFile> StagedFile::write(const std::string& path, std::string_view text) {
  auto dir = platform::openDirectory(platform::dirName(path));
  if (!dir)
    return platform::fail(dir.error());
  StagedFile staged;
  staged.dirFd_ = *dir;
  staged.name_ = platform::baseName(path);
  const std::string tempName = staged.tempName();
  const std::string temp = path + ".tmp";
  struct stat dirStat;
  if (::fstat(staged.dirFd_, &dirStat) == 0)
    staged.dir_ = {dirStat.st_dev, dirStat.st_ino};
  // A link at the path is refused, not replaced: it was planted, or made by an
  // operator who expects it to stay.
  struct stat old;
  const bool existed =
      ::fstatat(staged.dirFd_, staged.name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && S_ISLNK(old.st_mode))
    return platform::fail(
        platform::openNoFollow(staged.dirFd_, staged.name_, O_WRONLY, 0, path).error());
  // The new file keeps the mode an operator gave the old one, never wider than
  // this process's own files; it belongs to this process.
  const unsigned mode =
      existed && S_ISREG(old.st_mode) ? old.st_mode & platform::kFileMode : platform::kFileMode;
  // A leftover of an interrupted write, or a link planted there, is removed
  // rather than followed; the exclusive create then fails if one reappears.
  ::unlinkat(staged.dirFd_, tempName.c_str(), 0);
  auto fd =
      platform::openNoFollow(staged.dirFd_, tempName, O_WRONLY | O_CREAT | O_EXCL, mode, temp);
  if (!fd)
    return platform::fail(fd.error());
  staged.fd_ = *fd;
  staged.temp_ = temp;
  if (existed && ::fchmod(staged.fd_, mode) != 0)  // past the umask
    return platform::fail(Error::system("chmod", temp, errno));
  if (auto ok = writeAll(staged.fd_, text, temp); !ok)
    return platform::fail(ok.error());
  return staged;
}

// Replaces the file with the text: a crash at any moment leaves either the old
// or the new content, never an empty or cut one.
platform::Status replaceFile(const std::string& path, std::string_view text) {
  auto staged = StagedFile::write(path, text);
  if (!staged)
    return platform::fail(staged.error());
  if (::fsync(staged->fd()) != 0)
    return platform::fail(Error::system("sync", path + ".tmp", errno));
  if (auto ok = staged->commit(); !ok)
    return ok;
  // The rename itself reaches the disk with its directory.
  ::fsync(staged->dirFd());
  return {};
}

Error persistError(const std::string& text, const std::string& path, Error cause) {
  return Error::wrap(fmt::format("quorlane[offsets]: failed to write offsets={} to file={}",
                                 platform::quote(text), platform::quote(path)),
                     std::move(cause));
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
  if (auto ok = replaceFile(path_, text); !ok)
    return {offsets_, persistError(text, path_, ok.error())};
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

OffsetWriter::OffsetWriter(platform::Executor& executor) : task_(executor, [this] { pass(); }) {}

void OffsetWriter::submit(std::string path, std::string text, Done done) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{std::move(path), std::move(text), std::move(done)});
  }
  task_.schedule();
}

void OffsetWriter::pass() {
  // At most this many files per pass: each holds two descriptors until renamed.
  constexpr size_t kMaxFiles = 64;
  std::vector<Item> items;
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    const size_t n = std::min(queue_.size(), kMaxFiles);
    items.assign(std::make_move_iterator(queue_.begin()),
                 std::make_move_iterator(queue_.begin() + static_cast<ptrdiff_t>(n)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
    more = !queue_.empty();
  }
  std::vector<StagedFile> staged(items.size());
  std::vector<std::optional<Error>> errors(items.size());
  std::vector<size_t> ready;
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto file = StagedFile::write(items[i].path, items[i].text); file) {
      staged[i] = std::move(*file);
      ready.push_back(i);
    } else {
      errors[i] = file.error();
    }
  }
  // One file is flushed on its own; several are flushed with one pass over
  // their file system, which costs one journal commit instead of one each.
  std::vector<dev_t> flushed;
  for (const size_t i : ready) {
    const dev_t device = staged[i].dir().first;
    const bool alone = ready.size() == 1;
    if (!alone && std::find(flushed.begin(), flushed.end(), device) != flushed.end())
      continue;
    if ((alone ? ::fsync(staged[i].fd()) : ::syncfs(staged[i].fd())) == 0) {
      flushed.push_back(device);
      continue;
    }
    const int cause = errno;
    for (const size_t j : ready) {
      if (alone ? j == i : staged[j].dir().first == device)
        errors[j] = Error::system("sync", items[j].path + ".tmp", cause);
    }
  }
  // The renames reach the disk with their directories, each flushed once.
  std::vector<std::pair<dev_t, ino_t>> directories;
  for (const size_t i : ready) {
    if (errors[i])
      continue;
    if (auto ok = staged[i].commit(); !ok) {
      errors[i] = ok.error();
      continue;
    }
    if (std::find(directories.begin(), directories.end(), staged[i].dir()) == directories.end()) {
      directories.push_back(staged[i].dir());
      ::fsync(staged[i].dirFd());
    }
  }
  staged.clear();
  for (size_t i = 0; i < items.size(); ++i) {
    if (errors[i])
      items[i].done(persistError(items[i].text, items[i].path, std::move(*errors[i])));
    else
      items[i].done(std::nullopt);
  }
  if (more)
    task_.schedule();
}

OffsetWriter& sharedOffsetWriter() {
  static auto* writer = new OffsetWriter(platform::sharedWorkPool());
  return *writer;
}

OffsetTask::OffsetTask(OffsetMap& offsets, std::string format, LogWrapper& log,
                       platform::TimeSource& time, std::chrono::nanoseconds minInterval,
                       platform::Executor& executor, OffsetWriter& writer)
    : offsets_(offsets),
      format_(std::move(format)),
      log_(log),
      time_(time),
      minInterval_(std::max<std::chrono::nanoseconds>(minInterval, std::chrono::milliseconds(1))),
      writer_(writer),
      task_(executor, [this] { runTask("handleOffset", *log_.logger(), [this] { pass(); }); }) {
  timer_ = time_.createTimer([this] {
    std::lock_guard lock(mutex_);
    timerArmed_ = false;
    task_.schedule();
  });
}

OffsetTask::~OffsetTask() {
  stop();
}

void OffsetTask::start() {
  std::lock_guard lock(mutex_);
  if (running_ || stopping_)
    return;
  running_ = true;
  log_.Tracef("Entering handleOffset");
  if (dirty_ > 0)
    requestPass();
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
    if (dirty_++ == 0 && running_)
      requestPass();
  }
}

// The executors this task runs on post work, never run it inside schedule, so
// scheduling under mutex_ is safe, and it keeps `this` alive for stop's wait.
void OffsetTask::requestPass() {
  if (writing_)
    return;  // written() asks again
  const auto now = time_.monotonicNow();
  if (urgent_ || now >= nextWrite_) {
    task_.schedule();
  } else if (!timerArmed_) {
    timerArmed_ = true;
    timer_->enable(nextWrite_ - now);
  }
}

void OffsetTask::finish(const std::shared_ptr<Slot>& slot) {
  std::unique_lock lock(mutex_);
  if (running_) {
    // The next pass to start takes this slot's event, and a pass whose file is
    // still being written, with an older one, ends before it.
    urgent_ = true;
    const uint64_t want = passesStarted_ + 1;
    requestPass();
    cv_.wait(lock, [&] { return passesDone_ >= want || !running_; });
  }
  if (slot->dirty) {
    // The task is not running: read and write here.
    slot->dirty = false;
    --dirty_;
    std::vector<Taken> batch(1, Taken{slot->key, std::string(), slot->meters, std::nullopt});
    batch.back().event.swap(slot->pending);
    lock.unlock();
    writeHere(batch);
    lock.lock();
  }
  std::erase(slots_, slot);
}

void OffsetTask::stop() {
  bool wasRunning = false;
  {
    std::unique_lock lock(mutex_);
    if (stopping_)
      return;
    stopping_ = true;
    // A file with the writer is on disk (or failed) before the last write.
    cv_.wait(lock, [&] { return !writing_; });
    wasRunning = std::exchange(running_, false);
    cv_.notify_all();
  }
  task_.cancel();
  timer_->disable();
  std::vector<Taken> batch;
  {
    std::lock_guard lock(mutex_);
    batch = takeDirty();
  }
  writeHere(batch);
  if (wasRunning)
    log_.Tracef("Exiting handleOffset");
}

std::vector<OffsetTask::Taken> OffsetTask::takeDirty() {
  std::vector<Taken> batch;
  for (const auto& slot : slots_) {
    if (slot->dirty) {
      slot->dirty = false;
      batch.push_back(Taken{slot->key, std::string(), slot->meters, std::nullopt});
      batch.back().event.swap(slot->pending);
    }
  }
  dirty_ = 0;
  return batch;
}

void OffsetTask::writeHere(std::vector<Taken>& batch) {
  if (batch.empty())
    return;
  for (auto& taken : batch)
    taken.marks = parseOffset(taken.key, taken.event, format_, offsets_, log_);
  if (writeOffset(offsets_, log_))
    for (const auto& taken : batch)
      recordStored(taken.meters.get(), taken.marks);
}

void OffsetTask::pass() {
  std::unique_lock lock(mutex_);
  if (!running_ || writing_ || (dirty_ == 0 && !urgent_))
    return;
  if (!urgent_ && time_.monotonicNow() < nextWrite_) {
    requestPass();
    return;
  }
  urgent_ = false;
  ++passesStarted_;
  auto batch = takeDirty();
  if (batch.empty()) {
    ++passesDone_;
    cv_.notify_all();
    return;
  }
  writing_ = true;
  lock.unlock();
  for (auto& taken : batch)
    taken.marks = parseOffset(taken.key, taken.event, format_, offsets_, log_);
  auto [count, text] = offsets_.marshalAsJSON();
  if (count == 0)
    return written(std::move(batch), std::nullopt);  // an empty map writes nothing
  writer_.submit(offsets_.path(), std::move(text),
                 [this, batch = std::move(batch)](std::optional<Error> error) mutable {
                   written(std::move(batch), std::move(error));
                 });
}

void OffsetTask::written(std::vector<Taken> batch, std::optional<Error> error) {
  if (error)
    log_.Errorf("Failed to persist offsets due to error:[{:+}]", *error);
  else
    for (const auto& taken : batch)
      recordStored(taken.meters.get(), taken.marks);
  std::lock_guard lock(mutex_);
  // The next write falls on the next tick of a grid shared by every client,
  // so that the writer finds their files together; a tenth of the interval
  // of slack keeps a write that ended just past a tick on the next one.
  const auto now = time_.monotonicNow().time_since_epoch();
  const auto earliest = now + minInterval_ - minInterval_ / 10;
  nextWrite_ = platform::MonotonicTime((earliest + minInterval_ - std::chrono::nanoseconds(1)) /
                                       minInterval_ * minInterval_);
  writing_ = false;
  ++passesDone_;
  cv_.notify_all();
  if (running_ && (dirty_ > 0 || urgent_))
    requestPass();
}

}  // namespace quorlaneapi
