// Multi-client mode end to end through the built program: a base configuration
// that names a directory of client files, each file one client with its own
// output, offsets and log; files that appear or go while it runs start or stop
// their client.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e/support/program.h"
#include "support/aurex_sim_process.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testsupport::AurexSimProcess;

constexpr int kEvents = 5;
const std::string kAllOffsets = R"({"0":5})";

class MultiClient : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(sandbox.path("clients"));
    std::filesystem::create_directory(sandbox.path("offsets"));
    // The output directory is left to the daemon, which creates it.
    sandbox.write("daemon.cfg",
                  "[Daemon]\n"
                  "client_config_path=" +
                      sandbox.path("clients") +
                      "\n"
                      "client_output_path=" +
                      sandbox.path("out") +
                      "\n"
                      "client_output_suffix=events.json\n"
                      "client_offset_path=" +
                      sandbox.path("offsets") + "\n");
  }

  // A JSON-output client with an application id of its own, so that every
  // client reads the whole partition.
  std::string clientConfig(const std::string& appId) const {
    const std::string api = "http://127.0.0.1:" + std::to_string(sim.port());
    return "[Settings]\n"
           "version=3\n"
           "api_url=" +
           api +
           "/streams/v1/discover\n"
           "client_id=demo-client\n"
           "client_secret=demo-secret\n"
           "request_token_url=" +
           api +
           "/oauth2/token\n"
           "app_id=" +
           appId +
           "\n"
           "partition=all\n"
           "read_timeout=30\n"
           "connection_timeout=5\n"
           "output_format=json\n"
           "output_to_file=true\n"
           // Single-client keys: ignored in this mode, the paths come from the base.
           "output_path=/nonexistent/output.txt\n"
           "offset_path=/nonexistent/offsets\n"
           "[Logging]\n"
           "verbose_log=false\n";
  }

  std::string daemonLog() const { return sandbox.read("vt.quorlaneclient_daemon.log"); }

  size_t eventsIn(const std::string& name) const {
    const std::string text = sandbox.read(name);
    size_t count = 0;
    for (size_t at = text.find("\n{\n"); at != std::string::npos; at = text.find("\n{\n", at + 1))
      ++count;
    return count + (text.starts_with("{\n") ? 1 : 0);
  }

  Sandbox sandbox;
  AurexSimProcess sim;
};

TEST_F(MultiClient, ClientsFollowTheFilesOfTheDirectoryAndStopInOrder) {
  ASSERT_TRUE(sim.start(
      {"--partitions", "1", "--events", std::to_string(kEvents), "--heartbeat-secs", "1"}));
  sandbox.write("clients/a.cfg", clientConfig("app-a"));
  sandbox.write("clients/b.cfg", clientConfig("app-b"));
  sandbox.write("clients/notes.txt", clientConfig("app-notes"));

  Program program(sandbox, {"-nodaemon", "-config", "daemon.cfg"});
  // Before the process-wide logger turns to the daemon log.
  EXPECT_TRUE(program.waitForOutput("INFO[main]: Daemon started in multi-client mode:  true\n"))
      << program.output();

  // Two clients, each with its own output, offsets and log; notes.txt is no client.
  ASSERT_TRUE(waitFor([&] {
    return sandbox.read("offsets/a_stream_offsets") == kAllOffsets &&
           sandbox.read("offsets/b_stream_offsets") == kAllOffsets;
  })) << program.output()
      << daemonLog() << sandbox.read("a.log") << sandbox.read("b.log");
  EXPECT_EQ(eventsIn("out/a_events.json"), static_cast<size_t>(kEvents));
  EXPECT_EQ(eventsIn("out/b_events.json"), static_cast<size_t>(kEvents));
  EXPECT_NE(sandbox.read("a.log").find("INFO: Start discoveryWorker"), std::string::npos);
  EXPECT_NE(sandbox.read("b.log").find("INFO: Start discoveryWorker"), std::string::npos);
  EXPECT_FALSE(sandbox.exists("notes.log"));
  EXPECT_FALSE(sandbox.exists("out/notes_events.json"));
  const std::string clients = sandbox.path("clients");
  EXPECT_NE(daemonLog().find("INFO[main]: List client configuration files: [" + clients +
                             "/a.cfg " + clients + "/b.cfg]\n"),
            std::string::npos)
      << daemonLog();

  // A new file starts its client once it has been left alone for the quiet period;
  // the supervisor's loop starts once the directory is watched.
  ASSERT_TRUE(waitFor([&] {
    return daemonLog().find("INFO[main]: Start ClientControl loop") != std::string::npos;
  })) << daemonLog();
  const auto written = steady_clock::now();
  sandbox.write("clients/c.cfg", clientConfig("app-c"));
  ASSERT_TRUE(
      waitFor([&] { return sandbox.read("offsets/c_stream_offsets") == kAllOffsets; }, seconds(40)))
      << daemonLog() << sandbox.read("c.log");
  const std::string log = daemonLog();
  const size_t fired = log.find(
      "INFO[configwatcher]: Fired created/changed event for file: " + clients + "/c.cfg\n");
  ASSERT_NE(fired, std::string::npos) << log;
  EXPECT_NE(log.find("INFO[main]: Add client and start it for: " + clients + "/c.cfg\n", fired),
            std::string::npos)
      << log;
  const auto waited = steady_clock::now() - written;
  EXPECT_GE(waited, milliseconds(9500));
  EXPECT_EQ(eventsIn("out/c_events.json"), static_cast<size_t>(kEvents));

  // A removed file stops its client at once, and its offsets stay written.
  const auto removed = steady_clock::now();
  std::filesystem::remove(sandbox.path("clients/a.cfg"));
  ASSERT_TRUE(waitFor(
      [&] {
        return daemonLog().find("INFO[clientwrapper]: client stopped: " + clients + "/a.cfg\n") !=
               std::string::npos;
      },
      seconds(5)))
      << daemonLog();
  EXPECT_LT(steady_clock::now() - removed, seconds(5));
  EXPECT_NE(daemonLog().find("INFO[configwatcher]: Removed file: " + clients + "/a.cfg\n"),
            std::string::npos);
  EXPECT_EQ(sandbox.read("offsets/a_stream_offsets"), kAllOffsets);

  // SIGTERM stops the remaining clients and ends the daemon cleanly.
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(seconds(30)), 0) << program.output() << daemonLog();
  const std::string end = daemonLog();
  for (const char* name : {"b", "c"}) {
    EXPECT_NE(end.find("INFO[clientwrapper]: client stopped: " + clients + "/" + name + ".cfg\n"),
              std::string::npos)
        << end;
    EXPECT_EQ(sandbox.read(std::string("offsets/") + name + "_stream_offsets"), kAllOffsets);
  }
  // The shutdown order: watcher, supervisor with all clients, then main.
  const size_t closing = end.find("INFO[configwatcher]: Closing configwatcher\n");
  const size_t closed = end.find("INFO[main]: All clients are closed\n");
  const size_t exited = end.find("INFO[main]: Exit from main/daemon\n");
  ASSERT_NE(closing, std::string::npos) << end;
  ASSERT_NE(closed, std::string::npos) << end;
  ASSERT_NE(exited, std::string::npos) << end;
  EXPECT_LT(closing, closed);
  EXPECT_LT(closed, exited);
  // Client a was stopped once, when its file went, and not again at the end.
  const std::string aStopped = "INFO[clientwrapper]: stopping client: " + clients + "/a.cfg\n";
  EXPECT_EQ(end.find(aStopped, end.find(aStopped) + 1), std::string::npos) << end;
}

