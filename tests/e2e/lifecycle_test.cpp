// What the operator is told while a client cannot start or cannot deliver:
// the exit status, /health and /metrics follow each client's own state.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e/support/client_files.h"
#include "e2e/support/program.h"
#include "support/aurex_sim_process.h"
#include "syslog/support/tcp_receiver.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using testsupport::AurexSimProcess;
using testsupport::TcpReceiver;

// A daemon of one client, edge.cfg, alone or as the one file of a client
// directory, with the metrics listener on.
struct OneClientDaemon {
  OneClientDaemon(Sandbox& sandbox, bool multiClient, const std::string& client)
      : sandbox(sandbox), metricsPort(freePort()), http("127.0.0.1", metricsPort) {
    const std::string listen = "metrics_listen=127.0.0.1:" + std::to_string(metricsPort) + "\n";
    if (multiClient) {
      std::filesystem::create_directory(sandbox.path("clients"));
      sandbox.write("clients/edge.cfg", client);
      sandbox.write("daemon.cfg", "[Daemon]\nclient_config_path=" + sandbox.path("clients") +
                                      "\nclient_output_path=" + sandbox.path("out") +
                                      "\nclient_output_suffix=events.txt\nclient_offset_path=" +
                                      sandbox.dir() + "\n" + listen);
      config = "daemon.cfg";
    } else {
      sandbox.write("edge.cfg", client + "\n[Daemon]\n" + listen);
      config = "edge.cfg";
    }
  }
  std::pair<int, std::string> get(const std::string& path) {
    auto answer = http.Get(path);
    return answer ? std::make_pair(answer->status, answer->body) : std::make_pair(0, std::string());
  }
  std::string logs(const Program& program) const {
    return program.output() + sandbox.read("edge.log") +
           sandbox.read("vt.quorlaneclient_daemon.log");
  }

  Sandbox& sandbox;
  int metricsPort;
  httplib::Client http;
  std::string config;
};

void stop(Program& program) {
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(seconds(30)), 0) << program.output();
}

// A SIEM collector that restarts at boot comes up after the connector: the
// client's start is retried until the server is there, and meanwhile the
// daemon says it is unhealthy and why.
TEST(Lifecycle, AClientWhoseSyslogServerIsNotUpYetStartsOnceItIs) {
  for (const bool multiClient : {false, true}) {
    SCOPED_TRACE(multiClient ? "multi-client" : "single client");
    AurexSimProcess sim;
    ASSERT_TRUE(sim.start(simArgs({"--rate", "50"})));
    const int syslogPort = freePort();
    Sandbox sandbox;
    OneClientDaemon daemon(
        sandbox, multiClient,
        clientFile("vt.quorlaneclient_cef.cfg", sandbox, sim.port(), syslogPort));
    Program program(sandbox, {"-nodaemon", "-config", daemon.config});

    std::string health;
    ASSERT_TRUE(waitFor(
        [&] {
          auto [status, body] = daemon.get("/health");
          health = body;
          return status == 503;
        },
        seconds(10)))
        << health << daemon.logs(program);
    EXPECT_NE(health.find(R"({"client":"edge","state":"retrying_start","for_seconds":)"),
              std::string::npos)
        << health;
    EXPECT_NE(health.find("unable to reach syslog"), std::string::npos) << health;
    EXPECT_NE(daemon.get("/metrics").second.find("quorlane_client_up{client=\"edge\"} 0\n"),
              std::string::npos);
    EXPECT_NE(sandbox.read("edge.log").find("WARN[main]: Unable to start client: "),
              std::string::npos)
        << "the reason is in the client's own log";

    TcpReceiver receiver(syslogPort);
    EXPECT_TRUE(receiver.waitForLines(1, seconds(45))) << daemon.logs(program);
    EXPECT_TRUE(waitFor([&] {
      return daemon.get("/health").first == 200 &&
             daemon.get("/metrics").second.find("quorlane_client_up{client=\"edge\"} 1\n") !=
                 std::string::npos;
    })) << daemon.get("/health").second;
    stop(program);
  }
}

// A wrong client file is no passing trouble: the only client's fails the
// start, and one of a directory is shown as failed until the file changes.
TEST(Lifecycle, AWrongClientFileFailsTheStartOrIsShownUntilItChanges) {
  AurexSimProcess sim;
  ASSERT_TRUE(sim.start(simArgs({"--rate", "20"})));
  TcpReceiver receiver;
  Sandbox sandbox;
  const std::string good =
      clientFile("vt.quorlaneclient_cef.cfg", sandbox, sim.port(), receiver.port());
  const std::string wrong = replaceAll(good, "use_tls=false", "use_tls=yes");
  {
    OneClientDaemon daemon(sandbox, false, wrong);
    auto [status, output] = runToEnd(sandbox, {"-nodaemon", "-config", daemon.config});
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("FATAL[main]: found several errors in client config file: edge, into "
                          "the Syslog configuration section"),
              std::string::npos)
        << output;
  }

  OneClientDaemon daemon(sandbox, true, wrong);
  Program program(sandbox, {"-nodaemon", "-config", daemon.config});
  std::string health;
  ASSERT_TRUE(waitFor([&] {
    health = daemon.get("/health").second;
    return health.find(R"("state":"failed_configuration")") != std::string::npos;
  })) << health
      << daemon.logs(program);
  EXPECT_NE(
      daemon.get("/metrics")
          .second.find("quorlane_client_state{client=\"edge\",state=\"failed_configuration\"} 1\n"),
      std::string::npos);
  // The directory is watched once every file found at the start has started.
  ASSERT_TRUE(waitFor([&] {
    return sandbox.read("vt.quorlaneclient_daemon.log").find("Start ClientControl loop") !=
           std::string::npos;
  }));
  sandbox.write("clients/edge.cfg", good);
  EXPECT_TRUE(receiver.waitForLines(1)) << daemon.logs(program);
  EXPECT_TRUE(waitFor([&] { return daemon.get("/health").first == 200; }))
      << daemon.get("/health").second;
  stop(program);
}

// A receiver that takes the connection and never reads holds the stream:
// health says so within seconds, not when the stall warning comes.
TEST(Lifecycle, AStalledReceiverMakesTheDaemonUnhealthyWithinSeconds) {
  AurexSimProcess sim;
  ASSERT_TRUE(sim.start(simArgs({"--events", "4000", "--event-size", "1500"})));
  TcpReceiver receiver;
  receiver.pauseReading();
  Sandbox sandbox;
  OneClientDaemon daemon(
      sandbox, false,
      clientFile("vt.quorlaneclient_cef.cfg", sandbox, sim.port(), receiver.port()));
  Program program(sandbox, {"-nodaemon", "-config", daemon.config});
  ASSERT_TRUE(waitFor([&] { return receiver.accepted() > 0; })) << daemon.logs(program);
  const auto accepted = std::chrono::steady_clock::now();
  std::string health;
  ASSERT_TRUE(waitFor([&] {
    auto [status, body] = daemon.get("/health");
    health = body;
    return status == 503;
  })) << daemon.logs(program);
  EXPECT_LT(std::chrono::steady_clock::now() - accepted, seconds(20));
  EXPECT_NE(health.find(R"("state":"waiting_for_syslog")"), std::string::npos) << health;
  EXPECT_EQ(daemon.logs(program).find("A message has waited"), std::string::npos)
      << "unhealthy before the stall warning";
  receiver.resumeReading();
  EXPECT_TRUE(waitFor([&] { return daemon.get("/health").first == 200; })) << health;
  stop(program);
}

}  // namespace
}  // namespace e2e
