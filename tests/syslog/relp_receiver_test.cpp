// The RELP receiver that the delivery tests and benchmarks lean on: what
// rsyslog acknowledged over RELP is in its file, and survives a kill and a
// restart on the same ports.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "syslog/support/rsyslog.h"
#include "syslog/support/tcp_receiver.h"

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

using testsupport::connectLoopback;
using testsupport::Rsyslog;
using Transport = Rsyslog::Transport;

std::string relpFrame(int txnr, const std::string& command, const std::string& data) {
  return std::to_string(txnr) + " " + command + " " + std::to_string(data.size()) +
         (data.empty() ? "" : " " + data) + "\n";
}

// One whole RELP session for one message: open, syslog, close. Returns all
// that the server answered up to its end of the connection.
std::string relpSession(int port, const std::string& message) {
  const int fd = connectLoopback(port);
  if (fd < 0)
    return "cannot connect";
  const timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string session = relpFrame(1, "open", "relp_version=0\ncommands=syslog") +
                              relpFrame(2, "syslog", message) + relpFrame(3, "close", "");
  std::string answer;
  if (::send(fd, session.data(), session.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(session.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST(RelpReceiver, KeepsWhatItAcknowledgedAcrossAKillAndListensAgainAfterARestart) {
  auto started = Rsyslog::start({.relp = true});
  ASSERT_TRUE(started) << started.error().text();
  Rsyslog& server = **started;

  const std::string before = "<13>1 - host app - - - acknowledged before the kill";
  const std::string answer = relpSession(server.port(Transport::relp), before + "\n");
  EXPECT_THAT(answer, HasSubstr("2 rsp 6 200 OK\n")) << server.diagnostics();
  EXPECT_THAT(answer, EndsWith("3 rsp 0\n0 serverclose 0\n"));
  // Acknowledged means written: no waiting for the file.
  EXPECT_THAT(server.raw(Transport::relp), ElementsAre(before));

  const std::vector<std::pair<Transport, int>> ports = {
      {Transport::tcp, server.port(Transport::tcp)},
      {Transport::tls, server.port(Transport::tls)},
      {Transport::relp, server.port(Transport::relp)},
      {Transport::relpTls, server.port(Transport::relpTls)}};
  server.kill();
  EXPECT_THAT(server.raw(Transport::relp), ElementsAre(before));
  ASSERT_TRUE(server.restart()) << server.diagnostics();
  for (const auto& [transport, port] : ports) {
    EXPECT_EQ(server.port(transport), port);
    const int fd = connectLoopback(port);
    EXPECT_GE(fd, 0) << "nothing listens on " << port << " after the restart";
    if (fd >= 0)
      ::close(fd);
  }

  // rsyslog drops one trailing line feed: the message reads the same without it.
  const std::string after = "<13>1 - host app - - - acknowledged after the restart";
  EXPECT_THAT(relpSession(server.port(Transport::relp), after), HasSubstr("2 rsp 6 200 OK\n"));
  EXPECT_THAT(server.raw(Transport::relp), ElementsAre(before, after));
}

}  // namespace
