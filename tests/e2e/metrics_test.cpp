// The counters of a running multi-client daemon, asked over HTTP as a
// monitoring system would: /metrics moves while two clients stream, /health
// follows one client's syslog server going away and coming back, and a
// client that stops takes its counters with it. Then a single client whose
// listen address does not parse or is taken at the start, and one whose
// listener faces clients that misbehave.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "e2e/support/client_files.h"
#include "e2e/support/program.h"
#include "support/aurex_sim_process.h"
#include "syslog/support/rsyslog.h"
#include "syslog/support/tcp_receiver.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testsupport::AurexSimProcess;
using testsupport::Rsyslog;
using testsupport::TcpReceiver;

// The sum over a client's partitions of one counter, from the Prometheus text.
uint64_t total(const std::string& metrics, const std::string& name, const std::string& client) {
  const std::regex sample(name + R"(\{client=")" + client + R"(",partition="\d+"\} (\d+))");
  uint64_t sum = 0;
  for (std::sregex_iterator it(metrics.begin(), metrics.end(), sample), end; it != end; ++it)
    sum += std::stoull((*it)[1]);
  return sum;
}

TEST(Metrics, CountersOfTwoClientsMoveAndHealthFollowsTheSyslogServer) {
  AurexSimProcess sim;
  ASSERT_TRUE(sim.start({"--partitions", "2", "--rate", "20", "--heartbeat-secs", "1",
                         "--event-types", "LoginEvent,DetectionSummaryEvent"}));
  auto rsyslog = Rsyslog::start();
  ASSERT_TRUE(rsyslog.has_value()) << rsyslog.error().text();
  auto receiver = std::make_unique<TcpReceiver>();
  const int receiverPort = receiver->port();
  const int metricsPort = [] {
    const int fd = testsupport::boundLoopbackSocket(SOCK_STREAM);
    const int port = testsupport::localPort(fd);
    ::close(fd);
    return port;
  }();

  Sandbox sandbox;
  std::filesystem::create_directory(sandbox.path("clients"));
  sandbox.write("daemon.cfg",
                "[Daemon]\nclient_config_path=" + sandbox.path("clients") +
                    "\nclient_output_path=" + sandbox.path("out") +
                    "\nclient_output_suffix=events.txt\nclient_offset_path=" + sandbox.dir() +
                    "\nmetrics_listen=" + std::to_string(metricsPort) + "\n");
  std::ifstream in(QC_SOURCE_DIR "/samples/vt.quorlaneclient_daemon.cfg");
  std::stringstream sample;
  sample << in.rdbuf();
  auto client = [&](const std::string& appId, int syslogPort) {
    std::string c = replaceAll(sample.str(), "@WORK@", sandbox.dir());
    c = replaceAll(c, "@API_PORT@", std::to_string(sim.port()));
    c = replaceAll(c, "@SYSLOG_PORT@", std::to_string(syslogPort));
    c = replaceAll(c, "app_id=quorlane-demo", "app_id=" + appId);
    return replaceAll(c, "retry_interval_secs=5", "retry_interval_secs=1");
  };
  sandbox.write("clients/a.cfg",
                replaceAll(client("app-a", (*rsyslog)->port(Rsyslog::Transport::tcp)),
                           "[Settings]\n", "[Settings]\nstatistics_interval_secs=1\n"));
  sandbox.write("clients/b.cfg", client("app-b", receiverPort));

  Program program(sandbox, {"-nodaemon", "-config", "daemon.cfg"});
  httplib::Client http("127.0.0.1", metricsPort);
  auto get = [&](const std::string& path) {
    auto answer = http.Get(path);
    return answer ? std::make_pair(answer->status, answer->body) : std::make_pair(0, std::string());
  };
  auto diagnose = [&] {
    return program.output() + sandbox.read("vt.quorlaneclient_daemon.log") + get("/metrics").second;
  };

  // Both clients' counters move while they stream.
  std::string first;
  ASSERT_TRUE(waitFor([&] {
    first = get("/metrics").second;
    return total(first, "quorlane_events_handled_total", "a") > 0 &&
           total(first, "quorlane_events_handled_total", "b") > 0;
  })) << diagnose();
  ASSERT_TRUE(waitFor([&] {
    const std::string now = get("/metrics").second;
    return total(now, "quorlane_events_handled_total", "a") >
               total(first, "quorlane_events_handled_total", "a") &&
           total(now, "quorlane_events_handled_total", "b") >
               total(first, "quorlane_events_handled_total", "b") &&
           total(now, "quorlane_stream_connects_total", "a") >= 2 &&
           now.find("quorlane_syslog_bytes_total{client=\"b\"} 0\n") == std::string::npos;
  })) << diagnose();
  EXPECT_TRUE(waitFor([&] {
    return get("/health") == std::make_pair(200, std::string("{\"status\":\"ok\"}\n"));
  })) << get("/health").second;
  // Client a writes its statistics line every second, client b at the default 5 minutes.
  EXPECT_TRUE(waitFor([&] {
    return std::regex_search(
        sandbox.read("a.log"),
        std::regex(R"(INFO\[stats\]: in the last 1s: events received=\d+ handled=\d+ )"
                   R"(skipped=\d+ refused=0 \([0-9.]+ events/s\); syslog attempts=\d+ )"
                   R"(failures=0 retries=0 redials=0 bytes=\d+ waiting=0; )"
                   R"(copy written=\d+ failures=0 retries=0 waiting=0; discovery failures=0; )"
                   R"(partition=0 state=streaming lag=\w+ offset_age=\w+; )"
                   R"(partition=1 state=streaming lag=)"));
  })) << sandbox.read("a.log");
  EXPECT_EQ(sandbox.read("b.log").find("INFO[stats]"), std::string::npos);
  const std::string metrics = get("/metrics").second;
  EXPECT_EQ(metrics.find("demo-secret"), std::string::npos);
  EXPECT_EQ(metrics.find("LoginEvent"), std::string::npos);

  // Client b's syslog server goes away: its streams wait for it.
  receiver.reset();
  std::string unhealthy;
  ASSERT_TRUE(waitFor([&] {
    auto [status, body] = get("/health");
    unhealthy = body;
    return status == 503;
  })) << diagnose();
  EXPECT_NE(unhealthy.find(R"({"client":"b","partition":)"), std::string::npos) << unhealthy;
  EXPECT_NE(unhealthy.find(R"("state":"waiting_for_syslog")"), std::string::npos) << unhealthy;
  EXPECT_EQ(unhealthy.find(R"("client":"a")"), std::string::npos) << unhealthy;
  EXPECT_TRUE(waitFor([&] {
    return get("/metrics").second.find("quorlane_syslog_retries_total{client=\"b\"} 0\n") ==
           std::string::npos;
  }));

  // It comes back on the same port: the held lines go out and health returns.
  receiver = std::make_unique<TcpReceiver>(receiverPort);
  EXPECT_TRUE(waitFor([&] { return get("/health").first == 200; })) << get("/health").second;
  EXPECT_TRUE(receiver->waitForLines(1));

  // A client whose file goes stops, and its counters go with it.
  std::filesystem::remove(sandbox.path("clients/b.cfg"));
  EXPECT_TRUE(waitFor(
      [&] {
        const std::string now = get("/metrics").second;
        return now.find("client=\"b\"") == std::string::npos &&
               now.find("client=\"a\"") != std::string::npos;
      },
      seconds(40)))
      << diagnose();

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(seconds(30)), 0) << program.output();
  EXPECT_FALSE(http.Get("/metrics"));
}

