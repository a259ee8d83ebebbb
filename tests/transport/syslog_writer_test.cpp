#include "transport/syslog_writer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/logger.h"
#include "syslog/support/tcp_receiver.h"

using namespace std::chrono_literals;

namespace transport {
namespace {

using testsupport::TcpReceiver;

int boundSocket(int type) {
  return testsupport::boundLoopbackSocket(type);
}
int portOf(int fd) {
  return testsupport::localPort(fd);
}

std::unique_ptr<NetSyslogWriter> dialOrDie(SyslogDialOptions options) {
  auto w = NetSyslogWriter::dial(std::move(options));
  if (!w) {
    ADD_FAILURE() << w.error().text();
    return nullptr;
  }
  return std::move(*w);
}

std::string addressOf(int port) {
  return fmt::format("127.0.0.1:{}", port);
}

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ"))
      old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(SyslogFormat, Rfc3339LocalTimeWithOffset) {
  const auto moment = std::chrono::system_clock::from_time_t(1709798701);  // 2024-03-07 08:05:01Z
  const std::pair<const char*, const char*> cases[] = {
      {"UTC0", "2024-03-07T08:05:01Z"},
      {"CET-1", "2024-03-07T09:05:01+01:00"},
      {"IST-5:30", "2024-03-07T13:35:01+05:30"},
      {"NST3:30", "2024-03-07T04:35:01-03:30"},
  };
  for (const auto& [tz, want] : cases) {
    ScopedTz zone(tz);
    EXPECT_EQ(rfc3339Local(moment), want) << tz;
  }
}

TEST(SyslogFormat, DefaultAndBareMessages) {
  ScopedTz zone("UTC0");
  const std::string msg = defaultSyslogFormat(1, "sensor01", "siemfeed", "LOG:1|x\n");
  const std::regex shape(R"(<1> \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ sensor01 siemfeed\[(\d+)\]: LOG:1\|x
)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(msg, m, shape)) << msg;
  EXPECT_EQ(m[1], std::to_string(::getpid()));
  EXPECT_EQ(bareSyslogFormat(1, "h", "t", "line\n"), "line\n");
}

TEST(NetSyslogWriter, UdpOneDatagramPerMessageWithPriority) {
  const int rx = boundSocket(SOCK_DGRAM);
  auto w = dialOrDie({.network = "udp",
                      .address = addressOf(portOf(rx)),
                      .priority = (16 << 3) | kSyslogAlert,
                      .tag = "feed"});
  ASSERT_TRUE(w);
  auto next = [&] {
    char buf[2048];
    pollfd p{rx, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1)
      return std::string("<nothing>");
    const ssize_t n = ::recv(rx, buf, sizeof buf, 0);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };

  // Facility from the dial, severity from the call.
  const std::pair<Status (NetSyslogWriter::*)(std::string_view), int> severities[] = {
      {&NetSyslogWriter::Emerg, 128},   {&NetSyslogWriter::Alert, 129},
      {&NetSyslogWriter::Crit, 130},    {&NetSyslogWriter::Err, 131},
      {&NetSyslogWriter::Warning, 132}, {&NetSyslogWriter::Notice, 133},
      {&NetSyslogWriter::Info, 134},    {&NetSyslogWriter::Debug, 135},
  };
  for (const auto& [call, pri] : severities) {
    ASSERT_TRUE(((*w).*call)("text"));
    const std::string got = next();
    EXPECT_TRUE(got.starts_with(fmt::format("<{}> ", pri))) << got;
    EXPECT_TRUE(got.ends_with(fmt::format(" feed[{}]: text\n", ::getpid()))) << got;
  }

  w->SetFormatter(bareSyslogFormat);
  ASSERT_TRUE(w->Alert("one"));
  ASSERT_TRUE(w->Alert("two\n"));
  ASSERT_TRUE(w->Alert(""));
  EXPECT_EQ(next(), "one\n");
  EXPECT_EQ(next(), "two\n");
  EXPECT_EQ(next(), "\n");
  w->Close();
  ::close(rx);
}

// The messages of one run arrive whole and in order, over a stream and as one
// datagram each; a run on a closed writer sends nothing and says so.
TEST(NetSyslogWriter, AlertAllSendsEachMessageOfTheRunInOrder) {
  const std::string_view run[] = {"a", "b\n", "c"};
  const int listener = boundSocket(SOCK_STREAM);
  ASSERT_EQ(::listen(listener, 1), 0);
  auto w = dialOrDie({.network = "tcp", .address = addressOf(portOf(listener))});
  ASSERT_TRUE(w);
  w->SetFormatter(bareSyslogFormat);
  const int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  size_t sent = 0;
  ASSERT_TRUE(w->AlertAll(run, sent));
  EXPECT_EQ(sent, 3u);
  std::string got(6, '\0');
  pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_EQ(::recv(peer, got.data(), got.size(), MSG_WAITALL), 6);
  EXPECT_EQ(got, "a\nb\nc\n");
  ASSERT_TRUE(w->Close());
  EXPECT_FALSE(w->AlertAll(run, sent));
  EXPECT_EQ(sent, 0u);
  ::close(peer);
  ::close(listener);

  const int rx = boundSocket(SOCK_DGRAM);
  auto u = dialOrDie({.network = "udp", .address = addressOf(portOf(rx))});
  ASSERT_TRUE(u);
  u->SetFormatter(bareSyslogFormat);
  ASSERT_TRUE(u->AlertAll(run, sent));
  for (const char* want : {"a\n", "b\n", "c\n"}) {
    char buf[64];
    pollfd q{rx, POLLIN, 0};
    ASSERT_EQ(::poll(&q, 1, 10000), 1);
    const ssize_t n = ::recv(rx, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), want);
  }
  ::close(rx);
}

