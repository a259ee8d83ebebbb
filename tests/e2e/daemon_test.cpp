// Daemon mode as a user runs it: launch, a second launch, stop, and the PID file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/support/client_files.h"
#include "e2e/support/program.h"

namespace e2e {
namespace {

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon's launcher ends at once; adopt the daemon so that the test can reap it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sandbox.write("daemon.cfg", runnableClientFile(sandbox));
  }
  void TearDown() override {
    if (daemonPid > 0 && !waitForExit(daemonPid, std::chrono::milliseconds(10))) {
      ::kill(daemonPid, SIGKILL);
      waitForExit(daemonPid, std::chrono::seconds(5));
    }
  }

  static bool waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid)
        return true;
      if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  pid_t launch() {
    auto [status, output] = runToEnd(sandbox, {"-config", "daemon.cfg"});
    EXPECT_EQ(status, 0) << output;
    return launchedPid();
  }

  // The number in the PID file, once the daemon has written it.
  pid_t launchedPid() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string pid = sandbox.read("vt.quorlaneclient.pid");
      if (!pid.empty())
        return static_cast<pid_t>(std::stol(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no PID file";
    return -1;
  }

  // The daemon of a launch that wrote through a link at the PID file's path,
  // for TearDown to stop; -1 when none appears.
  pid_t daemonThroughTheLink() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string pid = sandbox.read("victim");
      if (!pid.empty() && std::isdigit(static_cast<unsigned char>(pid[0])))
        return static_cast<pid_t>(std::stol(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  Sandbox sandbox;
  pid_t daemonPid = -1;
};

TEST_F(Daemon, LaunchWritesThePidFileAndStopEndsTheDaemonInOrder) {
  daemonPid = launch();
  ASSERT_GT(daemonPid, 0);
  const std::string content = sandbox.read("vt.quorlaneclient.pid");
  EXPECT_EQ(content, std::to_string(daemonPid));  // no line feed, nothing else
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.path("vt.quorlaneclient.pid").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask);

  auto [second, secondOutput] = runToEnd(sandbox, {"-config", "daemon.cfg"});
  EXPECT_EQ(second, 1);
  EXPECT_NE(secondOutput.find("FATAL[main]: daemon: Resource temporarily unavailable\n"),
            std::string::npos)
      << secondOutput;
  EXPECT_EQ(::kill(daemonPid, 0), 0) << "the first daemon must run on";
  EXPECT_EQ(sandbox.read("vt.quorlaneclient.pid"), std::to_string(daemonPid));

  auto [stop, stopOutput] = runToEnd(sandbox, {"-config", "daemon.cfg", "-s", "stop"});
  EXPECT_EQ(stop, 0) << stopOutput;
  ASSERT_TRUE(waitForExit(daemonPid, std::chrono::seconds(20)));
  // Only the orderly shutdown removes the PID file.
  EXPECT_FALSE(sandbox.exists("vt.quorlaneclient.pid"));
}

// The stop command returns once the daemon has ended, so that a start right
// after it finds the PID file free. The daemon is held by SIGSTOP for a while,
// a stop that takes its time.
TEST_F(Daemon, StopReturnsOnlyOnceTheDaemonHasEnded) {
  daemonPid = launch();
  ASSERT_GT(daemonPid, 0);
  ASSERT_EQ(::kill(daemonPid, SIGSTOP), 0);
  Program stop(sandbox, {"-config", "daemon.cfg", "-s", "stop"});
  EXPECT_EQ(stop.wait(std::chrono::seconds(2)), std::nullopt) << "returned before the end";
  ASSERT_EQ(::kill(daemonPid, SIGCONT), 0);
  EXPECT_EQ(stop.wait(std::chrono::seconds(30)), 0) << stop.output();
  // Ended at once: only its reaping by the test, its adoptive parent, was left.
  int status = 0;
  EXPECT_EQ(::waitpid(daemonPid, &status, WNOHANG), daemonPid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(sandbox.exists("vt.quorlaneclient.pid"));
  auto [started, output] = runToEnd(sandbox, {"-config", "daemon.cfg"});
  EXPECT_EQ(started, 0) << output;
  daemonPid = launchedPid();
}

// The processes of the program that are still alive among the test's
// children (the daemons it adopted included).
std::vector<pid_t> livingChildren() {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // A process that ends while it is read fails the read (ESRCH): it is gone.
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;
    }
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(vt.quorlanecli") == std::string::npos)
      continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == ::getpid() && state != 'Z')
      pids.push_back(std::stoi(name));
  }
  return pids;
}