// One client streaming from the simulated API to a syslog receiver, with
// the listener at the address the test names.
class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.start({"--partitions", "1", "--rate", "20", "--heartbeat-secs", "1"}));
    std::ifstream in(QC_SOURCE_DIR "/samples/vt.quorlaneclient_daemon.cfg");
    std::stringstream sample;
    sample << in.rdbuf();
    sampleText = sample.str();
  }

  void writeConfig(const std::string& listen) {
    std::string c = replaceAll(sampleText, "@WORK@", sandbox.dir());
    c = replaceAll(c, "@API_PORT@", std::to_string(sim.port()));
    c = replaceAll(c, "@SYSLOG_PORT@", std::to_string(receiver.port()));
    sandbox.write("client.cfg", c + "\n[Daemon]\nmetrics_listen=" + listen + "\n");
  }

  // The status of /health, or 0 without an answer within the time limit.
  int health(int port, std::chrono::seconds limit = seconds(5)) {
    httplib::Client http("127.0.0.1", port);
    http.set_connection_timeout(limit);
    http.set_read_timeout(limit);
    auto answer = http.Get("/health");
    return answer ? answer->status : 0;
  }

  AurexSimProcess sim;
  TcpReceiver receiver;
  Sandbox sandbox;
  std::string sampleText;
};

