#include "platform/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "platform/file_open.h"
#include "platform/path.h"

namespace platform {
namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr int64_t kDefaultMaxSizeMb = 100;
// Backup names hold four-digit years, so no backup is older than this many
// days; a larger age limit can never apply and would overflow the arithmetic.
constexpr int64_t kLongestAgeDays = 4'000'000;
constexpr std::string_view kCompressedSuffix = ".gz";

int64_t maxBytesOf(int64_t maxSizeMb) {
  if (maxSizeMb <= 0)
    return kDefaultMaxSizeMb * kMegabyte;
  if (maxSizeMb > std::numeric_limits<int64_t>::max() / kMegabyte)
    return std::numeric_limits<int64_t>::max();
  return maxSizeMb * kMegabyte;
}

// The parts of a file name that backup names are built from.
struct NameParts {
  std::string dir;     // with its trailing slash, or empty
  std::string prefix;  // base name without extension, then "-"
  std::string ext;     // from the last dot of the base name, or empty
};

NameParts splitName(std::string_view filename) {
  const auto slash = filename.rfind('/');
  const size_t baseStart = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view base = filename.substr(baseStart);
  const auto dot = base.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : base.substr(dot);
  return {std::string(filename.substr(0, baseStart)),
          std::string(base.substr(0, base.size() - ext.size())) + "-", std::string(ext)};
}

std::string backupTimestamp(SystemTime t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd(day);
  const hh_mm_ss hms(ms - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

// Milliseconds since the epoch of a time written as 2024-03-05T07-08-09.123
// (UTC), or nothing when the text is not exactly such a valid time.
std::optional<int64_t> parseBackupTimestamp(std::string_view s) {
  constexpr std::string_view layout = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != layout.size())
    return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (layout[i] == 'd' ? !digit : s[i] != layout[i])
      return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i)
      v = v * 10 + (s[i] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                           day(static_cast<unsigned>(num(8, 2)))};
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  const auto t =
      sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(num(20, 3));
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

struct BackupName {
  int64_t ms;       // the time in its name
  std::string key;  // the name without ".gz": a backup and its compressed form share it
};

// The time of a backup named prefix + time + ext, or of its compressed form
// (the same + ".gz"). A file whose own extension is ".gz" has backups that end
// in ".gz" uncompressed, so the name is read as it stands first.
std::optional<BackupName> backupName(std::string_view name, const NameParts& parts) {
  auto timeOf = [&](std::string_view n) -> std::optional<int64_t> {
    if (!n.starts_with(parts.prefix) || !n.ends_with(parts.ext) ||
        n.size() < parts.prefix.size() + parts.ext.size())
      return std::nullopt;
    n.remove_prefix(parts.prefix.size());
    n.remove_suffix(parts.ext.size());
    return parseBackupTimestamp(n);
  };
  if (const auto ms = timeOf(name))
    return BackupName{*ms, std::string(name)};
  if (!name.ends_with(kCompressedSuffix))
    return std::nullopt;
  name.remove_suffix(kCompressedSuffix.size());
  if (const auto ms = timeOf(name))
    return BackupName{*ms, std::string(name)};
  return std::nullopt;
}

// Moves `from` to `to` within the directory dirFd without replacing an
// existing entry. Returns errno.
int renameNoReplace(int dirFd, const std::string& from, const std::string& to) {
  if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return errno;
  // File systems without the flag: check first, then move.
  struct stat st;
  if (::fstatat(dirFd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return EEXIST;
  return ::renameat(dirFd, from.c_str(), dirFd, to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Status createDirectories(const std::string& dir, unsigned mode) {
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) {
    if (!dir.empty() && !S_ISDIR(st.st_mode))
      return fail(Error::system("mkdir", dir, ENOTDIR));
    return {};
  }
  size_t pos = 0;
  for (;;) {
    pos = dir.find('/', pos + 1);
    const std::string sub = dir.substr(0, pos);
    if (::mkdir(sub.c_str(), mode) != 0 && errno != EEXIST)
      return fail(Error::system("mkdir", sub, errno));
    if (pos == std::string::npos || pos + 1 >= dir.size())
      break;
  }
  if (::stat(dir.c_str(), &st) != 0)
    return fail(Error::system("mkdir", dir, errno));
  if (!S_ISDIR(st.st_mode))
    return fail(Error::system("mkdir", dir, ENOTDIR));
  return {};
}

std::string rotatedBackupName(std::string_view filename, SystemTime t) {
  const NameParts parts = splitName(filename);
  return parts.dir + parts.prefix + backupTimestamp(t) + parts.ext;
}

RotatingWriter::RotatingWriter(RotatingWriterSettings settings, TimeSource& time,
                               Executor& executor)
    : settings_(std::move(settings)),
      time_(time),
      maxBytes_(maxBytesOf(settings_.maxSizeMb)),
      pruner_(executor, [this] {
        try {
          prune();
        } catch (const std::exception& e) {
          logf("FATAL[rotation]: backup pruning of {} failed: {}\n{}", settings_.filename, e.what(),
               captureStack());
          std::abort();
        }
      }) {}

RotatingWriter::~RotatingWriter() {
  pruner_.cancel();
  closeFile();
}

Status RotatingWriter::write(std::string_view data) {
  std::lock_guard lock(writeMutex_);
  if (settings_.filename.empty())
    return fail("rotating writer: no file name");
  const auto len = static_cast<int64_t>(data.size());
  if (fd_ < 0) {
    if (auto st = openExistingOrNew(data.size()); !st)
      return st;
  }
  // A write longer than the whole limit still goes in whole, into a file of its
  // own: refusing it would lose it for good. The file passes the limit by that
  // one write and is rotated at the next.
  if (rotatable_ && size_ > 0 && size_ + len > maxBytes_) {
    if (auto st = rotate(); !st)
      return st;
  }
  const int64_t sizeBefore = size_;
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      const int err = errno;
      // Take back what went in of a failed write, so that the file never holds
      // part of a line that the caller was told is not written.
      if (rotatable_ && size_ > sizeBefore && ::ftruncate(fd_, sizeBefore) == 0)
        size_ = sizeBefore;
      return fail(Error::system("write", settings_.filename, err));
    }
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status RotatingWriter::openExistingOrNew(size_t writeLen) {
  pruner_.schedule();
  const NameParts parts = splitName(settings_.filename);
  if (auto st = createDirectories(parts.dir, 0744); !st)
    return st;
  auto dir = openDirectory(parts.dir);
  if (!dir)
    return fail(dir.error());
  const ScopedFd dirFd(*dir);
  const std::string base = baseName(settings_.filename);
  struct stat st;
  if (::fstatat(dirFd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return moveAsideAndCreate(dirFd.get(), nullptr);
    return fail(Error::system("stat", settings_.filename, errno));
  }
  if (S_ISREG(st.st_mode) && st.st_size > 0 &&
      st.st_size + static_cast<int64_t>(writeLen) >= maxBytes_)
    return moveAsideAndCreate(dirFd.get(), &st);  // an empty file is kept: its backup
                                                  // would only push out a real one
  // A link is refused here, and a device or pipe (/dev/null, say) is written
  // to as it is and never moved.
  auto fd = openNoFollow(dirFd.get(), base, O_WRONLY | O_APPEND, 0, settings_.filename);
  if (!fd && (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)))
    return fail(fd.error());
  if (!fd)
    return moveAsideAndCreate(dirFd.get(), &st);  // unusable as it is: start afresh
  fd_ = *fd;
  size_ = S_ISREG(st.st_mode) ? st.st_size : 0;
  rotatable_ = S_ISREG(st.st_mode);
  return {};
}

Status RotatingWriter::moveAsideAndCreate(int dirFd, const struct stat* old) {
  const std::string& name = settings_.filename;
  const std::string base = baseName(name);
  mode_t mode = settings_.fileMode;
  if (old != nullptr) {
    if (S_ISLNK(old->st_mode))
      return fail(openNoFollow(dirFd, base, O_WRONLY, 0, name).error());
    if (!S_ISREG(old->st_mode))
      return fail(Error::system("open", name, S_ISDIR(old->st_mode) ? EISDIR : EINVAL));
    // Never wider than the file it replaces, nor than this writer's own files.
    mode &= old->st_mode & 07777;
    // Never replace an earlier backup: two rotations within one millisecond
    // take the next free millisecond.
    auto when = time_.systemNow();
    int err = EEXIST;
    for (int attempt = 0; attempt < 1000 && err == EEXIST; ++attempt) {
      err = renameNoReplace(dirFd, base, baseName(rotatedBackupName(name, when)));
      when += std::chrono::milliseconds(1);
    }
    if (err != 0)
      return fail(Error::system("rename", name, err));
  }
  // Made anew, exclusively: whatever appeared at the name since the move (a
  // link planted in a directory others may write) is an error, never followed.
  auto fd = openNoFollow(dirFd, base, O_CREAT | O_EXCL | O_WRONLY | O_APPEND, mode, name);
  if (!fd)
    return fail(fd.error());
  fd_ = *fd;
  size_ = 0;
  rotatable_ = true;
  return {};
}

Status RotatingWriter::rotate() {
  closeFile();
  auto dir = openDirectory(splitName(settings_.filename).dir);
  if (!dir)
    return fail(dir.error());
  const ScopedFd dirFd(*dir);
  struct stat st;
  const bool present =
      ::fstatat(dirFd.get(), baseName(settings_.filename).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!present && errno != ENOENT)
    return fail(Error::system("stat", settings_.filename, errno));
  if (auto done = moveAsideAndCreate(dirFd.get(), present ? &st : nullptr); !done)
    return done;
  pruner_.schedule();
  return {};
}

void RotatingWriter::closeFile() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

void RotatingWriter::waitForPruning() {
  pruner_.waitIdle();
}

void RotatingWriter::prune() {
  const int64_t maxBackups = settings_.maxBackups;
  const int64_t maxAgeDays = settings_.maxAgeDays;
  if (maxBackups <= 0 && maxAgeDays <= 0)
    return;
  const NameParts parts = splitName(settings_.filename);

  struct Backup {
    int64_t ms;
    std::string key;
    std::string name;
  };
  std::vector<Backup> backups;
  auto dirFd = openDirectory(parts.dir);
  if (!dirFd)
    return;
  DIR* dir = ::fdopendir(*dirFd);
  if (dir == nullptr) {
    ::close(*dirFd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    auto backup = backupName(name, parts);
    if (!backup)
      continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
      continue;
    backups.push_back({backup->ms, std::move(backup->key), std::string(name)});
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.ms != b.ms ? a.ms > b.ms : a.name > b.name;
  });

  std::vector<std::string> doomed;
  if (maxBackups > 0 && static_cast<uint64_t>(maxBackups) < backups.size()) {
    // A backup and its compressed form count as one.
    std::unordered_set<std::string> kept;
    std::vector<Backup> remaining;
    for (auto& b : backups) {
      kept.insert(b.key);
      if (static_cast<int64_t>(kept.size()) > maxBackups)
        doomed.push_back(std::move(b.name));
      else
        remaining.push_back(std::move(b));
    }
    backups = std::move(remaining);
  }
  if (maxAgeDays > 0 && maxAgeDays <= kLongestAgeDays) {
    const auto now = std::chrono::floor<std::chrono::milliseconds>(time_.systemNow());
    const int64_t cutoff = now.time_since_epoch().count() - maxAgeDays * 86'400'000;
    for (auto& b : backups) {
      if (b.ms < cutoff)
        doomed.push_back(std::move(b.name));
    }
  }
  for (const auto& name : doomed)
    (void)::unlinkat(::dirfd(dir), name.c_str(), 0);  // a failed delete is retried next time
  ::closedir(dir);
}

}  // namespace platform
