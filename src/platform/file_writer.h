#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/logger.h"

namespace platform {

// An open file that takes whole writes from several threads; each write() is
// one system call sequence under a lock, so two writers' data never interleave.
// A write is all or nothing: what went in of a failed write is taken back, so
// the file never ends in part of a record.
class FileWriter : public Writer {
 public:
  // Opens with open(2) flags and permission bits (before the umask), never
  // through a symbolic link at the path (see openNoFollow).
  static Result<std::shared_ptr<FileWriter>> open(const std::string& path, int flags, int mode);
  ~FileWriter() override;

  Status write(std::string_view data) override;
  // Closes the file; later writes fail. Closing twice is harmless.
  Status close();
  const std::string& name() const { return path_; }

 private:
  FileWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  // Cuts the last `written` bytes off the file; with the lock held.
  void takeBack(size_t written);
  std::string path_;
  std::mutex mutex_;
  int fd_;
};

}  // namespace platform
