// The counters of a running multi-client daemon, asked over HTTP as a
// monitoring system would: /metrics moves while two clients stream, /health
// follows one client's syslog server going away and coming back, and a
// client that stops takes its counters with it. Then a single client whose
// listen address does not parse or is taken at the start.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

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
                   R"(refused=0 \([0-9.]+ events/s\); syslog attempts=\d+ failures=0 )"
                   R"(retries=0 bytes=\d+ waiting=0; )"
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

}  // namespace
}  // namespace e2e
