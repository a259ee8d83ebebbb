#include "quorlaneclient/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/file_open.h"
#include "platform/logger.h"
#include "platform/path.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "quorlaneapi/http_client.h"

extern char** environ;

namespace quorlaneclient {

namespace {

using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

// Set to "1" in the daemon's environment by its launcher.
constexpr const char* kMarkerVariable = "VT_QUORLANECLIENT_DAEMON";
constexpr const char* kPidFileName = "vt.quorlaneclient.pid";
// The daemon receives its PID file, already locked by the launcher, as this descriptor.
constexpr int kPidFileFd = 4;
constexpr int kNullFd = 3;
// The daemon writes its start-up report to the launcher on this descriptor.
constexpr int kReportFd = 5;
// Start-up checks take milliseconds; this only bounds a daemon that hangs.
constexpr auto kStartReportTimeout = std::chrono::seconds(10);
// A report longer than this is cut: it only carries log lines for the user.
constexpr size_t kMaxReport = 64 * 1024;
constexpr std::string_view kReady = "READY";
// Followed by the logged problems, a NUL and the fatal error's text.
constexpr std::string_view kFailed{"FAILED\0", 7};
// How long the stop command waits for the daemon to end. An orderly stop ends
// every wait at once and takes seconds; what may hold it longer is a request
// that only its own time limit ends (a minute at least). A daemon not gone by
// then is taken as hung, and the command says so.
constexpr std::chrono::seconds kStopWait{90};
static_assert(kStopWait > quorlaneapi::kMinFetchTimeout);

bool isDaemonProcess() {
  const char* marker = std::getenv(kMarkerVariable);
  return marker != nullptr && std::strcmp(marker, "1") == 0;
}

std::string serialize(const DaemonContext& c) {
  return "pidFilePath=" + c.pidFilePath +
         "\npidFilePermissions=" + std::to_string(c.pidFilePermissions) + "\nworkDir=" + c.workDir +
         "\numask=" + std::to_string(c.umask) + "\n";
}

DaemonContext deserialize(const std::string& text, DaemonContext fallback) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "pidFilePath")
      fallback.pidFilePath = value;
    if (key == "workDir")
      fallback.workDir = value;
    if (key == "pidFilePermissions")
      fallback.pidFilePermissions = std::atoi(value.c_str());
    if (key == "umask")
      fallback.umask = std::atoi(value.c_str());
  }
  return fallback;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(Error::fromErrno(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The "stop" command: signal the daemon that holds the PID file's lock.
Status sendStop(const DaemonContext& context) {
  const int fd = ::open(context.pidFilePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return fail(fmt::format("unable send signal to the daemon: {}",
                            Error::system("open", context.pidFilePath, errno)));
  }
  char buf[64] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  const char* p = buf;
  while (n > 0 && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
    ++p;
  char* end = nullptr;
  errno = 0;
  const long long pid = n > 0 ? std::strtoll(p, &end, 10) : 0;
  if (n <= 0 || end == p || errno == ERANGE) {
    ::close(fd);
    return fail("unable send signal to the daemon: expected integer");
  }
  // A file whose lock nobody holds was left by a daemon that did not end in
  // order; its number may since belong to an unrelated process.
  const bool stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  if (stale) {
    platform::logf(
        "WARN[main]: stale PID file {}: no running daemon holds its lock, nothing signalled",
        context.pidFilePath);
    return {};
  }
  if (pid <= 0) {
    platform::logf("WARN[main]: invalid process number {} in {}", pid, context.pidFilePath);
    return {};
  }
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
    platform::logf("WARN[main]: {}", Error::fromErrno(errno));
    return {};
  }
  // The command returns once the daemon is gone, so that a start right after
  // it finds the PID file free.
  auto ended = waitForProcessEnd(static_cast<pid_t>(pid), kStopWait);
  if (!ended)
    return fail(
        fmt::format("unable to wait for the daemon (process {}) to end: {}", pid, ended.error()));
  if (!*ended)
    return fail(fmt::format(
        "the daemon (process {}) has not ended within {} of the stop signal; its PID file {} "
        "stays until it does",
        pid, platform::formatDuration(kStopWait), context.pidFilePath));
  return {};
}

Result<std::string> executablePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0)
    return fail(Error::system("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

void unlockAndRemove(int fd, const std::string& path) {
  ::flock(fd, LOCK_UN);
  ::unlink(path.c_str());
  ::close(fd);
}

// Removes the PID file of a daemon that ended without its exit procedure,
// unless a running daemon holds it.
void removeAbandonedPidFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
    ::unlink(path.c_str());
  ::close(fd);
}

std::string describeEnd(int status) {
  if (WIFSIGNALED(status))
    return fmt::format("killed by signal {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)));
  return fmt::format("exit status {}", WEXITSTATUS(status));
}

// Waits for the daemon's start-up report. A failed start shows the problems
// the daemon logged on the launcher's standard error and becomes its error.
Status awaitStartReport(int fd, pid_t daemon, const std::string& pidFilePath) {
  std::string report;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + kStartReportTimeout;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      break;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      ended = true;
    else if (report.size() < kMaxReport)
      report.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (ended && report.starts_with(kReady)) {
    if (report.size() > kReady.size())
      (void)platform::FdWriter(STDERR_FILENO).write(std::string_view(report).substr(kReady.size()));
    return {};
  }
  if (ended && report.starts_with(kFailed)) {
    const std::string_view rest = std::string_view(report).substr(kFailed.size());
    const auto nul = rest.find('\0');
    if (nul != std::string_view::npos) {
      (void)platform::FdWriter(STDERR_FILENO).write(rest.substr(0, nul));
      return fail(std::string(rest.substr(nul + 1)));
    }
  }
  int status = 0;
  if (!ended) {
    // A daemon that neither runs nor fails must not be left behind a report of failure.
    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, &status, 0);
    removeAbandonedPidFile(pidFilePath);
    return fail(fmt::format("the daemon did not report its start within {}s and was stopped",
                            kStartReportTimeout.count()));
  }
  ::waitpid(daemon, &status, 0);
  removeAbandonedPidFile(pidFilePath);
  return fail(fmt::format("the daemon ended during its start-up: {}", describeEnd(status)));
}

// The launcher's side: lock the PID file, start the daemon detached, hand it
// the context over a pipe, and wait for its start-up report.
Status launch(const DaemonContext& context, std::vector<std::string> args) {
  auto exe = executablePath();
  if (!exe)
    return fail(exe.error());

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, kMarkerVariable, std::strlen(kMarkerVariable)) == 0 &&
        (*e)[std::strlen(kMarkerVariable)] == '=') {
      continue;
    }
    env.emplace_back(*e);
  }
  env.push_back(std::string(kMarkerVariable) + "=1");
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  // The daemon finds its log directory from its invocation path again, but
  // runs in the work directory: a relative path with a directory part would
  // point elsewhere from there, so it gets the same path made absolute.
  std::string argv0;
  if (!argv.empty() && std::strchr(argv[0], '/') != nullptr && argv[0][0] != '/') {
    argv0 = context.workDir + "/" + platform::baseName(argv[0]);
    argv[0] = argv0.data();
  }
  argv.push_back(nullptr);

  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd < 0)
    return fail(Error::system("open", "/dev/null", errno));
  const auto pidMode = static_cast<unsigned>(context.pidFilePermissions);
  if (const std::string warning = platform::foundFileWarning(context.pidFilePath, pidMode);
      !warning.empty())
    platform::logLine(warning);
  // Never through a link: the daemon would overwrite the link's target.
  const int pidFd =
      ::open(context.pidFilePath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, pidMode);
  if (pidFd < 0) {
    const int err = errno;
    ::close(nullFd);
    if (err == ELOOP)
      return fail(fmt::format("the PID file {} is a symbolic link, which is never followed",
                              context.pidFilePath));
    return fail(Error::system("open", context.pidFilePath, err));
  }
  if (::flock(pidFd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(pidFd);
    ::close(nullFd);
    if (err == EWOULDBLOCK)
      return fail("daemon: Resource temporarily unavailable");
    return fail(Error::fromErrno(err));
  }
  int pipeFds[2];
  int execFds[2];    // closed by exec; carries the errno when exec fails
  int reportFds[2];  // the daemon's start-up report
  if (::pipe2(pipeFds, O_CLOEXEC) != 0 || ::pipe2(execFds, O_CLOEXEC) != 0 ||
      ::pipe2(reportFds, O_CLOEXEC) != 0) {
    const Error error = Error::fromErrno(errno);
    unlockAndRemove(pidFd, context.pidFilePath);
    ::close(nullFd);
    return fail(error);
  }

  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setsid();
    // Move everything out of the way first so that no dup2 below overwrites
    // a descriptor that is still to be copied.
    const int pipeIn = ::fcntl(pipeFds[0], F_DUPFD_CLOEXEC, 10);
    const int null = ::fcntl(nullFd, F_DUPFD_CLOEXEC, 10);
    const int pidFile = ::fcntl(pidFd, F_DUPFD_CLOEXEC, 10);
    const int reportOut = ::fcntl(reportFds[1], F_DUPFD_CLOEXEC, 10);
    ::dup2(pipeIn, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::dup2(null, kNullFd);
    ::dup2(pidFile, kPidFileFd);
    ::dup2(reportOut, kReportFd);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    if (::chdir(context.workDir.c_str()) == 0) {
      ::execve(exe->c_str(), argv.data(), envp.data());
    }
    err = errno;
    (void)!::write(execFds[1], &err, sizeof err);
    ::_exit(127);
  }
  const int forkErrno = errno;
  ::close(execFds[1]);
  ::close(pipeFds[0]);
  ::close(reportFds[1]);
  if (child < 0) {
    ::close(execFds[0]);
    ::close(pipeFds[1]);
    ::close(reportFds[0]);
    unlockAndRemove(pidFd, context.pidFilePath);
    ::close(nullFd);
    return fail(Error::fromErrno(forkErrno));
  }
  int execErrno = 0;
  const ssize_t got = ::read(execFds[0], &execErrno, sizeof execErrno);
  ::close(execFds[0]);
  if (got == static_cast<ssize_t>(sizeof execErrno)) {
    ::close(pipeFds[1]);
    ::close(reportFds[0]);
    unlockAndRemove(pidFd, context.pidFilePath);
    ::close(nullFd);
    return fail(Error::system("fork/exec", *exe, execErrno));
  }
  // The daemon reads its context as its first step; it cannot fail to take it.
  (void)writeAll(pipeFds[1], serialize(context));
  ::close(pipeFds[1]);
  ::close(nullFd);
  // The lock stays held through the daemon's descriptor.
  ::close(pidFd);
  return awaitStartReport(reportFds[0], child, context.pidFilePath);
}

