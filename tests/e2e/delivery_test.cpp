// Events reach their destinations once and whole through the built program:
// an output file that cannot be written for a while, a syslog server that
// goes away or stops reading across a stop and a restart, a RELP receiver
// killed while events flow, a UDP receiver whose port closes, and an orderly
// stop while events flow.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "e2e/support/client_files.h"
#include "e2e/support/program.h"
#include "e2e/support/records.h"
#include "support/aurex_sim_process.h"
#include "syslog/support/rsyslog.h"
#include "syslog/support/tcp_receiver.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testsupport::AurexSimProcess;
using testsupport::Rsyslog;
using testsupport::TcpReceiver;

uintmax_t sizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::string lineWith(const std::string& text, const std::string& part) {
  const size_t at = text.find(part);
  if (at == std::string::npos)
    return "";
  const size_t begin = text.rfind('\n', at);
  const size_t from = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(from, text.find('\n', at) - from);
}

std::string regexEscaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// A loopback UDP receiver that collects datagrams. Once it is closed,
// nothing listens at its port, and a sender hears of it as port-unreachable
// reports.
class UdpReceiver {
 public:
  explicit UdpReceiver(int port = 0) : fd_(testsupport::boundLoopbackSocket(SOCK_DGRAM, port)) {
    port_ = fd_ < 0 ? -1 : testsupport::localPort(fd_);
    // The backlog after an outage comes as a burst; a full socket buffer
    // would drop datagrams the sender rightly counts as sent.
    const int size = 16 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void)!::pipe2(stopPipe_, O_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpReceiver() { close(); }
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  // Stops listening; what already arrived counts as received.
  void close() {
    if (!thread_.joinable())
      return;
    (void)!::write(stopPipe_[1], "x", 1);
    thread_.join();
    drain();
    ::close(fd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
  }

  int port() const { return port_; }
  std::vector<std::string> datagrams() {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[0].revents != 0)
        return;
      if (fds[1].revents != 0)
        drain();
    }
  }
  void drain() {
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
      std::lock_guard lock(mutex_);
      datagrams_.emplace_back(buf, static_cast<size_t>(n));
    }
  }

  int fd_;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> datagrams_;
};

// The output file is an event's only destination.
struct OnlyDestination {
  const char* name;
  const char* sample;
  std::vector<std::pair<std::string, std::string>> edits;
  Records (*parse)(const std::string&);
  const char* retryEvery;
};

