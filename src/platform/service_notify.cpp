#include "platform/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"

namespace platform {

ServiceNotifier ServiceNotifier::fromEnvironment() {
  ServiceNotifier notifier;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || (socket[0] != '/' && socket[0] != '@'))
    return notifier;
  notifier.socketPath_ = socket;
  // The watchdog is meant for the manager's main process only: a variable
  // inherited by another process names someone else.
  const char* usec = std::getenv("WATCHDOG_USEC");
  const char* pid = std::getenv("WATCHDOG_PID");
  const Result<int64_t> interval = parseInt64(usec != nullptr ? usec : "");
  const bool forThisProcess =
      pid == nullptr || parseInt64(pid).value_or(0) == static_cast<int64_t>(::getpid());
  // Pinged at half the interval. A value beyond any real watchdog (a day)
  // is taken as a day: larger ones overflowed the wait into a busy loop.
  constexpr int64_t kLongest = int64_t{24} * 3600 * 1000000;
  if (interval && *interval > 0 && forThisProcess)
    notifier.watchdogInterval_ = std::chrono::microseconds(std::min(*interval, kLongest) / 2);
  return notifier;
}

Status ServiceNotifier::notify(std::string_view state) const {
  if (!enabled())
    return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath_.size() >= sizeof address.sun_path)
    return fail(fmt::format("NOTIFY_SOCKET {} is too long", quote(socketPath_)));
  std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
  if (address.sun_path[0] == '@')
    address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath_.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return fail(Error::system("socket", socketPath_, errno));
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  const int err = errno;
  ::close(fd);
  if (sent < 0)
    return fail(Error::system("sendto", socketPath_, err));
  return {};
}

}  // namespace platform