// The daemon's side: take over the PID file and set up standard input.
Result<DaemonContext> becomeDaemon(DaemonContext fallback) {
  std::string text;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(0, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  DaemonContext context = deserialize(text, std::move(fallback));

  const std::string pid = std::to_string(::getpid());
  if (::lseek(kPidFileFd, 0, SEEK_SET) < 0)
    return fail(Error::fromErrno(errno));
  if (auto written = writeAll(kPidFileFd, pid); !written)
    return fail(written.error());
  if (::ftruncate(kPidFileFd, static_cast<off_t>(pid.size())) != 0 || ::fsync(kPidFileFd) != 0) {
    return fail(Error::fromErrno(errno));
  }
  if (::dup2(kNullFd, 0) < 0) {
    const Error error = Error::fromErrno(errno);
    ::unlink(context.pidFilePath.c_str());
    return fail(error);
  }
  ::fcntl(kPidFileFd, F_SETFD, FD_CLOEXEC);
  ::umask(static_cast<mode_t>(context.umask));
  return context;
}

}  // namespace

Result<bool> waitForProcessEnd(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
  };
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    // Readable once the process has ended.
    for (;;) {
      pollfd ended{pidfd, POLLIN, 0};
      const int ready = ::poll(&ended, 1, static_cast<int>(std::min<int64_t>(left(), INT_MAX)));
      if (ready < 0 && errno == EINTR)
        continue;
      const int err = errno;
      ::close(pidfd);
      if (ready < 0)
        return fail(Error::system("poll", "pidfd", err));
      return ready > 0;
    }
  }
  if (errno == ESRCH)
    return true;
  // Every supported kernel (5.3 and later) has pidfds: no polling fallback.
  return fail(Error::system("pidfd_open", std::to_string(pid), errno));
}

