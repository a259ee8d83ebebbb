#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/file_open.h"
#include "platform/logger.h"
#include "platform/time_source.h"
#include "platform/work_pool.h"

namespace platform {

struct RotatingWriterSettings {
  std::string filename;           // full path of the file written
  int64_t maxSizeMb = 0;          // megabytes of 1,048,576 bytes; 0 or less: 100
  int64_t maxBackups = 0;         // backups kept by number; 0 or less: no limit
  int64_t maxAgeDays = 0;         // days a backup survives; 0 or less: no limit
  unsigned fileMode = kFileMode;  // permission bits of a new file (before the umask)
};

// A file that is moved aside to a time-stamped backup before a write would take
// it past its size limit. The file is opened at the first write; each write goes
// to the file whole, and concurrent writes are serialised. Old backups are pruned
// by number and age on the shared work pool, after each rotation and once when
// the file is first opened. An empty file name refuses every write.
// Every step goes through a descriptor of the file's directory, never through
// a symbolic link: a link at the name is an error; the move to the backup and
// the exclusive creation of the new file (mode fileMode, never wider than the
// file it replaces, owned by this process) act in the one directory, so
// nothing planted at the name between the two is followed.
class RotatingWriter : public Writer {
 public:
  explicit RotatingWriter(RotatingWriterSettings settings, TimeSource& time = realTimeSource(),
                          Executor& executor = sharedWorkPool());
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Data longer than the whole size limit is written whole, to a file of its
  // own. A failed write to a regular file takes back what it had written.
  Status write(std::string_view data) override;

  const RotatingWriterSettings& settings() const { return settings_; }
  // The size limit in bytes after defaults.
  int64_t maxBytes() const { return maxBytes_; }
  // Blocks until no pruning is requested or running.
  void waitForPruning();

 private:
  Status openExistingOrNew(size_t writeLen);
  // Moves the file `old` describes (none: there is none) to its backup name and
  // makes the new one, both relative to the directory dirFd.
  Status moveAsideAndCreate(int dirFd, const struct stat* old);
  Status rotate();
  void closeFile();
  void prune();

  const RotatingWriterSettings settings_;
  TimeSource& time_;
  const int64_t maxBytes_;

  std::mutex writeMutex_;
  int fd_ = -1;
  int64_t size_ = 0;
  bool rotatable_ = true;  // false for a device or pipe

  // Last member: cancelled and waited for before the state it uses goes away.
  // A request while a pass runs gives one more, which sees the newest backup.
  SerialTask pruner_;
};

// The backup name of a file rotated at time t: the base name without its
// extension, "-", the UTC time as 2024-03-05T07-08-09.123, then the extension.
std::string rotatedBackupName(std::string_view filename, SystemTime t);

// Creates dir and its missing parents with the given permission bits (before
// the umask); an existing directory is no error. Errors read "mkdir PATH: reason".
Status createDirectories(const std::string& dir, unsigned mode);

}  // namespace platform
