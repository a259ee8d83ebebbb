/*
 * Finds this process's sockets by listing /proc/self/fd and asking getsockname for each
 * descriptor's local port. findConnectionSocket uses that scan to pick out one accepted connection
 * by its peer address and port. shutdownSocketsOnPort uses it to shut down every socket on the
 * port. waitFor blocks in poll on a stop descriptor and, optionally, one connection socket.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

namespace aurexsim {

namespace {

// Gives the port in host byte order. Any family other than IPv4 or IPv6 gives -1, which matches no
// real port.
int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// Other families leave the zeroed buffer untouched, so the result is an empty string.
std::string hostOf(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  else if (address.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
              sizeof text);
  return text;
}

// Calls fn for every open socket of this process whose local port matches.
void forEachSocketOnPort(int localPort, const std::function<bool(int fd)>& fn) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    return;
  // The directory's own descriptor shows up in the listing while it is open, so it is skipped.
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Rejects "." and "..", and any name that is not wholly digits.
    if (end == entry->d_name || *end != '\0' || fd == own)
      continue;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // Descriptors that are not sockets fail here and are skipped.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0)
      continue;
    // When fn returns false, the scan stops.
    if (portOf(local) == localPort && !fn(static_cast<int>(fd)))
      break;
  }
  closedir(dir);
}

}  // namespace

int findConnectionSocket(int localPort, const std::string& remoteAddr, int remotePort) {
  int found = -1;
  forEachSocketOnPort(localPort, [&](int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // A listener has no peer, so getpeername fails and the scan goes on.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
      return true;
    if (portOf(peer) == remotePort && hostOf(peer) == remoteAddr) {
      found = fd;
      return false;
    }
    return true;
  });
  return found;
}

void shutdownSocketsOnPort(int localPort) {
  forEachSocketOnPort(localPort, [](int fd) {
    ::shutdown(fd, SHUT_RDWR);
    return true;
  });
}

Wake waitFor(int stopFd, int socket,
             std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace std::chrono;
  // POLLRDHUP reports the peer closing its side; POLLHUP and POLLERR are reported even
  // unrequested.
  pollfd fds[2] = {{stopFd, POLLIN, 0}, {socket, POLLRDHUP, 0}};
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      // With 1.2 ms left, the timeout is 2 ms. The 24-hour cap keeps the value within int, and a
      // longer wait just loops.
      const auto left = *deadline - steady_clock::now();
      if (left <= steady_clock::duration::zero())
        return Wake::Deadline;
      // Rounded up, so that the wait never ends just before the deadline.
      timeoutMs =
          static_cast<int>(std::min<int64_t>(ceil<milliseconds>(left).count(), 24 * 3600 * 1000));
    }
    // When socket is -1, only the stop descriptor is polled. A timeout returns 0 and loops back to
    // the deadline check.
    const int ready = poll(fds, socket >= 0 ? 2 : 1, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      // Any poll error other than EINTR is treated as a stop.
      return Wake::Stop;
    }
    if (fds[0].revents != 0)
      return Wake::Stop;
    if (socket >= 0 && (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
      return Wake::HangUp;
  }
}

}  // namespace aurexsim