// A listen address that does not parse is a configuration error; a port held
// by another process only delays the listener: events flow meanwhile.
TEST_F(Listener, AnUnparsableAddressStopsTheStartAndATakenPortIsRetried) {
  writeConfig("localhost:99999");
  auto [status, output] = runToEnd(sandbox, {"-nodaemon", "-config", "client.cfg"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("FATAL[main]: invalid metrics_listen in section Daemon: "
                        "\"localhost:99999\" has no port from 1 to 65535\n"),
            std::string::npos)
      << output;

  const int held = testsupport::boundLoopbackSocket(SOCK_STREAM);
  ASSERT_EQ(::listen(held, 1), 0);
  const int port = testsupport::localPort(held);
  writeConfig(std::to_string(port));
  Program program(sandbox, {"-nodaemon", "-config", "client.cfg"});
  EXPECT_TRUE(program.waitForOutput(
      "ERROR[main]: cannot listen for metrics on 127.0.0.1:" + std::to_string(port) +
      ": the address is in use or not local; trying again every "
      "30s\n"))
      << program.output();
  EXPECT_TRUE(receiver.waitForLines(5)) << program.output();
  ::close(held);
  EXPECT_TRUE(waitFor([&] { return health(port) == 200; }, seconds(40))) << program.output();
  EXPECT_NE(program.output().find("INFO[main]: Serving metrics at http://127.0.0.1:" +
                                  std::to_string(port) + "/metrics"),
            std::string::npos)
      << program.output();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(seconds(30)), 0) << program.output();
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A listener that stops reading must not hold the test either.
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The peak resident memory of a process, in KiB.
long peakMemoryKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stol(line.substr(6));
  return -1;
}

