#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace platform {

// One file-system change as the watcher reports it.
struct WatchEvent {
  std::string path;  // the watched path as added, "/" and the name; the path alone for itself
  uint32_t mask = 0;
};

// A thin layer over Linux inotify. next() blocks until events arrive, the
// facility fails, or the stop token is triggered.
class InotifyWatcher {
 public:
  static Result<std::unique_ptr<InotifyWatcher>> create();
  ~InotifyWatcher();

  Status add(const std::string& path, uint32_t mask);

  struct Stopped {};
  using Next = std::variant<std::vector<WatchEvent>, Error, Stopped>;
  // Events of one read, already filtered: IN_IGNORED events, and events other
  // than deletions and renames away whose path no longer exists, are dropped.
  Next next(std::stop_token stop);

  Status close();

 private:
  InotifyWatcher(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
  int fd_;
  int wakeFd_;
  std::vector<std::pair<int, std::string>> watches_;
};

}  // namespace platform
