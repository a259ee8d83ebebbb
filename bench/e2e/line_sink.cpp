// A TCP receiver for the relay benchmark: accepts any number of connections on
// a loopback port, counts line feeds, and exits once it has seen the number of
// lines asked for, printing the seconds from the first byte to the last line.
// With --relp it is a RELP server that costs as little: it counts syslog
// frames instead and acknowledges each at once, the answers to one read in
// one write.
//   line_sink [--relp] PORT_FILE LINES
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "transport/relp_frame.h"

namespace {

// Answers the whole frames read so far; returns the syslog frames among them,
// or -1 when the stream is no RELP.
long long answerRelp(transport::RelpResponseReader& reader, std::string_view bytes, int fd) {
  if (!reader.feed(bytes))
    return -1;
  long long messages = 0;
  std::string out;
  while (auto frame = reader.next()) {
    if (frame->command == "syslog") {
      ++messages;
      transport::appendFrame(out, frame->txnr, "rsp", "200 OK");
    } else if (frame->command == "open") {
      transport::appendFrame(out, frame->txnr, "rsp", "200 OK\nrelp_version=0\ncommands=syslog");
    } else if (frame->command == "close") {
      transport::appendFrame(out, frame->txnr, "rsp", "");
      transport::appendFrame(out, 0, "serverclose", "");
    }
  }
  for (size_t sent = 0; sent < out.size();) {
    const ssize_t n = ::write(fd, out.data() + sent, out.size() - sent);
    if (n <= 0)
      return -1;
    sent += static_cast<size_t>(n);
  }
  return messages;
}

}  // namespace

int main(int argc, char** argv) {
  const bool relp = argc == 4 && std::string_view(argv[1]) == "--relp";
  if (relp)
    ++argv;
  else if (argc != 3) {
    std::fprintf(stderr, "usage: line_sink [--relp] PORT_FILE LINES\n");
    return 2;
  }
  const long long wanted = std::atoll(argv[2]);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("line_sink: listen");
    return 1;
  }
  {
    // Written whole under another name, so a reader never sees half a number.
    const std::string tmp = std::string(argv[1]) + ".tmp";
    std::ofstream(tmp) << ntohs(addr.sin_port) << "\n";
    std::rename(tmp.c_str(), argv[1]);
  }

  std::vector<pollfd> fds{{listener, POLLIN, 0}};
  std::map<int, transport::RelpResponseReader> readers;  // by connection, with --relp
  std::vector<char> buffer(1 << 16);
  long long lines = 0;
  std::chrono::steady_clock::time_point first;
  bool started = false;
  while (lines < wanted) {
    if (::poll(fds.data(), fds.size(), -1) < 0)
      continue;
    if (fds[0].revents & POLLIN) {
      if (const int fd = ::accept(listener, nullptr, nullptr); fd >= 0) {
        fds.push_back({fd, POLLIN, 0});
        readers.erase(fd);
        readers.try_emplace(fd, size_t{1} << 20);
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0)
        continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll skips it
        continue;
      }
      if (!started) {
        first = std::chrono::steady_clock::now();
        started = true;
      }
      if (!relp) {
        lines += std::count(buffer.data(), buffer.data() + n, '\n');
        continue;
      }
      const long long messages =
          answerRelp(readers.at(fds[i].fd), std::string_view(buffer.data(), static_cast<size_t>(n)),
                     fds[i].fd);
      if (messages < 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      lines += messages;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - first;
  std::printf("%lld lines in %.3f s\n", lines, took.count());
  return 0;
}