// Clients that would have taken the memory, the only worker or the file
// descriptors of a listener: /health still answers at once, offsets are
// still saved, the peak memory stays low and a stop does not wait for them.
TEST_F(Listener, HostileClientsStarveNeitherHealthNorEventsNorTheStop) {
  struct Hostile {
    std::string name;
    int idle;      // connections opened and left silent, beyond the descriptors allowed
    size_t flood;  // bytes of header sent as fast as they are taken, connection after connection
    bool trickle;  // one client sends a byte a second, and comes back whenever it is closed
  };
  const std::vector<Hostile> cases{
      {"endless headers", 0, 16 << 20, false},
      {"slow client", 0, 0, true},
      {"idle crowd", 300, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = [] {
      const int fd = testsupport::boundLoopbackSocket(SOCK_STREAM);
      const int p = testsupport::localPort(fd);
      ::close(fd);
      return p;
    }();
    writeConfig(std::to_string(port));
    Program program(sandbox, {"-nodaemon", "-config", "client.cfg"});
    ASSERT_TRUE(waitFor([&] { return health(port) == 200; })) << program.output();
    // The descriptors of the field report that ran out.
    const rlimit files{256, 256};
    ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, &files, nullptr), 0);
    const long memoryBefore = peakMemoryKiB(program.pid());

    std::vector<int> idle;
    for (int i = 0; i < c.idle; ++i)
      idle.push_back(connectTo(port));
    std::atomic<size_t> flooded = 0;
    std::atomic<int> trickling = 0;  // connections of the slow client
    std::jthread hostile([&](std::stop_token stop) {
      const std::string line = "X-Fill: " + std::string(1000, 'a') + "\r\n";
      while (!stop.stop_requested() && flooded < c.flood) {
        const int fd = connectTo(port);
        std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n";
        for (; ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0 && flooded < c.flood;
             request = line)
          flooded += request.size();
        ::close(fd);
      }
      while (!stop.stop_requested() && c.trickle) {
        const int fd = connectTo(port);
        ++trickling;
        for (char byte : std::string("GET /health HTTP/1.1\r\nX: ") + std::string(100, 'a')) {
          if (stop.stop_requested() || ::send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
            break;
          std::this_thread::sleep_for(seconds(1));
        }
        ::close(fd);
      }
    });

    // Over 8 seconds, longer than any connection may live.
    milliseconds slowest{0};
    for (int i = 0; i < 4; ++i) {
      const auto asked = steady_clock::now();
      EXPECT_EQ(health(port), 200) << program.output();
      slowest =
          std::max(slowest, std::chrono::duration_cast<milliseconds>(steady_clock::now() - asked));
      std::this_thread::sleep_for(seconds(2));
    }
    EXPECT_LT(slowest, seconds(2));
    const std::string offsets = sandbox.read("stream_offsets");
    EXPECT_TRUE(waitFor([&] { return sandbox.read("stream_offsets") != offsets; }, seconds(10)))
        << sandbox.read("client.log");
    if (c.flood > 0) {
      hostile.join();
      EXPECT_GE(flooded, c.flood);
    }
    const long memoryAfter = peakMemoryKiB(program.pid());
#ifndef QC_SANITIZED
    EXPECT_LT(memoryAfter - memoryBefore, 4 * 1024);
    EXPECT_LT(memoryAfter, 32 * 1024);
#endif
    // A byte a second is never silence, yet the slow client was closed.
    if (c.trickle) {
      EXPECT_GE(trickling, 2);
    }

    const auto stopping = steady_clock::now();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(seconds(10)), 0) << program.output();
    const auto stopTime = std::chrono::duration_cast<milliseconds>(steady_clock::now() - stopping);
    EXPECT_LT(stopTime, seconds(3));
    std::cout << c.name << ": slowest /health " << slowest.count() << " ms, peak memory "
              << memoryBefore << " -> " << memoryAfter << " KiB, " << flooded
              << " header bytes sent, " << trickling << " slow connections, stop "
              << stopTime.count() << " ms\n";
    for (int fd : idle)
      ::close(fd);
  }
}

// One value of a client-wide counter, or of one partition's; -1 when absent.
int64_t sampleOf(const std::string& metrics, const std::string& name, const std::string& labels) {
  const std::string start = name + "{" + labels + "} ";
  const size_t at = metrics.find("\n" + start);
  if (at == std::string::npos)
    return -1;
  return std::stoll(metrics.substr(at + 1 + start.size()));
}