// A stop during the pause between two starts ends the pause and the start:
// the pause is longer than the wait for the exit.
TEST_F(MultiClient, AStopDuringTheStartUpPauseEndsItAndStopsTheStartedClients) {
  ASSERT_TRUE(sim.start(
      {"--partitions", "1", "--events", std::to_string(kEvents), "--heartbeat-secs", "1"}));
  sandbox.write("daemon.cfg", sandbox.read("daemon.cfg") + "client_start_pause_ms=60000\n");
  sandbox.write("clients/a.cfg", clientConfig("app-a"));
  sandbox.write("clients/b.cfg", clientConfig("app-b"));
  const std::string clients = sandbox.path("clients");

  Program program(sandbox, {"-nodaemon", "-config", "daemon.cfg"});
  ASSERT_TRUE(waitFor(
      [&] {
        return daemonLog().find("INFO[main]: Processing configuration client: " + clients +
                                "/a.cfg\n") != std::string::npos;
      },
      seconds(20)))
      << program.output() << daemonLog();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(seconds(30)), 0) << program.output() << daemonLog();
  const std::string end = daemonLog();
  EXPECT_NE(end.find("INFO[main]: Stopping during start-up: 1 of 2 clients started\n"),
            std::string::npos)
      << end;
  EXPECT_NE(end.find("INFO[clientwrapper]: client stopped: " + clients + "/a.cfg\n"),
            std::string::npos)
      << end;
  EXPECT_EQ(end.find(clients + "/b.cfg\n", end.find("Stopping during start-up")), std::string::npos)
      << end;
}

// `mv cef.cfg cef.cfg.off` switches a client off as a removal would, and
// moving the file back switches it on again after the quiet period.
TEST_F(MultiClient, AFileRenamedAwayStopsItsClientAndRenamedBackStartsIt) {
  ASSERT_TRUE(sim.start({"--partitions", "1", "--rate", "20", "--heartbeat-secs", "1"}));
  sandbox.write("clients/cef.cfg", clientConfig("app-cef"));
  Program program(sandbox, {"-nodaemon", "-config", "daemon.cfg"});
  const std::string file = sandbox.path("clients/cef.cfg");
  ASSERT_TRUE(waitFor([&] {
    return eventsIn("out/cef_events.json") > 0 &&
           daemonLog().find("INFO[main]: Start ClientControl loop") != std::string::npos;
  })) << program.output()
      << daemonLog();

  std::filesystem::rename(file, file + ".off");
  const std::string stopped = "INFO[clientwrapper]: client stopped: " + file + "\n";
  ASSERT_TRUE(waitFor([&] { return daemonLog().find(stopped) != std::string::npos; }, seconds(5)))
      << daemonLog();
  EXPECT_NE(daemonLog().find("INFO[configwatcher]: Removed file: " + file + "\n"),
            std::string::npos);
  const size_t atStop = eventsIn("out/cef_events.json");
  std::this_thread::sleep_for(seconds(2));
  EXPECT_EQ(eventsIn("out/cef_events.json"), atStop) << "the output goes on growing";

  std::filesystem::rename(file + ".off", file);
  ASSERT_TRUE(waitFor([&] { return eventsIn("out/cef_events.json") > atStop; }, seconds(40)))
      << daemonLog();
  const std::string log = daemonLog();
  const size_t created = log.find("INFO[configwatcher]: Created file: " + file + "\n");
  ASSERT_NE(created, std::string::npos) << log;
  EXPECT_NE(log.find("INFO[main]: Add client and start it for: " + file + "\n", created),
            std::string::npos)
      << log;

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(seconds(30)), 0) << program.output() << daemonLog();
}

}  // namespace
}  // namespace e2e
