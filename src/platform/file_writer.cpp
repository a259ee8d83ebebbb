#include "platform/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_open.h"

namespace platform {

Result<std::shared_ptr<FileWriter>> FileWriter::open(const std::string& path, int flags, int mode) {
  auto fd = openNoFollow(path, flags, static_cast<unsigned>(mode));
  if (!fd)
    return fail(fd.error());
  return std::shared_ptr<FileWriter>(new FileWriter(path, *fd));
}

FileWriter::~FileWriter() {
  (void)close();
}

Status FileWriter::write(std::string_view data) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0)
    return fail(Error::system("write", path_, EBADF));
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      const int err = errno;
      takeBack(written);
      return fail(Error::system("write", path_, err));
    }
    written += static_cast<size_t>(n);
  }
  return {};
}

void FileWriter::takeBack(size_t written) {
  // The file is opened for appending and written by this writer alone, so
  // what went in of the failed write is its last `written` bytes. A device or
  // pipe cannot take anything back.
  struct stat st;
  if (written == 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(written))
    return;
  if (::ftruncate(fd_, st.st_size - static_cast<off_t>(written)) != 0) {
    // Nothing more can be done: the caller learns of the failed write.
  }
}

Status FileWriter::close() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0)
    return {};
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0)
    return fail(Error::system("close", path_, errno));
  return {};
}

}  // namespace platform