Result<DaemonStep> initDaemon(const std::string& command, const std::string& workDir,
                              const std::string& baseLogDir, std::vector<std::string> daemonArgs) {
  DaemonContext context;
  auto pidPath = platform::absolutePath(baseLogDir + "/" + kPidFileName);
  if (!pidPath)
    return fail(pidPath.error());
  context.pidFilePath = *pidPath;
  context.workDir = workDir;

  if (command == "stop") {
    if (auto sent = sendStop(context); !sent)
      return fail(sent.error());
    return DaemonStep{std::nullopt, true};
  }
  if (!isDaemonProcess()) {
    if (auto launched = launch(context, std::move(daemonArgs)); !launched)
      return fail(launched.error());
    return DaemonStep{std::nullopt, true};
  }
  auto daemon = becomeDaemon(std::move(context));
  if (!daemon)
    return fail(daemon.error());
  // Only SIGTERM is the daemon's termination request; the other signals keep
  // their default effect.
  platform::unblockSignals({SIGHUP, SIGINT, SIGQUIT});
  return DaemonStep{*daemon, false};
}

Status serveSignals() {
  // SIGTERM stays blocked after the service ends, so a second one during the
  // shutdown is absorbed instead of killing the daemon half-way.
  platform::waitForSignal({SIGTERM});
  platform::logf("INFO[main]: Received termination signal...");
  return {};
}