// A run goes in one write; when the connection breaks half way, only the
// records it took whole count as sent, and the rest goes again on a new
// connection starting with a whole record.
TEST(NetSyslogWriter, ARunBrokenHalfWayResendsFromTheFirstRecordNotTakenWhole) {
  constexpr size_t kRecords = 2000;
  constexpr size_t kRecordSize = 4096;  // with its line feed
  std::vector<std::string> texts;
  for (size_t i = 0; i < kRecords; ++i) {
    std::string text = fmt::format("{:05}:", i);
    text.resize(kRecordSize - 1, 'x');
    texts.push_back(std::move(text));
  }
  const std::vector<std::string_view> run(texts.begin(), texts.end());
  const int listener = boundSocket(SOCK_STREAM);
  ASSERT_EQ(::listen(listener, 2), 0);
  auto w = dialOrDie({.network = "tcp", .address = addressOf(portOf(listener))});
  ASSERT_TRUE(w);
  w->SetFormatter(bareSyslogFormat);
  const int first = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(first, 0);
  size_t sent = 0;
  auto result = std::async(std::launch::async, [&] { return w->AlertAll(run, sent); });

  // Read part of the run, cutting a record, then reset the connection.
  std::string head(100 * 1024 + 17, '\0');
  ASSERT_EQ(::recv(first, head.data(), head.size(), MSG_WAITALL), ssize_t(head.size()));
  const linger reset{1, 0};
  ::setsockopt(first, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(first);

  const int second = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(second, 0);
  std::string rest;
  char buf[65536];
  while (!rest.ends_with(texts.back() + "\n")) {
    pollfd p{second, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    const ssize_t n = ::recv(second, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    rest.append(buf, size_t(n));
  }
  ASSERT_TRUE(result.get());
  EXPECT_EQ(sent, kRecords);
  EXPECT_EQ(w->counters().rewrites, 1u);

  // The new connection carries whole records from the first one the broken
  // connection did not take whole, in order, to the end of the run.
  ASSERT_EQ(rest.size() % kRecordSize, 0u);
  const size_t from = kRecords - rest.size() / kRecordSize;
  EXPECT_GE(from, head.size() / kRecordSize) << "a record read whole was counted as not sent";
  for (size_t i = from; i < kRecords; ++i)
    ASSERT_EQ(rest.substr((i - from) * kRecordSize, kRecordSize), texts[i] + "\n") << i;
  ::close(second);
  ::close(listener);
}

TEST(NetSyslogWriter, HostnameAndTagDefaults) {
  TcpReceiver rx;
  auto w = dialOrDie({.network = "tcp", .address = addressOf(rx.port())});
  ASSERT_TRUE(w);
  char name[256] = "";
  ::gethostname(name, sizeof name);
  EXPECT_EQ(w->hostname(), name);
  ASSERT_TRUE(w->Alert("x"));
  ASSERT_TRUE(rx.waitForLines(1));
  const std::string tag = program_invocation_name;
  EXPECT_NE(rx.received().find(fmt::format(" {} {}[{}]: x\n", name, tag, ::getpid())),
            std::string::npos)
      << rx.received();
}

TEST(NetSyslogWriter, ConcurrentWritersNeverInterleave) {
  TcpReceiver rx;
  auto w = dialOrDie({.network = "tcp", .address = addressOf(rx.port())});
  ASSERT_TRUE(w);
  w->SetFormatter(bareSyslogFormat);
  constexpr int kThreads = 4, kLines = 300;
  const std::string filler(700, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        EXPECT_TRUE(w->Alert(fmt::format("{} {} {}", t, i, filler)));
    });
  for (auto& th : threads)
    th.join();
  ASSERT_TRUE(rx.waitForLines(kThreads * kLines));
  std::map<int, int> nextOf;
  std::istringstream in(rx.received());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    char rest[1024] = "";
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %1023s", &t, &i, rest), 3) << line;
    EXPECT_EQ(rest, filler) << line;
    EXPECT_EQ(i, nextOf[t]++) << "lines of one writer out of order";
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// The line after a server restart is not lost: the hang-up is noticed and the
// line goes on a new connection. Once the client stops, a connection that
// broke is not replaced: the write fails as a stop, which the caller does not
// report as an outage.
TEST(NetSyslogWriter, AHungUpConnectionIsRedialledUnlessStopping) {
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "interrupted" : "running");
    TcpReceiver rx;
    auto w = dialOrDie({.network = "tcp", .address = addressOf(rx.port())});
    ASSERT_TRUE(w);
    w->SetFormatter(bareSyslogFormat);
    ASSERT_TRUE(w->Alert("before"));
    ASSERT_TRUE(rx.waitForLines(1));
    rx.dropClients();
    std::this_thread::sleep_for(100ms);  // let the hang-up reach our end of the socket

    if (interrupted)
      w->Interrupt();
    auto after = w->Alert("after");
    if (interrupted) {
      ASSERT_FALSE(after);
      EXPECT_TRUE(after.error().isStopped()) << after.error().text();
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(rx.accepted(), 1);
      EXPECT_EQ(w->counters().redials, 0u);
    } else {
      ASSERT_TRUE(after);
      ASSERT_TRUE(rx.waitForLines(2));
      EXPECT_EQ(rx.received(), "before\nafter\n");
      EXPECT_EQ(rx.accepted(), 2);
      EXPECT_EQ(w->counters().redials, 1u);
    }
    EXPECT_EQ(w->counters().rewrites, 0u);
  }
}

TEST(NetSyslogWriter, FailedWriteRedialsOnceAndReportsTheDialError) {
  auto rx = std::make_unique<TcpReceiver>();
  const int port = rx->port();
  auto w = dialOrDie({.network = "tcp", .address = addressOf(port)});
  ASSERT_TRUE(w);
  w->SetFormatter(bareSyslogFormat);
  rx.reset();  // nobody listens any more
  std::this_thread::sleep_for(100ms);

  auto failed = w->Alert("lost?");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            fmt::format("dial tcp 127.0.0.1:{}: connect: Connection refused", port));

  // The server returns on the same port: the next message dials and goes through.
  TcpReceiver back(port);
  ASSERT_TRUE(w->Alert("again"));
  ASSERT_TRUE(back.waitForLines(1));
  EXPECT_EQ(back.received(), "again\n");
}