TEST_F(Daemon, ALaunchWhoseDaemonCannotStartFailsWithTheReason) {
  sandbox.write("no-output.cfg", "[Settings]\noffset_path=offsets\n");
  // The only client's file is wrong: a daemon without it would collect nothing.
  sandbox.write("wrong-client.cfg", replaceAll(runnableClientFile(sandbox), "api_url=", "apiurl="));
  sandbox.write("incomplete.cfg", "[Daemon]\nclient_config_path=clients\n");
  sandbox.write("no-clients.cfg",
                "[Daemon]\nclient_config_path=clients\nclient_output_path=out\n"
                "client_output_suffix=output.txt\nclient_offset_path=offsets\n");
  sandbox.write("empty-output-path.cfg",
                "[Daemon]\nclient_config_path=clients\nclient_output_path=\n"
                "client_output_suffix=output.txt\nclient_offset_path=offsets\n");
  struct Case {
    std::string config;
    std::vector<std::string> lines;  // on the launcher's standard error, in this order
  } cases[] = {
      {"no-output.cfg",
       {"ERROR[main]: Failed to Start. Please fix following errors before continuing: missing "
        "clientoutputpath configuration for Daemon\n",
        "FATAL[main]: getting client basic properties failed\n"}},
      {"incomplete.cfg", {"FATAL[main]: getting client basic properties failed\n"}},
      {"wrong-client.cfg",
       {"ERROR[main]: Unable to start client: " + sandbox.path("wrong-client.cfg"),
        "FATAL[main]: found several errors in client config file: wrong-client\n"}},
      {"empty-output-path.cfg",
       {"FATAL[main]: initializing the base clients output path failed: : mkdir : No such file "
        "or directory\n"}},
      {"no-clients.cfg",
       {"FATAL[main]: bootstraping current config files failed: open clients: No such file or "
        "directory\n"}},
      {"log-is-a-directory.cfg",
       {"FATAL[main]: failed to open log file for daemon " + sandbox.dir() +
        "/vt.quorlaneclient_daemon.log: open " + sandbox.dir() +
        "/vt.quorlaneclient_daemon.log: Is a directory\n"}},
  };
  for (const auto& c : cases) {
    if (c.config == "log-is-a-directory.cfg") {
      sandbox.write(c.config, "[Daemon]\nclient_config_path=clients\n");
      std::filesystem::remove(sandbox.path("vt.quorlaneclient_daemon.log"));
      std::filesystem::create_directory(sandbox.path("vt.quorlaneclient_daemon.log"));
    }
    auto [status, output] = runToEnd(sandbox, {"-config", c.config});
    EXPECT_EQ(status, 1) << c.config << "\n" << output;
    EXPECT_EQ(firstMissingInOrder(output, c.lines), "") << output;
    // Nothing left running (the daemon ends right after its report), and the
    // PID file of the failed daemon is gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!livingChildren().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(livingChildren(), std::vector<pid_t>{}) << c.config;
    EXPECT_FALSE(sandbox.exists("vt.quorlaneclient.pid")) << c.config;
  }
  // A single-client daemon logs to its own log file only: the reason is kept there too.
  const std::string clientLog = sandbox.read("no-output.log");
  EXPECT_NE(clientLog.find("ERROR[main]: Failed to Start."), std::string::npos) << clientLog;
  EXPECT_NE(clientLog.find("FATAL[main]: getting client basic properties failed\n"),
            std::string::npos)
      << clientLog;
}

TEST_F(Daemon, ARelativeConfigIsTheOneBesideTheUserNotBesideTheProgram) {
  std::filesystem::create_directory(sandbox.path("elsewhere"));
  sandbox.write("elsewhere/daemon.cfg", runnableClientFile(sandbox));
  auto [status, output] =
      runToEnd(sandbox, {"-config", "daemon.cfg"}, {.dir = sandbox.path("elsewhere")});
  ASSERT_EQ(status, 0) << output;
  const std::string pid = sandbox.read("vt.quorlaneclient.pid");
  ASSERT_FALSE(pid.empty());
  daemonPid = static_cast<pid_t>(std::stol(pid));
  EXPECT_EQ(::kill(daemonPid, 0), 0) << "the daemon must run the file the launcher checked";
}

TEST_F(Daemon, StopWithoutPidFileFails) {
  auto [status, output] = runToEnd(sandbox, {"-config", "daemon.cfg", "-s", "stop"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("FATAL[main]: unable send signal to the daemon: open " + sandbox.dir() +
                        "/vt.quorlaneclient.pid: No such file or directory"),
            std::string::npos)
      << output;
}

TEST_F(Daemon, StalePidFileIsNotSignalled) {
  // A process that the stale file happens to name, and that must survive the stop.
  const pid_t bystander = ::fork();
  if (bystander == 0) {
    ::pause();
    ::_exit(0);
  }
  sandbox.write("vt.quorlaneclient.pid", std::to_string(bystander));
  auto [status, output] = runToEnd(sandbox, {"-config", "daemon.cfg", "-s", "stop"});
  EXPECT_EQ(status, 0);
  EXPECT_NE(output.find("WARN[main]: stale PID file " + sandbox.dir() + "/vt.quorlaneclient.pid"),
            std::string::npos)
      << output;
  EXPECT_FALSE(waitForExit(bystander, std::chrono::milliseconds(300)));
  ::kill(bystander, SIGKILL);
  waitForExit(bystander, std::chrono::seconds(5));
}

TEST_F(Daemon, APidFilePathThatIsASymbolicLinkStopsTheLaunchAndLeavesTheTargetAlone) {
  sandbox.write("victim", "precious");
  ASSERT_EQ(
      ::symlink(sandbox.path("victim").c_str(), sandbox.path("vt.quorlaneclient.pid").c_str()), 0);
  auto [status, output] = runToEnd(sandbox, {"-config", "daemon.cfg"});
  if (status == 0)
    daemonPid = daemonThroughTheLink();
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("FATAL[main]: the PID file " + sandbox.dir() +
                        "/vt.quorlaneclient.pid is a symbolic link, which is never followed\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(sandbox.read("victim"), "precious");
}

TEST_F(Daemon, ForegroundIgnoresTheStopCommand) {
  Program program(sandbox, {"-config", "daemon.cfg", "-nodaemon", "-s", "stop"});
  ASSERT_TRUE(program.waitForOutput(
      "INFO[main]: Client offset path: " + sandbox.path("stream_offsets") + "\n"));
  EXPECT_FALSE(sandbox.exists("vt.quorlaneclient.pid"));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace
}  // namespace e2e