// Makes the output file unwritable for a while under a running client (its
// file-size limit lowered to about the file's size, so writes fail with
// EFBIG), and
// checks that the client holds its partitions, keeps its offsets behind what
// was written, reports the wait, and then writes every event once and whole.
void expectRetriedUntilWritten(const OnlyDestination& c) {
  constexpr uint64_t kEvents = 300;
  AurexSimProcess sim;
  ASSERT_TRUE(sim.start(
      simArgs({"--events", std::to_string(kEvents), "--rate", "60", "--event-size", "1000"})));
  Sandbox sandbox;
  const int metricsPort = freePort();
  sandbox.write("client.cfg",
                clientFile(c.sample, sandbox, sim.port(), 9, c.edits) +
                    "\n[Daemon]\nmetrics_listen=127.0.0.1:" + std::to_string(metricsPort) + "\n");
  const std::string output = sandbox.path("output.txt");
  httplib::Client http("127.0.0.1", metricsPort);
  http.set_connection_timeout(seconds(2));
  http.set_read_timeout(seconds(5));
  auto get = [&](const std::string& path) {
    auto answer = http.Get(path);
    return answer ? std::make_pair(answer->status, answer->body) : std::make_pair(0, std::string());
  };

  Program program(sandbox, {"-nodaemon", "-config", "client.cfg"});
  // The limit applies to every file the program writes: the output must be
  // well past its logs, which have to stay writable.
  constexpr uintmax_t kOutputBefore = 64 << 10;
  ASSERT_TRUE(waitFor([&] { return sizeOf(output) >= kOutputBefore; })) << logsOf(program, sandbox);
  for (const auto& entry : fs::directory_iterator(sandbox.dir())) {
    if (fs::is_regular_file(entry.symlink_status()) && entry.path() != output) {
      ASSERT_LT(entry.file_size(), kOutputBefore / 2) << entry.path();
    }
  }

  // Part of the next record still fits: the write that crosses the limit goes
  // in partly, and that part must not stay.
  rlimit before{};
  const rlimit capped{static_cast<rlim_t>(sizeOf(output) + 512), RLIM_INFINITY};
  ASSERT_EQ(::prlimit(program.pid(), RLIMIT_FSIZE, &capped, &before), 0);

  ASSERT_TRUE(waitFor([&] {
    return logsOf(program, sandbox).find("WARN[output]: Failed to write ") != std::string::npos;
  })) << logsOf(program, sandbox);
  // Read the offsets first: the output only grows, so each stored offset must
  // be found in it.
  Offsets stored = storedOffsets(sandbox.read("stream_offsets"));
  EXPECT_EQ(uncoveredOffsets(stored, c.parse(sandbox.read("output.txt")).events), "");

  // Held past the health limit, the wait shows in /health and /metrics.
  std::string health;
  EXPECT_TRUE(waitFor([&] {
    auto [status, body] = get("/health");
    health = body;
    return status == 503 && body.find(R"("state":"waiting_for_output")") != std::string::npos;
  })) << health;
  std::smatch failures;
  const std::string metrics = get("/metrics").second;
  ASSERT_TRUE(std::regex_search(
      metrics, failures,
      std::regex(R"(quorlane_output_failures_total\{client="client",role="file"\} (\d+))")))
      << metrics;
  EXPECT_GT(std::stoull(failures[1]), 0u);
  stored = storedOffsets(sandbox.read("stream_offsets"));
  EXPECT_EQ(uncoveredOffsets(stored, c.parse(sandbox.read("output.txt")).events), "");

  ASSERT_EQ(::prlimit(program.pid(), RLIMIT_FSIZE, &before, nullptr), 0);
  const std::string written =
      "INFO[output]: output file=\"" + output + "\" written again on retry attempt #";
  EXPECT_TRUE(waitFor([&] { return logsOf(program, sandbox).find(written) != std::string::npos; }))
      << logsOf(program, sandbox);
  const Offsets all{{0, kEvents}, {1, kEvents}};
  EXPECT_TRUE(
      waitFor([&] { return storedOffsets(sandbox.read("stream_offsets")) == all; }, seconds(60)))
      << sandbox.read("stream_offsets") << logsOf(program, sandbox);
  EXPECT_TRUE(waitFor([&] { return get("/health").first == 200; })) << get("/health").second;
  stop(program);

  const std::string logs = logsOf(program, sandbox);
  // In the client's log as it is; in the process log naming the client.
  const std::string warning = R"(.*WARN\[output\]: Failed to write \d+ records to output file=")" +
                              regexEscaped(output) +
                              R"(" due to error=\[.+\] but will retry every )" + c.retryEvery +
                              " until successful or client shuts down";
  EXPECT_TRUE(std::regex_match(
      lineWith(sandbox.read("client.log"), "WARN[output]: Failed to write "), std::regex(warning)))
      << logs;
  EXPECT_TRUE(std::regex_match(lineWith(program.output(), "WARN[output]: Failed to write "),
                               std::regex(warning + R"( \[client=client\])")))
      << logs;
  const Records records = c.parse(sandbox.read("output.txt"));
  EXPECT_TRUE(records.broken.empty()) << records.broken.front();
  EXPECT_EQ(sequenceFault(records.events), "");
  EXPECT_EQ(lastOffsets(records.events), all);
  stored = storedOffsets(sandbox.read("stream_offsets"));
  EXPECT_EQ(stored, all);
  EXPECT_EQ(uncoveredOffsets(stored, records.events), "");
}

TEST(Delivery, AnOutputFileThatIsTheOnlyDestinationIsRetriedUntilWritten) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "lowering the program's file-size limit needs root";
  const OnlyDestination cases[] = {
      {"json", "vt.quorlaneclient_json.cfg", {}, jsonRecords, "10s"},
      {"syslog format without a server",
       "vt.quorlaneclient_cef.cfg",
       {{"send_to_syslog_server=true", "send_to_syslog_server=false"},
        {"retry_interval_secs=5", "retry_interval_secs=1"}},
       cefLines,
       "1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRetriedUntilWritten(c);
  }
}