TEST(NetSyslogWriter, DialErrors) {
  const int unused = boundSocket(SOCK_STREAM);  // bound, not listening: refuses
  const int port = portOf(unused);
  const std::pair<SyslogDialOptions, std::string> cases[] = {
      {{.network = "tcp", .address = addressOf(port)},
       fmt::format("dial tcp 127.0.0.1:{}: connect: Connection refused", port)},
      {{.network = "tcp", .address = "127.0.0.1"}, "dial tcp 127.0.0.1: missing port in address"},
      {{.network = "unix", .address = "x:1"}, "dial unix: unknown network"},
      {{.network = "tcp", .address = "x:1", .priority = -1}, "syslog: invalid priority"},
  };
  for (const auto& [options, want] : cases) {
    auto w = NetSyslogWriter::dial(options);
    ASSERT_FALSE(w) << options.address;
    EXPECT_EQ(w.error().text(), want);
  }
  ::close(unused);
}

// A peer that accepts but never reads: writes fill the socket buffers and
// stall. The write waits (giving up the connection would lose what its socket
// already holds) until Close ends it, and no connection is made again.
TEST(NetSyslogWriter, StalledWriteWaitsUntilClose) {
  const int silent = boundSocket(SOCK_STREAM);
  ::listen(silent, 16);
  const std::string big(16 << 20, 'x');

  // Tells when the write has waited long enough to warn.
  struct WarningSignal : platform::Writer {
    Status write(std::string_view line) override {
      if (line.find("WARN[syslog]: A message has waited ") != std::string_view::npos) {
        std::call_once(once, [&] { warned.set_value(); });
      }
      return {};
    }
    std::once_flag once;
    std::promise<void> warned;
  };
  auto signal = std::make_shared<WarningSignal>();
  const auto previousLog = platform::processLog().output();
  platform::processLog().setOutput(signal);

  auto patient =
      dialOrDie({.network = "tcp", .address = addressOf(portOf(silent)), .stallWarning = 20ms});
  ASSERT_TRUE(patient);
  auto result = std::async(std::launch::async, [&] { return patient->Alert(big); });
  const bool warned = signal->warned.get_future().wait_for(20s) == std::future_status::ready;
  ASSERT_TRUE(patient->Close());
  EXPECT_TRUE(warned) << "the stalled write did not wait";
  auto stalled = result.get();
  ASSERT_FALSE(stalled);
  EXPECT_THAT(stalled.error().text(), ::testing::EndsWith(": use of closed syslog connection"));
  EXPECT_TRUE(stalled.error().isStopped());
  EXPECT_EQ(patient->counters().redials, 0u);
  EXPECT_EQ(patient->counters().rewrites, 0u);

  // Closed for good: no new connection.
  auto after = patient->Alert("x");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "syslog writer is closed");
  EXPECT_TRUE(patient->Close());
  platform::processLog().setOutput(previousLog);
  ::close(silent);
}

}  // namespace
}  // namespace transport
