/*
 * Opens files without following a symbolic link at their last element, telling a refused link
 * apart from other failures by looking at the name itself. The path form opens the parent
 * directory first and the name relative to it. A separate check reports a found file whose owner
 * or permission bits differ from this process's own.
 */
#include "platform/file_open.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/path.h"

namespace platform {
namespace {

Error linkError(const std::string& shown) {
  return Error(fmt::format("open {}: is a symbolic link, which is never followed", shown));
}

// "quorlane (uid 998)", or the number alone for a user without a name.
std::string userText(uid_t uid) {
  // getpwuid_r writes the entry's strings into this buffer; a lookup that does not fit, or finds
  // no entry, falls back to the number alone.
  std::vector<char> buf(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return fmt::format("{} (uid {})", found->pw_name, uid);
  return fmt::format("uid {}", uid);
}

}  // namespace

Result<int> openNoFollow(int dirFd, const std::string& name, int flags, unsigned mode,
                         const std::string& shown) {
  const int fd = ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0)
    return fd;
  const int err = errno;
  // O_NOFOLLOW refuses a link with ELOOP, or ENOTDIR with O_DIRECTORY; both
  // have other causes too, so the name itself is looked at.
  struct stat st;
  if ((err == ELOOP || err == ENOTDIR) &&
      ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return fail(linkError(shown));
  return fail(Error::system("open", shown, err));
}

Result<int> openDirectory(const std::string& dir) {
  const std::string path = dir.empty() ? "." : dir;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return fail(Error::system("open", path, errno));
  return fd;
}

Result<int> openNoFollow(const std::string& path, int flags, unsigned mode) {
  auto dir = openDirectory(dirName(path));
  // A missing directory is told of as the file's.
  if (!dir)
    return fail(Error::system("open", path, dir.error().errnum()));
  // The directory descriptor is closed when this returns; the opened file's descriptor goes to the
  // caller.
  const ScopedFd dirFd(*dir);
  return openNoFollow(dirFd.get(), baseName(path), flags, mode, path);
}

std::string foundFileWarning(const std::string& path, unsigned mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
    return {};
  const uid_t self = ::geteuid();
  const unsigned bits = st.st_mode & 07777;
  // Only bits beyond `mode` warn: a 0644 file checked against 0640 leaves 0004 over and warns,
  // while a narrower 0600 file passes.
  if (st.st_uid == self && (bits & ~mode) == 0)
    return {};
  return fmt::format(
      "WARN[files]: {} has mode {:04o} and owner {}, not as this process makes its files (mode "
      "{:04o}, owner {}); it is used as it is: check who else can read or replace it",
      path, bits, userText(st.st_uid), mode, userText(self));
}

}  // namespace platform
