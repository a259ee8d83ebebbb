#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

inline sockaddr_in loopbackAddress(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// A loopback socket bound to the port (0: any free one), SO_REUSEADDR set.
inline int boundLoopbackSocket(int type, int port = 0) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in sa = loopbackAddress(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP connection to the loopback port, or -1.
inline int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in sa = loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int localPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A loopback TCP receiver: accepts connections and collects what they send.
// It can drop its clients (a restarting server) and, destroyed, stops
// listening altogether.
class TcpReceiver {
 public:
  explicit TcpReceiver(int port = 0) {
    listenFd_ = boundLoopbackSocket(SOCK_STREAM, port);
    ::listen(listenFd_, 16);
    port_ = localPort(listenFd_);
    (void)!::pipe2(controlPipe_, O_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~TcpReceiver() {
    (void)!::write(controlPipe_[1], "x", 1);
    thread_.join();
    for (auto& [fd, unused] : clients_)
      ::close(fd);
    ::close(listenFd_);
    ::close(controlPipe_[0]);
    ::close(controlPipe_[1]);
  }
  TcpReceiver(const TcpReceiver&) = delete;
  TcpReceiver& operator=(const TcpReceiver&) = delete;

  int port() const { return port_; }

  // Closes every accepted connection, as a restarting server would.
  void dropClients() {
    std::unique_lock lock(mutex_);
    dropPending_ = true;
    (void)!::write(controlPipe_[1], "d", 1);
    changed_.wait(lock, [&] { return !dropPending_; });
  }

  // Stops or resumes reading, as a server that stalls: while paused, data waits
  // in the sockets and, once they are full, in the sender's.
  void pauseReading() { setPaused(true); }
  void resumeReading() { setPaused(false); }

  // Everything received, over all connections.
  std::string received() {
    std::lock_guard lock(mutex_);
    return all_;
  }
  int accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  bool waitForLines(size_t lines, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return static_cast<size_t>(std::count(all_.begin(), all_.end(), '\n')) >= lines;
    });
  }

 private:
  void run() {
    for (;;) {
      std::vector<pollfd> fds{{controlPipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
      for (auto& [fd, unused] : clients_)
        fds.push_back({fd, static_cast<short>(paused() ? 0 : POLLIN), 0});
      ::poll(fds.data(), fds.size(), -1);
      if (fds[0].revents != 0) {
        char c = 0;
        (void)!::read(controlPipe_[0], &c, 1);
        if (c == 'x')
          return;
        if (c == 'p')
          continue;  // paused or resumed: poll again with the new events
        std::lock_guard lock(mutex_);
        for (auto& [fd, unused] : clients_)
          ::close(fd);
        clients_.clear();
        dropPending_ = false;
        changed_.notify_all();
        continue;
      }
      if (fds[1].revents != 0) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex_);
        if (fd >= 0) {
          clients_[fd];
          ++accepted_;
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0)
          continue;
        char buf[65536];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        std::lock_guard lock(mutex_);
        if (n <= 0) {
          ::close(fds[i].fd);
          clients_.erase(fds[i].fd);
          continue;
        }
        all_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
      }
    }
  }

  void setPaused(bool paused) {
    {
      std::lock_guard lock(mutex_);
      paused_ = paused;
    }
    (void)!::write(controlPipe_[1], "p", 1);
  }
  bool paused() {
    std::lock_guard lock(mutex_);
    return paused_;
  }

  int listenFd_ = -1;
  int port_ = 0;
  int controlPipe_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, bool> clients_;
  std::string all_;
  int accepted_ = 0;
  bool dropPending_ = false;
  bool paused_ = false;
};

}  // namespace testsupport