Status releaseDaemon(const DaemonContext& context) {
  if (::flock(kPidFileFd, LOCK_UN) != 0)
    return fail(Error::fromErrno(errno));
  Status removed;
  if (::unlink(context.pidFilePath.c_str()) != 0) {
    removed = fail(Error::system("remove", context.pidFilePath, errno));
  }
  ::close(kPidFileFd);
  return removed;
}

// Passes every line on and keeps a copy of the warnings and errors: the
// daemon's standard error is the null device, and the launcher shows them.
class StartReport::Capture : public platform::Writer {
 public:
  explicit Capture(std::shared_ptr<platform::Writer> inner) : inner_(std::move(inner)) {}

  Status write(std::string_view data) override {
    // Lines start with the date and time, then the level.
    const std::string_view head = data.substr(0, 40);
    if (head.find("WARN[") != std::string_view::npos ||
        head.find("ERROR[") != std::string_view::npos) {
      std::lock_guard lock(mutex_);
      if (problems_.size() + data.size() <= kMaxReport / 2)
        problems_.append(data);
    }
    return inner_->write(data);
  }
  std::string problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
  }
  const std::shared_ptr<platform::Writer>& inner() const { return inner_; }

 private:
  std::shared_ptr<platform::Writer> inner_;
  mutable std::mutex mutex_;
  std::string problems_;
};

StartReport StartReport::take() {
  StartReport report;
  struct stat st {};
  if (!isDaemonProcess() || ::fstat(kReportFd, &st) != 0 || !S_ISFIFO(st.st_mode))
    return report;
  ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  report.fd_ = kReportFd;
  report.capture_ = std::make_shared<Capture>(platform::processLog().output());
  platform::processLog().setOutput(report.capture_);
  return report;
}

StartReport::StartReport(StartReport&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), capture_(std::move(other.capture_)) {}

StartReport::~StartReport() {
  if (fd_ >= 0)
    ::close(fd_);
}

void StartReport::started(std::string_view notes) {
  if (fd_ < 0)
    return;
  std::string report(kReady);
  report += notes.substr(0, kMaxReport / 2);
  (void)writeAll(fd_, report);
  ::close(std::exchange(fd_, -1));
  // Nothing more to keep: the log goes on where it went.
  if (platform::processLog().output() == capture_)
    platform::processLog().setOutput(capture_->inner());
  capture_.reset();
}

void StartReport::failed(std::string_view fatalText) {
  if (fd_ < 0)
    return;
  std::string report(kFailed);
  report += problems();
  report += '\0';
  report += fatalText.substr(0, kMaxReport / 2);
  (void)writeAll(fd_, report);
  ::close(std::exchange(fd_, -1));
}

std::string StartReport::problems() const {
  return capture_ ? capture_->problems() : std::string();
}

}  // namespace quorlaneclient
