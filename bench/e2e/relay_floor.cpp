// The floor of the relay benchmark: sends ready-made lines to a TCP receiver
// with one send() each and, unless the copy path is "-", writes each to a file
// with one write(). Prints the process's CPU time and the wall time.
//   relay_floor LINES_FILE PORT COPY_PATH
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: relay_floor LINES_FILE PORT COPY_PATH\n");
    return 2;
  }
  std::vector<std::string> lines;
  {
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line + "\n");
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("relay_floor: connect");
    return 1;
  }
  const bool copy = std::string(argv[3]) != "-";
  const int out = copy ? ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644) : -1;

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& line : lines) {
    for (size_t sent = 0; sent < line.size();) {
      const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        std::perror("relay_floor: send");
        return 1;
      }
      sent += static_cast<size_t>(n);
    }
    if (copy && ::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::perror("relay_floor: write");
      return 1;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) -
                     seconds(before.ru_utime) - seconds(before.ru_stime);
  std::printf("%zu lines in %.3f s, cpu %.3f s\n", lines.size(), took.count(), cpu);
  ::close(fd);
  return 0;
}
