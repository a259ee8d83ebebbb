/*
 * Runs a child process for tests on Linux. start forks, points the child's standard output at a
 * pipe and execs; a second close-on-exec pipe carries back the errno of a failed exec. readLine
 * gathers the pipe's bytes in pending_ and hands out whole lines. wait blocks on a pidfd until the
 * child ends, then reaps it and keeps its exit code. release, run by the destructor and by move
 * assignment, kills and reaps a child still running and closes both descriptors.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  // Rounds up, so a deadline 0.4 ms away gives 1 ms rather than a zero poll that returns at once;
  // a passed deadline gives 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// Waits for the descriptor to become readable; false when the deadline passed.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready > 0)
      return true;
    if (ready == 0)
      return false;
    // On EINTR it polls again with what is left of the same deadline; any other poll error counts
    // as not readable.
    if (errno != EINTR)
      return false;
  }
}

}  // namespace

ChildProcess::~ChildProcess() {
  release();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept {
  *this = std::move(other);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // This object's own child is killed and its descriptors closed before it takes over the
    // other's; the other keeps -1s, so its destructor does nothing.
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidFd_ = std::exchange(other.pidFd_, -1);
    stdoutFd_ = std::exchange(other.stdoutFd_, -1);
    pending_ = std::move(other.pending_);
    exitCode_ = std::exchange(other.exitCode_, std::nullopt);
  }
  return *this;
}

void ChildProcess::release() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (pidFd_ >= 0)
    ::close(pidFd_);
  if (stdoutFd_ >= 0)
    ::close(stdoutFd_);
  pid_ = pidFd_ = stdoutFd_ = -1;
}

platform::Status ChildProcess::start(const std::vector<std::string>& argv) {
  if (pid_ > 0)
    return platform::fail("process already started");
  if (argv.empty())
    return platform::fail("no program to start");
  int out[2];
  int exec[2];  // reports a failed exec: closed unread when exec succeeds
  if (::pipe2(out, O_CLOEXEC) != 0)
    return platform::fail(platform::Error::system("pipe2", "", errno));
  if (::pipe2(exec, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(out[0]);
    ::close(out[1]);
    return platform::fail(platform::Error::system("pipe2", "", error));
  }
  std::vector<char*> args;
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before PR_SET_PDEATHSIG took effect would never send the signal, so the
    // child stops here with 126.
    if (::getppid() != parent)
      ::_exit(126);
    ::dup2(out[1], STDOUT_FILENO);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD})
      ::sigaction(sig, &defaults, nullptr);
    ::execv(args[0], args.data());
    const int error = errno;
    [[maybe_unused]] auto written = ::write(exec[1], &error, sizeof error);
    ::_exit(127);
  }
  // errno is saved before the closes can change it; the parent must close its write ends, or the
  // read below would never see end of file.
  const int forkError = errno;
  ::close(out[1]);
  ::close(exec[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(exec[0]);
    return platform::fail(platform::Error::system("fork", argv[0], forkError));
  }
  int execError = 0;
  ssize_t n;
  do {
    n = ::read(exec[0], &execError, sizeof execError);
  } while (n < 0 && errno == EINTR);
  ::close(exec[0]);
  // A whole errno means exec failed: the child has exited with 127 and is reaped here so it leaves
  // no zombie.
  if (n == sizeof execError) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    return platform::fail(platform::Error::system("exec", argv[0], execError));
  }
  pid_ = pid;
  stdoutFd_ = out[0];
  // The pidfd becomes readable when the child ends, which lets wait use poll with a time-out.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidFd_ < 0)
    return platform::fail(platform::Error::system("pidfd_open", argv[0], errno));
  return {};
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Bytes after the line feed stay for the next call: pending_ "a\nb" returns "a" and keeps "b".
    if (const size_t eol = pending_.find('\n'); eol != std::string::npos) {
      std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return line;
    }
    if (stdoutFd_ < 0 || !waitReadable(stdoutFd_, deadline))
      return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(stdoutFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    // At end of output a last line without a line feed stays in pending_ and is never returned.
    if (n <= 0)
      return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

void ChildProcess::closeOutput() {
  if (stdoutFd_ >= 0)
    ::close(stdoutFd_);
  stdoutFd_ = -1;
}

bool ChildProcess::signal(int sig) const {
  return running() && ::kill(pid_, sig) == 0;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // A reaped child's code is cached, so later calls never call waitpid again; a child never
  // started gives nothing.
  if (exitCode_ || pid_ <= 0)
    return exitCode_;
  if (!waitReadable(pidFd_, Clock::now() + timeout))
    return std::nullopt;
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid_, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != pid_)
    return std::nullopt;
  // A child killed by SIGTERM (15) gives 143.
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exitCode_;
}

}  // namespace testsupport
