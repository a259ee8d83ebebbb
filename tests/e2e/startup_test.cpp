// The program's start-up and shutdown as a user sees them: exit statuses,
// the lines on standard error, and the order of the shutdown.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <regex>

#include "e2e/support/client_files.h"
#include "e2e/support/program.h"
#include "support/process.h"

namespace e2e {
namespace {

// -help lists the six options that do something; the four accepted without
// effect are left out.
TEST(Startup, HelpPrintsTheUsageOfTheOptionsThatDoSomethingAndSucceeds) {
  Sandbox sandbox;
  for (const char* help : {"-h", "-help", "--help"}) {
    auto [status, output] = runToEnd(sandbox, {help});
    EXPECT_EQ(status, 0) << help;
    for (const char* option : {"-s", "-config", "-nodaemon", "-check", "-reach", "-preview"}) {
      const std::string line = std::string("\n  ") + option;
      EXPECT_TRUE(output.find(line + " ") != std::string::npos ||
                  output.find(line + "\n") != std::string::npos)
          << option << "\n"
          << output;
    }
    for (const char* option : {"-cpuprofile", "-memprofile", "-grpc_log"})
      EXPECT_EQ(output.find(std::string("\n  ") + option), std::string::npos) << output;
    EXPECT_NE(output.find("Configuration File"), std::string::npos);
    EXPECT_NE(output.find("start \u2014 starts client"), std::string::npos);
  }
}

TEST(Startup, BadOptionsEndWithStatusTwoAndTheUsage) {
  Sandbox sandbox;
  const std::vector<std::string> bad[] = {
      {"-bogus"}, {"-nodaemon=maybe"}, {"-grpc_log_verbosity_level=abc"}, {"-config"}};
  for (const auto& args : bad) {
    auto [status, output] = runToEnd(sandbox, args);
    EXPECT_EQ(status, 2) << args[0];
    EXPECT_NE(output.find("Usage of "), std::string::npos) << output;
  }
}

TEST(Startup, StartUpFailuresEndWithTheFatalLineAndStatusOne) {
  Sandbox sandbox;
  sandbox.write("syntax.cfg", "; comment\n\n[Settings]\noutput_path=x\nnot a key line\n");
  sandbox.write("single.cfg", "[Settings]\nversion=3\n");
  struct Case {
    std::string config;
    std::vector<std::string> lines;
  } cases[] = {
      {"missing.cfg",
       {"FATAL[main]: unable to load configuration file: open missing.cfg: No such file or "
        "directory"}},
      {"syntax.cfg",
       {"FATAL[main]: unable to load configuration file: invalid INI syntax in syntax.cfg on line "
        "5 starting with \"not\"\n"}},
      {"single.cfg",
       {"INFO[main]: Client output path: \n", "INFO[main]: Client offset path: \n",
        "ERROR[main]: Failed to Start. Please fix following errors before continuing: missing "
        "clientoutputpath configuration for Daemon, missing clientoffsetpath configuration for "
        "Daemon\n",
        "INFO[main]: Exit from main/daemon\n",
        "FATAL[main]: getting client basic properties failed\n"}},
  };
  for (const auto& c : cases) {
    auto [status, output] = runToEnd(sandbox, {"-nodaemon", "-config", c.config});
    EXPECT_EQ(status, 1) << c.config;
    EXPECT_EQ(firstMissingInOrder(output, c.lines), "") << output;
  }
}

TEST(Startup, MultiClientWithIncompletePropertiesLogsThePathsWithDefaults) {
  Sandbox sandbox;
  sandbox.write("daemon.cfg", "[Daemon]\nclient_config_path=clients\n");
  auto [status, output] = runToEnd(sandbox, {"-nodaemon", "-config", "daemon.cfg"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("INFO[main]: Daemon started in multi-client mode:  true\n"),
            std::string::npos)
      << output;
  const std::string all = output + sandbox.read("vt.quorlaneclient_daemon.log");
  for (const char* line : {
           "INFO[main]: Client config path: clients\n",
           "INFO[main]: Client output path: /opt/vantorel/out\n",
           "INFO[main]: Client output filename: output.txt\n",
           "INFO[main]: Client offset path: /opt/vantorel/offset\n",
           "ERROR[main]: Failed to Start. Please fix following errors before continuing: missing "
           "clientoutputpath configuration for Daemon, missing clientoutput filename configuration "
           "for Daemon, missing clientoffsetpath configuration for Daemon\n",
           "FATAL[main]: getting client basic properties failed\n",
       }) {
    EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
  }
}

TEST(Startup, MultiClientWithAnEmptyOutputPathDoesNotStart) {
  Sandbox sandbox;
  sandbox.write("daemon.cfg",
                "[Daemon]\nclient_config_path=clients\nclient_output_path=\n"
                "client_output_suffix=output.txt\nclient_offset_path=offsets\n");
  auto [status, output] = runToEnd(sandbox, {"-nodaemon", "-config", "daemon.cfg"});
  EXPECT_EQ(status, 1);
  const std::string log = sandbox.read("vt.quorlaneclient_daemon.log");
  const std::string error =
      "ERROR[config]: It is not possible create the output path: , reason: mkdir : No such file "
      "or directory\n";
  const std::string fatal =
      "FATAL[main]: initializing the base clients output path failed: : mkdir : No such file or "
      "directory\n";
  const size_t at = log.find(error);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find(fatal, at), std::string::npos) << log;
}

TEST(Startup, ForegroundRunEndsInOrderOnEachTerminationSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    Sandbox sandbox;
    sandbox.write("client.cfg", runnableClientFile(sandbox));
    Program program(
        sandbox, {"-nodaemon", "-config", "client.cfg", "-cpuprofile", "x", "-memprofile=y",
                  "-grpc_log_severity_level", "INFO", "-grpc_log_verbosity_level=2", "-s", "stop"});
    ASSERT_TRUE(program.waitForOutput(
        "INFO[main]: Client offset path: " + sandbox.path("stream_offsets") + "\n"))
        << program.output();
    program.signal(sig);
    ASSERT_EQ(program.wait(), 0) << sig << "\n" << program.output();
    const std::string output = program.output();
    const std::regex order(
        "^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d INFO\\[main\\]: Starting Quorlane client...\n"
        "[^]*INFO\\[main\\]: Quorlane client daemon full log path: " +
        sandbox.dir() + "/vt.quorlaneclient_daemon.log\n" +
        "[^]*INFO\\[main\\]: Quorlane client base log path: " + sandbox.dir() + "\n" +
        "[^]*INFO\\[main\\]: Received signal, quiting\n"
        "[^]*INFO\\[main\\]: Terminating Quorlane client daemon \\[up time: 0\\.00 "
        "hours\\]\\.\\.\\.\n"
        "[^]*INFO\\[main\\]: Exit from main/daemon\n$");
    EXPECT_TRUE(std::regex_search(output, order)) << output;
  }
}

// The receiving end of the service manager's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~NotifySocket() { ::close(fd_); }
  // The next message, or "" when none comes in time.
  std::string next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(timeout.count())) != 1)
      return "";
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(Startup, ForegroundRunTellsTheServiceManagerItsStateAndPingsItsWatchdog) {
  Sandbox sandbox;
  sandbox.write("client.cfg", runnableClientFile(sandbox));
  NotifySocket manager(sandbox.path("notify"));
  Program program(sandbox, {"-nodaemon", "-config", "client.cfg"},
                  {.env = {"NOTIFY_SOCKET=" + sandbox.path("notify"), "WATCHDOG_USEC=100000"}});
  EXPECT_EQ(manager.next(), "READY=1") << program.output();
  EXPECT_EQ(manager.next(), "WATCHDOG=1");
  EXPECT_EQ(manager.next(), "WATCHDOG=1");
  program.signal(SIGTERM);
  std::string message;
  while ((message = manager.next()) == "WATCHDOG=1") {
  }
  EXPECT_EQ(message, "STOPPING=1");
  EXPECT_EQ(program.wait(), 0) << program.output();
}

TEST(Startup, ForegroundRunWithStandardErrorOnAClosedPipeEndsInOrder) {
  Sandbox sandbox;
  sandbox.write("client.cfg", runnableClientFile(sandbox));
  testsupport::ChildProcess program;
  ASSERT_TRUE(program.start(
      {"/bin/sh", "-c", "cd \"$0\" && exec ./vt.quorlaneclient -nodaemon -config client.cfg 2>&1",
       sandbox.dir()}));
  std::optional<std::string> line;
  while ((line = program.readLine(std::chrono::seconds(20))) &&
         line->find("INFO[main]: Client offset path: " + sandbox.path("stream_offsets")) ==
             std::string::npos) {
  }
  ASSERT_TRUE(line) << "the client did not start";
  program.closeOutput();
  ASSERT_TRUE(program.signal(SIGTERM));
  // The shutdown's log lines meet the closed pipe: EPIPE, not a death by SIGPIPE (141).
  EXPECT_EQ(program.wait(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace e2e
