#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/error.h"

namespace platform {

// Permission bits (before the umask) of the files this process makes: its logs,
// output files, offsets and PID file. Files that keep events whole are its
// owner's alone.
inline constexpr unsigned kFileMode = 0640;
inline constexpr unsigned kPrivateFileMode = 0600;

// open(2) of `name` relative to the directory `dirFd` (AT_FDCWD: as the path
// stands), never through a symbolic link at its last element: O_NOFOLLOW and
// O_CLOEXEC are always added, so a link planted there, dangling or not, is
// neither written through nor has its target made. Errors name `shown`; a link
// reads "open PATH: is a symbolic link, which is never followed".
Result<int> openNoFollow(int dirFd, const std::string& name, int flags, unsigned mode,
                         const std::string& shown);

// The directory `dir` ("" for the working directory) opened as the base of
// openat/renameat/unlinkat, so that every step on a file in it acts in one
// and the same directory. Links on the way to it are followed: where the
// logs live is the operator's choice, made in directories only they control.
Result<int> openDirectory(const std::string& dir);

// The file at `path` opened through its directory as above, never through a
// link at the file itself.
Result<int> openNoFollow(const std::string& path, int flags, unsigned mode);

// Closes a descriptor when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A WARN line for a file that this process finds rather than makes: owned by
// another user than its effective one, or open to more than `mode` gives.
// Empty for a file as this process would have made it, a missing one, and a
// link (never opened, so its own error says more).
std::string foundFileWarning(const std::string& path, unsigned mode);

}  // namespace platform
