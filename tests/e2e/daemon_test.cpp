// Daemon mode as a user runs it: launch, a second launch, stop, and the PID file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <thread>

#include "e2e/support/program.h"

namespace e2e {
namespace {

const char* kConfig =
    "[Settings]\n"
    "output_path=out.txt\n"
    "offset_path=offsets\n";

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon's launcher ends at once; adopt the daemon so that the test can reap it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sandbox.write("daemon.cfg", kConfig);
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
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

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
  ASSERT_TRUE(program.waitForOutput("INFO[main]: Client offset path: offsets\n"));
  EXPECT_FALSE(sandbox.exists("vt.quorlaneclient.pid"));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace
}  // namespace e2e