// What reached the syslog server reconciles with the counters, in a first run
// and after a restart: each line there is one handled event, events of a
// subtype switched off are skipped (not handled), every event received is one
// or the other, the bytes are the lines with their line feeds, and the last
// offset after the restart is the offsets file's until a new one is stored.
TEST(Metrics, CountersReconcileWithTheServerAcrossARestart) {
  constexpr uint64_t kFirstRun = 40, kSecondRun = 70;  // the last offset of each partition
  TcpReceiver receiver;
  Sandbox sandbox;
  const int metricsPort = freePort();
  auto startSim = [](AurexSimProcess& sim, uint64_t events, std::vector<std::string> more) {
    std::vector<std::string> args = {
        "--partitions",     "2",
        "--heartbeat-secs", "1",
        "--event-types",    "LoginEvent,AuditEvent,DetectionSummaryEvent",
        "--events",         std::to_string(events)};
    args.insert(args.end(), more.begin(), more.end());
    return sim.start(args);
  };
  auto writeClient = [&](int apiPort) {
    sandbox.write("client.cfg",
                  clientFile("vt.quorlaneclient_daemon.cfg", sandbox, apiPort, receiver.port(),
                             {{"AuditEvent_apiCall=true", "AuditEvent_apiCall=false"}}) +
                      "\n[Daemon]\nmetrics_listen=127.0.0.1:" + std::to_string(metricsPort) + "\n");
  };
  httplib::Client http("127.0.0.1", metricsPort);
  auto metrics = [&] {
    auto answer = http.Get("/metrics");
    return answer && answer->status == 200 ? answer->body : std::string();
  };
  const std::string client = "client=\"client\"";
  auto partition = [&](int p) { return client + ",partition=\"" + std::to_string(p) + "\""; };
  auto lines = [&] {
    const std::string all = receiver.received();
    return static_cast<uint64_t>(std::count(all.begin(), all.end(), '\n'));
  };
  // The counters of a run once its last event is through, against what the
  // server received since the run began.
  auto reconcile = [&](Program& program, uint64_t lastOffset, uint64_t linesBefore,
                       size_t bytesBefore) {
    std::string now;
    ASSERT_TRUE(waitFor([&] {
      now = metrics();
      return sampleOf(now, "quorlane_last_offset", partition(0)) == int64_t(lastOffset) &&
             sampleOf(now, "quorlane_last_offset", partition(1)) == int64_t(lastOffset) &&
             total(now, "quorlane_events_handled_total", "client") == lines() - linesBefore;
    })) << now
        << program.output() << sandbox.read("client.log");
    const uint64_t received = total(now, "quorlane_events_received_total", "client");
    const uint64_t handled = total(now, "quorlane_events_handled_total", "client");
    const uint64_t skipped = total(now, "quorlane_events_skipped_total", "client");
    EXPECT_GT(handled, 0u);
    EXPECT_GT(skipped, 0u) << "the simulated API sends apiCall audit events";
    EXPECT_EQ(handled + skipped + total(now, "quorlane_events_refused_total", "client"), received);
    EXPECT_EQ(sampleOf(now, "quorlane_syslog_successes_total", client), int64_t(handled));
    EXPECT_EQ(sampleOf(now, "quorlane_syslog_bytes_total", client),
              int64_t(receiver.received().size() - bytesBefore));
    EXPECT_EQ(sampleOf(now, "quorlane_syslog_redials_total", client), 0);
    // The copy holds the same lines; the partitions' buffers may take turns
    // in another order there.
    auto sorted = [](const std::string& text) {
      std::vector<std::string> out;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);)
        out.push_back(line);
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_TRUE(sorted(sandbox.read("output.txt")) == sorted(receiver.received()))
        << "the copy differs from what the server received";
  };

  {
    AurexSimProcess sim;
    ASSERT_TRUE(startSim(sim, kFirstRun, {}));
    writeClient(sim.port());
    Program program(sandbox, {"-nodaemon", "-config", "client.cfg"});
    reconcile(program, kFirstRun, 0, 0);
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait(), 0) << program.output();
  }
  const uint64_t firstLines = lines();
  const size_t firstBytes = receiver.received().size();

  // The streams answer two seconds late, so that the first counters shown
  // come before any event of the new run.
  AurexSimProcess sim;
  ASSERT_TRUE(startSim(sim, kSecondRun, {"--slow-headers", "2"}));
  writeClient(sim.port());
  Program program(sandbox, {"-nodaemon", "-config", "client.cfg"});
  std::string first;
  ASSERT_TRUE(waitFor([&] {
    first = metrics();
    return sampleOf(first, "quorlane_last_offset", partition(0)) >= 0 &&
           sampleOf(first, "quorlane_last_offset", partition(1)) >= 0;
  })) << program.output();
  EXPECT_EQ(total(first, "quorlane_events_received_total", "client"), 0u) << first;
  EXPECT_EQ(sampleOf(first, "quorlane_last_offset", partition(0)), int64_t(kFirstRun)) << first;
  EXPECT_EQ(sampleOf(first, "quorlane_last_offset", partition(1)), int64_t(kFirstRun)) << first;
  reconcile(program, kSecondRun, firstLines, firstBytes);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0) << program.output();
}

}  // namespace
}  // namespace e2e
