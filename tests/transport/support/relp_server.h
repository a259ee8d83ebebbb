#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "syslog/support/tcp_receiver.h"
#include "transport/relp_frame.h"

namespace testsupport {

// A loopback RELP server with faults to order: it answers the open, takes
// syslog frames and acknowledges them, one connection at a time.
class RelpServer {
 public:
  struct Behaviour {
    // The answer to an open.
    std::string openAnswer = "200 OK\nrelp_version=0\nrelp_software=test\ncommands=syslog";
    // For the n-th connection (from 0): right after acknowledging this many
    // syslog frames it drops the connection, the frames after them unanswered.
    std::vector<size_t> dropAfter;
    bool serverCloseFirst = false;  // a dropping server says serverclose first
    std::string refuse;             // a message answered with "500 refused"
    bool silent = false;            // acknowledges nothing
    // Holds the acknowledgements back until this many are due or the client
    // has sent nothing for a while: shows how many frames it keeps in flight.
    size_t holdUntil = 0;
    // Stops listening once its first connection ends: a receiver that died.
    bool acceptOnce = false;
  };

  explicit RelpServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listenFd_ = boundLoopbackSocket(SOCK_STREAM);
    ::listen(listenFd_, 16);
    port_ = localPort(listenFd_);
    (void)!::pipe2(stopPipe_, O_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~RelpServer() {
    (void)!::write(stopPipe_[1], "x", 1);
    thread_.join();
    if (listenFd_ >= 0)
      ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
  }
  RelpServer(const RelpServer&) = delete;
  RelpServer& operator=(const RelpServer&) = delete;

  int port() const { return port_; }

  // Every syslog message received, over all connections, in order.
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The commands other than syslog, in order ("open", "close").
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  // The most syslog frames that were received and not yet answered at once.
  size_t mostUnanswered() {
    std::lock_guard lock(mutex_);
    return mostUnanswered_;
  }
  size_t connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  bool waitForMessages(size_t n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
  }

 private:
  // Whether the stop pipe or the fd is ready first; false: stop.
  bool waitFor(int fd, int timeoutMs, bool& ready) {
    pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    ::poll(fds, 2, timeoutMs);
    ready = fds[1].revents != 0;
    return fds[0].revents == 0;
  }

  void run() {
    for (size_t index = 0;; ++index) {
      bool ready = false;
      if (!waitFor(listenFd_, -1, ready))
        return;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      const size_t dropAfter = index < behaviour_.dropAfter.size()
                                   ? behaviour_.dropAfter[index]
                                   : std::numeric_limits<size_t>::max();
      const bool more = serve(fd, dropAfter);
      // A receiver that died stops listening before its connection ends: a
      // redial that the break prompts finds no listener, rather than one that
      // accepts it and then goes away.
      if (behaviour_.acceptOnce)
        ::close(std::exchange(listenFd_, -1));
      ::close(fd);
      if (!more || behaviour_.acceptOnce)
        return;
    }
  }

  static void answer(std::string& out, uint64_t txnr, std::string_view data) {
    transport::appendFrame(out, txnr, "rsp", data);
  }

  // One connection, until it ends; false: the server stops.
  bool serve(int fd, size_t dropAfter) {
    transport::RelpResponseReader reader(1 << 20);
    // Answers not yet sent, in order: the transaction and whether it is refused.
    std::vector<std::pair<uint64_t, bool>> due;
    size_t acknowledged = 0;
    for (;;) {
      bool ready = false;
      if (!waitFor(fd, behaviour_.holdUntil > 0 ? 50 : -1, ready))
        return false;
      std::string out;
      if (ready) {
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0 || !reader.feed(std::string_view(buffer, static_cast<size_t>(n))))
          return true;
      }
      bool closing = false;
      while (auto frame = reader.next()) {
        std::lock_guard lock(mutex_);
        if (frame->command != "syslog") {
          commands_.push_back(frame->command);
          answer(out, frame->txnr, frame->command == "open" ? behaviour_.openAnswer : "200 OK");
          closing = frame->command == "close";
          continue;
        }
        messages_.push_back(frame->data);
        changed_.notify_all();
        if (behaviour_.silent)
          continue;
        due.emplace_back(frame->txnr, frame->data == behaviour_.refuse);
        mostUnanswered_ = std::max(mostUnanswered_, due.size());
      }
      // Held acknowledgements go once enough are due, or once the client waits.
      if (due.size() >= behaviour_.holdUntil || !ready) {
        for (const auto& [txnr, refused] : due) {
          if (refused) {
            answer(out, txnr, "500 refused");
            continue;
          }
          answer(out, txnr, "200 OK");
          if (++acknowledged == dropAfter) {
            if (behaviour_.serverCloseFirst)
              transport::appendFrame(out, 0, "serverclose", "");
            (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            return true;
          }
        }
        due.clear();
      }
      (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (closing)
        return true;
    }
  }

  const Behaviour behaviour_;
  int listenFd_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  std::vector<std::string> commands_;
  size_t mostUnanswered_ = 0;
  size_t connections_ = 0;
};

}  // namespace testsupport
