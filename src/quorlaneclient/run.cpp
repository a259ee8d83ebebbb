#include "quorlaneclient/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/channel.h"
#include "platform/core_dumps.h"
#include "platform/file_open.h"
#include "platform/logger.h"
#include "platform/path.h"
#include "platform/service_notify.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "quorlaneclient/check.h"
#include "quorlaneclient/client_file.h"
#include "quorlaneclient/clientwrapper.h"
#include "quorlaneclient/config/base_properties.h"
#include "quorlaneclient/config/output_files.h"
#include "quorlaneclient/daemon.h"
#include "quorlaneclient/flags.h"
#include "quorlaneclient/metrics/metrics_listener.h"
#include "quorlaneclient/preview.h"
#include "quorlaneclient/running_clients.h"
#include "quorlaneclient/supervisor.h"
#include "settings/ini.h"
#include "settings/key_check.h"

namespace quorlaneclient {

namespace {

constexpr const char* kDefaultConfigPath = "/opt/vantorel/etc/vt.quorlaneclient_daemon.cfg";
constexpr const char* kPreferredLogDir = "/var/log/vantorel/quorlaneclient";
constexpr const char* kDaemonLogName = "vt.quorlaneclient_daemon.log";

using platform::Error;
using platform::fail;
using platform::logf;
using platform::Result;
using platform::Status;

struct CommandLine {
  std::string command;
  std::string config;
  bool nodaemon = false;
  bool check = false;
  bool reach = false;
  std::string preview;                // the client file to preview
  std::optional<std::string> events;  // the events file of the preview
  // The daemon's arguments: these, with a relative `config` made absolute, as
  // the daemon runs in another directory than its launcher.
  std::vector<std::string> daemonArgs;
};

// Parses the options; a help request or a bad option ends the process here,
// before anything else has started, with the parser's usual exit statuses.
CommandLine parseCommandLine(int argc, char** argv) {
  FlagSet flags(argc > 0 ? argv[0] : "vt.quorlaneclient");
  // Options of the linked support libraries: accepted, so that existing
  // command lines keep working, but without effect, so -help does not list them.
  flags.addString("cpuprofile", "", "");
  flags.addString("memprofile", "", "");
  flags.addString("grpc_log_severity_level", "ERROR", "");
  flags.addInt("grpc_log_verbosity_level", 0, "");
  const std::string* command = flags.addString(
      "s", "",
      "send signal to the daemon\n\t\tstart \u2014 starts client\n\t\tstop \u2014 shutdown client");
  const std::string* config = flags.addString("config", kDefaultConfigPath, "Configuration File");
  const bool* nodaemon = flags.addBool("nodaemon", false, "Run client with no daemon");
  const bool* check = flags.addBool(
      "check", false,
      "Check the configuration file and, in multi-client mode, every client file of its\n"
      "directory; print every problem as FILE: [section] key: what is wrong and exit,\n"
      "with status 1 when there is one. Nothing is started, sent or written");
  const bool* reach =
      flags.addBool("reach", false,
                    "With -check, also connect to each client's syslog server and ask its token\n"
                    "endpoint for a token");
  const std::string* preview = flags.addString(
      "preview", "",
      "Print the line each event would give through the settings of `CLIENT_FILE` and exit.\n"
      "The events are one JSON object per line of the file named after the options\n"
      "(- for standard input), or a built-in set of common events. Nothing is sent or "
      "written");

  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  std::string message;
  switch (flags.parse(args, message)) {
    case FlagSet::Outcome::help:
      (void)platform::FdWriter(STDERR_FILENO).write(flags.usage());
      std::exit(0);
    case FlagSet::Outcome::invalid:
      (void)platform::FdWriter(STDERR_FILENO).write(message + "\n" + flags.usage());
      std::exit(2);
    case FlagSet::Outcome::parsed:
      break;
  }
  CommandLine line{*command, *config, *nodaemon, *check, *reach, *preview, {}, {}};
  if (flags.firstOperand() < args.size())
    line.events = args[flags.firstOperand()];
  line.daemonArgs.emplace_back(argc > 0 ? argv[0] : "vt.quorlaneclient");
  const auto absoluteConfig = platform::absolutePath(*config);
  const auto daemonArgs =
      flags.withValue(args, "config", absoluteConfig ? *absoluteConfig : *config);
  line.daemonArgs.insert(line.daemonArgs.end(), daemonArgs.begin(), daemonArgs.end());
  return line;
}

Result<std::string> getWorkDir(const char* argv0) {
  return platform::absolutePath(platform::dirName(argv0 != nullptr ? argv0 : ""));
}

struct LogPaths {
  std::string daemonLog;
  std::string baseDir;
};

Result<LogPaths> getLogPaths(const char* argv0) {
  std::string dir = kPreferredLogDir;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    auto workDir = getWorkDir(argv0);
    if (!workDir)
      return fail(workDir.error());
    dir = *workDir;
  }
  if (::stat(dir.c_str(), &st) != 0)
    return fail(Error::system("stat", dir, errno));
  LogPaths paths{dir + "/" + kDaemonLogName, dir};
  logf("INFO[main]: Quorlane client daemon full log path: {}", paths.daemonLog);
  logf("INFO[main]: Quorlane client base log path: {}", paths.baseDir);
  return paths;
}

Status checkFile(const std::string& path) {
  auto fd = platform::openNoFollow(path, O_WRONLY | O_CREAT | O_APPEND, platform::kFileMode);
  if (!fd)
    return fail(fd.error());
  if (::close(*fd) != 0) {
    logf("WARN[main]: Closing daemon template file failed: {}",
         Error::system("close", path, errno).text());
  }
  return {};
}

// Log lines of the readers are not the output of a check or a preview.
class NullWriter : public platform::Writer {
 public:
  Status write(std::string_view) override { return {}; }
};

// -check and -preview: they read and print, and nothing of a start happens.
[[noreturn]] void runFileMode(const CommandLine& line) {
  // No wait takes the termination signals in these modes: they end the
  // process, as they end any command (a -check -reach waiting for a server).
  platform::unblockSignals(platform::kTerminationSignals);
  platform::processLog().setOutput(std::make_shared<NullWriter>());
  platform::FdWriter out(STDOUT_FILENO);
  platform::FdWriter err(STDERR_FILENO);
  int status = 0;
  if (line.check) {
    status = checkConfiguration(line.config, line.reach, out) ? 0 : 1;
  } else {
    status = previewClient(line.preview, line.events, out, err);
  }
  std::exit(status);
}

// Everything Run creates and owns for the life of the process.
class Process {
 public:
  Process(int argc, char** argv, StartReport& report) : argc_(argc), argv_(argv), report_(report) {}

