#include "platform/inotify_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

Result<std::unique_ptr<InotifyWatcher>> InotifyWatcher::create() {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0)
    return fail(Error::system("inotify_init1", "", errno));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::system("eventfd", "", err));
  }
  return std::unique_ptr<InotifyWatcher>(new InotifyWatcher(fd, wake));
}

InotifyWatcher::~InotifyWatcher() {
  (void)close();
  if (wakeFd_ >= 0)
    ::close(wakeFd_);
}

Status InotifyWatcher::add(const std::string& path, uint32_t mask) {
  const int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
  if (wd < 0)
    return fail(Error::system("inotify_add_watch", path, errno));
  watches_.emplace_back(wd, path);
  return {};
}

InotifyWatcher::Next InotifyWatcher::next(std::stop_token stop) {
  // Triggering the stop token makes the wake descriptor readable.
  std::stop_callback wake(stop, [this] {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  });
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    if (stop.stop_requested())
      return Stopped{};
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return Error::system("poll", "inotify", errno);
    }
    if (fds[1].revents != 0 || stop.stop_requested())
      return Stopped{};
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR)
        continue;
      return Error::system("read", "inotify", errno);
    }
    if (static_cast<size_t>(n) < sizeof(inotify_event)) {
      return Error::withStack("inotify: short read in readEvents()");
    }
    std::vector<WatchEvent> events;
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* raw = reinterpret_cast<const inotify_event*>(buf + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
      if ((raw->mask & IN_IGNORED) != 0)
        continue;
      std::string path;
      for (const auto& [wd, watched] : watches_) {
        if (wd == raw->wd)
          path = watched;
      }
      if (raw->len > 0)
        path += "/" + std::string(raw->name, ::strnlen(raw->name, raw->len));
      const bool goneByNature =
          (raw->mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF)) != 0;
      struct stat st {};
      if (!goneByNature && ::lstat(path.c_str(), &st) != 0)
        continue;
      events.push_back({std::move(path), raw->mask});
    }
    if (!events.empty())
      return events;
  }
}

Status InotifyWatcher::close() {
  if (fd_ < 0)
    return {};
  for (const auto& [wd, path] : watches_)
    ::inotify_rm_watch(fd_, wd);
  watches_.clear();
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0)
    return fail(Error::system("close", "inotify", errno));
  return {};
}

}  // namespace platform