// The syslog server is gone or stalled when the client stops.
struct Outage {
  const char* name;
  uint64_t events;  // per partition
  std::vector<std::string> simArgs;
  bool stopReading;  // the receiver keeps the connection but reads nothing; else it goes away
};

// Stops the client while its syslog server cannot take lines, then restarts
// it with a working one: the copy beside the server holds exactly the events
// the offsets count as handled, and the restart adds each remaining event once.
void expectCopyMatchesOffsetsAcrossARestart(const Outage& c) {
  AurexSimProcess sim;
  ASSERT_TRUE(sim.start(simArgs(c.simArgs)));
  auto receiver = std::make_unique<TcpReceiver>();
  const int port = receiver->port();
  if (c.stopReading)
    receiver->pauseReading();
  Sandbox sandbox;
  sandbox.write("client.cfg", clientFile("vt.quorlaneclient_cef.cfg", sandbox, sim.port(), port,
                                         {{"retry_interval_secs=5", "retry_interval_secs=1"}}));
  const Offsets all{{0, c.events}, {1, c.events}};

  {
    Program program(sandbox, {"-nodaemon", "-config", "client.cfg"});
    if (c.stopReading) {
      // Stalled once the socket buffers are full: nothing moves for a while.
      std::string last;
      auto since = steady_clock::now();
      ASSERT_TRUE(waitFor([&] {
        const std::string now = sandbox.read("stream_offsets") + " " +
                                std::to_string(sizeOf(sandbox.path("output.txt")));
        if (now != last) {
          last = now;
          since = steady_clock::now();
        }
        return receiver->accepted() > 0 && sizeOf(sandbox.path("output.txt")) > 0 &&
               steady_clock::now() - since > milliseconds(1500);
      })) << logsOf(program, sandbox);
    } else {
      ASSERT_TRUE(receiver->waitForLines(20)) << logsOf(program, sandbox);
      receiver.reset();
      ASSERT_TRUE(waitFor([&] {
        return logsOf(program, sandbox)
                   .find("WARN[syslog]: Failed to send event to syslog server") !=
               std::string::npos;
      })) << logsOf(program, sandbox);
    }
    stop(program);
    if (c.stopReading) {
      // A receiver that only stalled never failed: the stop says so, and
      // makes no new connection.
      const std::string logs = logsOf(program, sandbox);
      EXPECT_EQ(logs.find("Failed to send event"), std::string::npos) << logs;
      EXPECT_EQ(logs.find("ERROR"), std::string::npos) << logs;
      EXPECT_EQ(receiver->accepted(), 1) << logs;
    }
  }
  const Offsets stopped = storedOffsets(sandbox.read("stream_offsets"));
  ASSERT_NE(stopped, all) << "the stop came after every event went";
  const Records copied = cefLines(sandbox.read("output.txt"));
  EXPECT_TRUE(copied.broken.empty()) << copied.broken.front();
  EXPECT_EQ(lastOffsets(copied.events), stopped);

  // The old connections may hold the port for a moment after they close.
  ASSERT_TRUE(waitFor(
      [&] {
        receiver = std::make_unique<TcpReceiver>(port);
        return receiver->port() == port;
      },
      seconds(10)));
  {
    Program program(sandbox, {"-nodaemon", "-config", "client.cfg"});
    EXPECT_TRUE(
        waitFor([&] { return storedOffsets(sandbox.read("stream_offsets")) == all; }, seconds(60)))
        << sandbox.read("stream_offsets") << logsOf(program, sandbox);
    stop(program);
  }
  const Records copy = cefLines(sandbox.read("output.txt"));
  EXPECT_TRUE(copy.broken.empty()) << copy.broken.front();
  EXPECT_EQ(sequenceFault(copy.events), "");
  EXPECT_EQ(lastOffsets(copy.events), all);
  // The server got exactly the events after those stored at the stop.
  const Records sent = cefLines(receiver->received());
  EXPECT_TRUE(sent.broken.empty()) << sent.broken.front();
  EXPECT_EQ(sequenceFault(sent.events, stopped), "");
  EXPECT_EQ(lastOffsets(sent.events), all);
}