  Status run() {
    Status status = startAndWait();
    if (pastDaemonStep_)
      exitProcedure();
    if (status && !supervisorStatus_)
      status = supervisorStatus_;
    if (!status && daemon_ && !multiClientMode_)
      logFatalToClientLog(status.error().text());
    return status;
  }

 private:
  Status startAndWait();
  Status startMultiClient(const ini::File& file, const BasicProperties& props,
                          const std::vector<Error>& errors);
  Status startSingleClient(const ini::File& file, const BasicProperties& props,
                           const std::vector<Error>& errors);
  // Serves the counters when the section "Daemon" names "metrics_listen".
  Status startMetricsListener(const ini::File& file);
  // Tells the launcher and the service manager that the start-up checks have passed.
  void reportStarted();
  void notifyServiceManager(std::string_view state);
  // The pause between two clients' starts; false when a termination signal
  // came first.
  bool pauseBetweenStarts(std::chrono::milliseconds length);
  void waitForTermination();
  void exitProcedure();
  void logFatalToClientLog(const std::string& text);

  int argc_;
  char** argv_;
  StartReport& report_;
  const platform::ServiceNotifier serviceManager_ = platform::ServiceNotifier::fromEnvironment();
  CommandLine options_;
  LogPaths logPaths_;
  std::string workDir_;
  bool multiClientMode_ = false;
  bool pastDaemonStep_ = false;
  bool signalledDuringStart_ = false;
  std::optional<DaemonContext> daemon_;
  std::chrono::steady_clock::time_point startTime_;
  // Through the stop request Run asks the configuration watcher to stop; on the
  // finished queue the supervisor says that every client has stopped.
  std::stop_source stopQueue_;
  platform::Channel<bool> finishedQueue_{0};
  // Before the clients and the listener, which use it until they end.
  MetricsRegistry metrics_;
  std::unique_ptr<RunningClients> runningClients_;
  std::unique_ptr<RetryingMetricsListener> metricsListener_;
  Status supervisorStatus_;  // the supervisor's result, once it has ended
  std::jthread supervisor_;
};

Status Process::startAndWait() {
  logf("INFO[main]: Starting Quorlane client...");

  auto workDir = getWorkDir(argc_ > 0 ? argv_[0] : nullptr);
  if (!workDir)
    return fail(fmt::format("unable to get working directory: {}", workDir.error()));
  workDir_ = *workDir;

  options_ = parseCommandLine(argc_, argv_);
  if (options_.check || !options_.preview.empty())
    runFileMode(options_);

  auto logPaths = getLogPaths(argc_ > 0 ? argv_[0] : nullptr);
  if (!logPaths)
    return fail(fmt::format("unable to create log: {}", logPaths.error()));
  logPaths_ = *logPaths;

  startTime_ = std::chrono::steady_clock::now();

  auto document = ini::LoadFile(options_.config);
  if (!document) {
    return fail(fmt::format("unable to load configuration file: {}", document.error()));
  }
  multiClientMode_ = isMultiClientMode(document->file);

  if (!options_.nodaemon) {
    auto step = initDaemon(options_.command, workDir_, logPaths_.baseDir, options_.daemonArgs);
    if (!step)
      return fail(step.error());
    if (step->finished)
      return {};
    daemon_ = step->context;
  }
  pastDaemonStep_ = true;

  auto [props, errors] = getClientBasicProperties(document->file, multiClientMode_);
  if (multiClientMode_) {
    if (auto started = startMultiClient(document->file, props, errors); !started) {
      return started;
    }
  } else {
    if (auto started = startSingleClient(document->file, props, errors); !started)
      return started;
  }

  waitForTermination();
  notifyServiceManager("STOPPING=1");

  const auto upTime = std::chrono::steady_clock::now() - startTime_;
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(upTime).count();
  const double hours = static_cast<double>(ns / 3600000000000LL) +
                       static_cast<double>(ns % 3600000000000LL) / 3.6e12;
  logf("INFO[main]: Terminating Quorlane client daemon [up time: {} hours]...",
       platform::twoDecimals(hours));

  if (!multiClientMode_) {
    // The one client is stopped here; clients of the multi-client daemon are
    // stopped by the supervisor once the watcher has been told to stop.
    runningClients_->stopClient(options_.config);
  }
  return {};
}

Status Process::startMultiClient(const ini::File& file, const BasicProperties& props,
                                 const std::vector<Error>& errors) {
  logf("INFO[main]: Daemon started in multi-client mode:  true");
  if (auto checked = checkFile(logPaths_.daemonLog); !checked) {
    return fail(fmt::format("failed to open log file for daemon {}: {}", logPaths_.daemonLog,
                            checked.error()));
  }
  const std::string found = platform::foundFileWarning(logPaths_.daemonLog, platform::kFileMode);
  // From here on every line of every component goes to the daemon log.
  ini::Problems logProblems;  // reported with the table's findings below
  platform::processLog().setOutput(
      rotatingLog(readOutputSettings(file, false, logProblems), logPaths_.daemonLog));
  if (!found.empty())
    platform::logLine(found);
  logf("INFO[main]: Client config path: {}", props.clientConfigPath);
  logf("INFO[main]: Client output path: {}", props.clientOutputPath);
  logf("INFO[main]: Client output filename: {}", props.clientOutputFileName);
  logf("INFO[main]: Client offset path: {}", props.clientOffsetPath);
  if (!errors.empty()) {
    printErrors(errors);
    return fail("getting client basic properties failed");
  }
  // What -check finds in the daemon's file stops its start as well.
  addUnreported(logProblems, settings::tableProblems(file));
  if (const auto found = problemErrors(logProblems); !found.empty()) {
    printErrors(found);
    return fail("getting client basic properties failed");
  }
  if (auto created = initOutputPath(props.clientOutputPath); !created) {
    return fail(fmt::format("initializing the base clients output path failed: {}: {}",
                            props.clientOutputPath, created.error()));
  }
  if (auto listening = startMetricsListener(file); !listening)
    return listening;
  runningClients_ =
      std::make_unique<RunningClients>(props, clientWrapperFactory(logPaths_.baseDir, &metrics_),
                                       platform::realTimeSource(), &metrics_);
  // Reported once the directory is read: a directory of many clients must not
  // keep the launcher waiting.
  auto pause = [this](std::chrono::milliseconds length) { return pauseBetweenStarts(length); };
  if (auto booted = bootstrap(*runningClients_, pause, [this] { report_.started(); }); !booted) {
    return fail(fmt::format("bootstraping current config files failed: {}", booted.error()));
  }
  supervisor_ = std::jthread([this] {
    supervisorStatus_ = clientControl(*runningClients_, stopQueue_.get_token(), finishedQueue_,
                                      platform::realTimeSource());
  });
  notifyServiceManager("READY=1");
  return {};
}

Status Process::startSingleClient(const ini::File& file, const BasicProperties& props,
                                  const std::vector<Error>& errors) {
  logf("INFO[main]: Client output path: {}", props.clientOutputPath);
  logf("INFO[main]: Client offset path: {}", props.clientOffsetPath);
  if (!errors.empty()) {
    printErrors(errors);
    return fail("getting client basic properties failed");
  }
  if (auto listening = startMetricsListener(file); !listening)
    return listening;
  runningClients_ =
      std::make_unique<RunningClients>(props, clientWrapperFactory(logPaths_.baseDir, &metrics_),
                                       platform::realTimeSource(), &metrics_);
  // A client file that is wrong fails the start: the daemon would run
  // without its only client. A start that may succeed later is retried, and
  // the daemon runs meanwhile, unhealthy.
  std::string note;
  if (auto started = runningClients_->startClient(options_.config); !started) {
    if (started.error().isRefusal())
      return started;
    note = fmt::format("The client did not start yet and is started again until it does: {}\n",
                       started.error().text());
  }
  report_.started(note);
  notifyServiceManager("READY=1");
  return {};
}

Status Process::startMetricsListener(const ini::File& file) {
  const std::string* listen = file.get("Daemon", "metrics_listen");
  if (listen == nullptr || platform::trimSpace(*listen).empty())
    return {};
  auto address = parseListenAddress(platform::trimSpace(*listen));
  if (!address)
    return fail(fmt::format("invalid metrics_listen in section Daemon: {}", address.error()));
  // A port still held by another process must not keep events from flowing:
  // the listener says so and keeps trying while the clients run.
  metricsListener_ = std::make_unique<RetryingMetricsListener>(
      *address, [this] { return metrics_.sample(platform::realTimeSource().monotonicNow()); },
      platform::realTimeSource(),
      [address = *address](const Status& started) {
        if (started)
          logf("INFO[main]: Serving metrics at http://{}/metrics and health at http://{}/health",
               address.String(), address.String());
        else
          logf("ERROR[main]: {}; trying again every {}", started.error().text(),
               platform::formatDuration(ListenerLimits::kRetry));
      });
  return {};
}

void Process::notifyServiceManager(std::string_view state) {
  if (auto sent = serviceManager_.notify(state); !sent)
    logf("WARN[main]: telling the service manager {} failed: {}", state, sent.error());
}

// Only this thread takes the termination signals, so the pause waits for
// them itself: a stop during the start of many clients ends it at once.
bool Process::pauseBetweenStarts(std::chrono::milliseconds length) {
  const int signal = daemon_ ? platform::waitForSignalFor({SIGTERM}, length)
                             : platform::waitForSignalFor(platform::kTerminationSignals, length);
  signalledDuringStart_ = signal > 0;
  return !signalledDuringStart_;
}

void Process::waitForTermination() {
  if (signalledDuringStart_) {
    if (daemon_)
      logf("INFO[main]: Received termination signal...");
    else
      logf("INFO[main]: Received signal, quiting");
    return;
  }
  if (daemon_) {
    if (auto served = serveSignals(); !served)
      logf("WARN[main]: {}", served.error());
    return;
  }
  const auto interval = serviceManager_.watchdogInterval();
  if (interval.count() == 0) {
    platform::waitForSignal(platform::kTerminationSignals);
  } else {
    // The pings come from this wait: should this thread ever not come back to
    // it, they stop, and the service manager restarts the process.
    bool pinged = true;
    while (platform::waitForSignalFor(platform::kTerminationSignals, interval) == 0) {
      auto sent = serviceManager_.notify("WATCHDOG=1");
      if (!sent && pinged)
        logf("WARN[main]: pinging the service manager's watchdog failed: {}", sent.error());
      pinged = sent.has_value();
    }
  }
  logf("INFO[main]: Received signal, quiting");
}

// A single-client daemon's log lines go to the null device; its own log file
// is where the operator looks, so the reason it did not start goes there too.
void Process::logFatalToClientLog(const std::string& text) {
  const std::string path = deriveClientPaths(options_.config, {}, logPaths_.baseDir).logPath;
  auto fd = platform::openNoFollow(path, O_WRONLY | O_CREAT | O_APPEND, platform::kFileMode);
  if (!fd)
    return;
  (void)platform::FdWriter(*fd).write(report_.problems() + platform::logTimestamp() +
                                      "FATAL[main]: " + text + "\n");
  ::close(*fd);
}

void Process::exitProcedure() {
  stopQueue_.request_stop();
  if (supervisor_.joinable()) {
    finishedQueue_.receive();
    supervisor_.join();
  }
  metricsListener_.reset();
  logf("INFO[main]: Exit from main/daemon");
  if (daemon_) {
    if (auto released = releaseDaemon(*daemon_); !released) {
      logf("WARN[main]: {}", released.error());
    }
  }
}

}  // namespace

Status Run(int argc, char** argv) {
  // First, so that a daemon's launcher learns of every way its start can fail.
  StartReport report = StartReport::take();
  // Before any secret is read.
  if (auto guarded = platform::forbidCoreDumps(); !guarded) {
    report.failed(guarded.error().text());
    return guarded;
  }
  // Before any other thread exists, so that every thread inherits the mask and
  // the termination signals are only ever taken by the one wait in this thread.
  platform::blockSignals(platform::kTerminationSignals);
  platform::ignoreWriteSignals();
  Process process(argc, argv, report);
  Status status = process.run();
  // After the exit procedure: the launcher ends once it has this, and by then
  // the PID file of a failed daemon is gone.
  if (!status)
    report.failed(status.error().text());
  return status;
}

}  // namespace quorlaneclient
