#include "platform/file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

Result<std::shared_ptr<FileWriter>> FileWriter::open(const std::string& path, int flags, int mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return fail(Error::system("open", path, errno));
  return std::shared_ptr<FileWriter>(new FileWriter(path, fd));
}

FileWriter::~FileWriter() { (void)close(); }

Status FileWriter::write(std::string_view data) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return fail(Error::system("write", path_, EBADF));
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::system("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status FileWriter::close() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return {};
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return fail(Error::system("close", path_, errno));
  return {};
}

}  // namespace platform