TEST(Delivery, TheCopyBesideASyslogServerHoldsExactlyTheHandledEventsAcrossARestart) {
  const Outage cases[] = {
      {"nothing listens", 300, {"--events", "300", "--rate", "100"}, false},
      // Far more than loopback socket buffers hold, as fast as the client takes them.
      {"the receiver stopped reading", 4000, {"--events", "4000", "--event-size", "1500"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectCopyMatchesOffsetsAcrossARestart(c);
  }
}

// The lines of a receiver that was killed now and then. A kill may cut the
// line it was writing, and after the restart the next line runs on from that
// piece: only the piece that a line feed ends is whole.
Records receivedLines(const std::vector<std::string>& lines) {
  Records out;
  for (const auto& line : lines) {
    size_t from = 0;
    for (size_t next; (next = line.find("CEF:0|", from + 1)) != std::string::npos; from = next)
      out.broken.push_back(line.substr(from, next - from));
    if (const auto event = cefEvent(std::string_view(line).substr(from)))
      out.events.push_back(*event);
    else
      out.broken.push_back(line.substr(from));
  }
  return out;
}

struct ReceiverKills {
  const char* name;
  Rsyslog::Transport transport;
  bool tls;
  int kills;
};

void PrintTo(const ReceiverKills& c, std::ostream* out) {
  *out << c.name;
}

class RelpDelivery : public testing::TestWithParam<ReceiverKills> {};

// Kills the RELP receiver (SIGKILL) several times while events flow, and
// restarts it after the client noticed: the stored offsets never name an
// event the receiver does not hold, every event arrives, and only the frames
// in flight at a kill may arrive twice.
TEST_P(RelpDelivery, AReceiverKilledWhileEventsFlowLosesNothing) {
  const ReceiverKills& c = GetParam();
  constexpr uint64_t kEvents = 15000;  // per partition, flowing for about 15 s
  constexpr size_t kWindow = 512;      // relp_window's default: the most frames in flight
  auto started = Rsyslog::start({.relp = true});
  ASSERT_TRUE(started) << started.error().text();
  Rsyslog& receiver = **started;
  AurexSimProcess sim;
  ASSERT_TRUE(sim.start(simArgs({"--events", std::to_string(kEvents), "--rate", "1000"})));
  std::vector<std::pair<std::string, std::string>> edits = {
      {"protocol=tcp", "protocol=relp"}, {"retry_interval_secs=5", "retry_interval_secs=1"}};
  if (c.tls) {
    const auto& certs = receiver.certs();
    edits.insert(edits.end(), {{"use_tls=false", "use_tls=true"},
                               {"ca_path=", "ca_path=" + certs.caFile},
                               {"cert_path=", "cert_path=" + certs.clientCert},
                               {"key_path=", "key_path=" + certs.clientKey}});
  }
  Sandbox sandbox;
  sandbox.write("client.cfg", clientFile("vt.quorlaneclient_cef.cfg", sandbox, sim.port(),
                                         receiver.port(c.transport), edits));
  Program program(sandbox, {"-nodaemon", "-config", "client.cfg"});
  auto logged = [&](const std::string& part) {
    return occurrences(sandbox.read("client.log"), part);
  };
  const std::string failed = "WARN[syslog]: Failed to send event to syslog server";
  const std::string retried = "INFO[syslog]: Retry attempt #";
  const std::string recovered = "INFO[syslog]: Communication to syslog server recovered";

  // Each kill comes once a few hundred more events arrived.
  const std::string file = receiver.rawPath(c.transport);
  uintmax_t sizeBefore = 0;
  // Only the frames in flight at a kill can arrive twice: each kill adds at
  // most a window of duplicates.
  std::vector<size_t> duplicatesPerKill;
  size_t duplicatesBefore = 0;
  for (int kill = 1; kill <= c.kills; ++kill) {
    SCOPED_TRACE(fmt::format("kill {}", kill));
    ASSERT_TRUE(waitFor([&] { return sizeOf(file) >= sizeBefore + (256 << 10); }, seconds(60)))
        << "events stopped flowing\n"
        << logsOf(program, sandbox);
    const size_t failures = logged(failed);
    const size_t recoveries = logged(recovered);
    receiver.kill();
    // Until the restart the receiver's file is final: every offset stored
    // from now on, too, must name an event it holds.
    const std::vector<Event> held = receivedLines(receiver.raw(c.transport)).events;
    auto expectStoredHeld = [&] {
      EXPECT_EQ(uncoveredOffsets(storedOffsets(sandbox.read("stream_offsets")), held), "");
    };
    expectStoredHeld();
    ASSERT_TRUE(waitFor([&] { return logged(failed) > failures; })) << logsOf(program, sandbox);
    expectStoredHeld();
    for (int retry = 0; retry < 2; ++retry) {
      const size_t retries = logged(retried);
      ASSERT_TRUE(waitFor([&] { return logged(retried) > retries; })) << logsOf(program, sandbox);
      expectStoredHeld();
    }
    // Nothing recovers while the receiver is dead.
    EXPECT_EQ(logged(recovered), recoveries) << logsOf(program, sandbox);
    ASSERT_TRUE(receiver.restart()) << receiver.diagnostics();
    // Every partition's retry got through before the next kill, so that the
    // kill breaks a delivery rather than one already failing.
    ASSERT_TRUE(waitFor([&] { return logged(recovered) == logged(failed); }))
        << logsOf(program, sandbox);
    sizeBefore = sizeOf(file);
    const size_t duplicates = duplicatesIn(receivedLines(receiver.raw(c.transport)).events);
    duplicatesPerKill.push_back(duplicates - duplicatesBefore);
    EXPECT_LE(duplicatesPerKill.back(), kWindow);
    duplicatesBefore = duplicates;
  }
  const Offsets all{{0, kEvents}, {1, kEvents}};
  EXPECT_TRUE(
      waitFor([&] { return storedOffsets(sandbox.read("stream_offsets")) == all; }, seconds(120)))
      << sandbox.read("stream_offsets") << logsOf(program, sandbox);
  stop(program);

  const Records received = receivedLines(receiver.raw(c.transport));
  const auto distinct = distinctEvents(received.events);
  size_t missing = 0;
  for (const auto& [partition, last] : all)
    for (uint64_t offset = 1; offset <= last; ++offset)
      missing += distinct.contains({partition, offset}) ? 0 : 1;
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(distinct.size(), 2 * kEvents) << "events the simulated API never sent";
  RecordProperty("duplicates per kill", fmt::format("{}", fmt::join(duplicatesPerKill, ",")));
  EXPECT_EQ(duplicatesIn(received.events), duplicatesBefore) << "duplicates without a kill";
  // At most the line being written at each kill is cut.
  EXPECT_LE(received.broken.size(), static_cast<size_t>(c.kills))
      << fmt::format("{}", fmt::join(received.broken, "\n"));

  // The copy holds the acknowledged lines, each once.
  const Records copy = cefLines(sandbox.read("output.txt"));
  EXPECT_TRUE(copy.broken.empty()) << copy.broken.front();
  EXPECT_EQ(sequenceFault(copy.events), "");
  EXPECT_EQ(lastOffsets(copy.events), all);

  // Each kill is noticed, retried and recovered from, without an error.
  const std::string logs = logsOf(program, sandbox);
  EXPECT_GE(logged(failed), static_cast<size_t>(c.kills)) << logs;
  EXPECT_EQ(logged(recovered), logged(failed)) << logs;
  EXPECT_EQ(logs.find("ERROR"), std::string::npos) << logs;
}

INSTANTIATE_TEST_SUITE_P(
    Delivery, RelpDelivery,
    testing::Values(ReceiverKills{"Plain", Rsyslog::Transport::relp, false, 3},
                    ReceiverKills{"OverTls", Rsyslog::Transport::relpTls, true, 2}),
    [](const testing::TestParamInfo<ReceiverKills>& info) { return std::string(info.param.name); });

TEST(Delivery, AStopWhileEventsFlowLogsNoError) {
  const struct {
    const char* name;
    const char* sample;
    Records (*parse)(const std::string&);
    bool copy;  // the output is a copy beside the syslog server
  } cases[] = {
      {"json", "vt.quorlaneclient_json.cfg", jsonRecords, false},
      {"syslog over tcp", "vt.quorlaneclient_cef.cfg", cefLines, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AurexSimProcess sim;
    ASSERT_TRUE(sim.start(simArgs({"--rate", "100"})));
    TcpReceiver receiver;
    Sandbox sandbox;
    sandbox.write("client.cfg", clientFile(c.sample, sandbox, sim.port(), receiver.port()));
    Program program(sandbox, {"-nodaemon", "-config", "client.cfg"});
    Offsets first;
    ASSERT_TRUE(waitFor([&] {
      first = storedOffsets(sandbox.read("stream_offsets"));
      return first.size() == 2;
    })) << logsOf(program, sandbox);
    ASSERT_TRUE(waitFor([&] {
      const Offsets now = storedOffsets(sandbox.read("stream_offsets"));
      return now.size() == 2 && now.at(0) > first.at(0) && now.at(1) > first.at(1);
    })) << logsOf(program, sandbox);
    stop(program);

    std::string logs = program.output();
    for (const auto& entry : fs::directory_iterator(sandbox.dir()))
      if (entry.path().extension() == ".log")
        logs += sandbox.read(entry.path().filename());
    EXPECT_EQ(logs.find("ERROR"), std::string::npos) << logs;
    const Records records = c.parse(sandbox.read("output.txt"));
    EXPECT_TRUE(records.broken.empty()) << records.broken.front();
    EXPECT_EQ(sequenceFault(records.events), "");
    const Offsets stored = storedOffsets(sandbox.read("stream_offsets"));
    EXPECT_EQ(uncoveredOffsets(stored, records.events), "");
    if (c.copy) {
      EXPECT_EQ(lastOffsets(records.events), stored);
    }
  }
}

TEST(Delivery, UdpEventsOutlastAReceiverPortThatClosesForAWhile) {
  constexpr uint64_t kEvents = 250;
  AurexSimProcess sim;
  ASSERT_TRUE(sim.start(simArgs({"--events", std::to_string(kEvents), "--rate", "50"})));
  UdpReceiver first;
  const int port = first.port();
  ASSERT_GT(port, 0);
  Sandbox sandbox;
  sandbox.write("client.cfg", clientFile("vt.quorlaneclient_cef.cfg", sandbox, sim.port(), port,
                                         {{"protocol=tcp", "protocol=udp"},
                                          {"retry_interval_secs=5", "retry_interval_secs=1"}}));
  Program program(sandbox, {"-nodaemon", "-config", "client.cfg"});

  ASSERT_TRUE(waitFor([&] { return first.datagrams().size() >= 20; })) << logsOf(program, sandbox);
  first.close();
  std::this_thread::sleep_for(seconds(2));
  UdpReceiver second(port);
  ASSERT_EQ(second.port(), port);
  const Offsets all{{0, kEvents}, {1, kEvents}};
  EXPECT_TRUE(
      waitFor([&] { return storedOffsets(sandbox.read("stream_offsets")) == all; }, seconds(60)))
      << sandbox.read("stream_offsets") << logsOf(program, sandbox);
  stop(program);
  second.close();

  const std::string logs = logsOf(program, sandbox);
  EXPECT_NE(logs.find("WARN[syslog]: Failed to send event to syslog server"), std::string::npos)
      << logs;
  // The one datagram sent into the closed port before its refusal came back
  // cannot be known lost; every later one is refused and sent again.
  std::set<std::pair<int, uint64_t>> received;
  for (const auto& receiver : {&first, &second})
    for (const auto& datagram : receiver->datagrams())
      if (const auto e = cefEvent(std::string_view(datagram).substr(0, datagram.find('\n'))))
        received.emplace(e->partition, e->offset);
  EXPECT_GE(received.size() + 1, 2 * kEvents)
      << "lost " << 2 * kEvents - received.size() << " events";
}

}  // namespace
}  // namespace e2e
