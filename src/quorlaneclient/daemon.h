#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quorlaneclient {

// What the launcher hands the daemon: where its PID file is and how it runs.
struct DaemonContext {
  std::string pidFilePath;
  int pidFilePermissions = 0640;
  std::string workDir;
  int umask = 022;
};

struct DaemonStep {
  std::optional<DaemonContext> context;  // set in the daemon itself
  bool finished = false;                 // this process launched the daemon or sent a command
};

// Launches the daemon, sends a control command to a running one, or, in the
// daemon, takes over the PID file. `daemonArgs` are the arguments the daemon
// is started with, argument zero included. The launcher returns once the
// daemon has reported its start (see StartReport); a failed start is its error.
platform::Result<DaemonStep> initDaemon(const std::string& command, const std::string& workDir,
                                        const std::string& baseLogDir,
                                        std::vector<std::string> daemonArgs);

// The daemon's report of its start-up to its launcher, which waits for it
// before it ends: either "started", once the start-up checks have passed, or
// the reason the start failed, with the warnings and errors logged before it.
// In any other process it does nothing.
class StartReport {
 public:
  // Takes the report pipe that the launcher handed this process, if it is the
  // daemon, and from now on keeps a copy of the warnings and errors logged.
  static StartReport take();
  StartReport() = default;
  StartReport(StartReport&& other) noexcept;
  StartReport& operator=(StartReport&&) = delete;
  ~StartReport();

  // The daemon runs; `notes`, if any, are shown by the launcher.
  void started(std::string_view notes = {});
  void failed(std::string_view fatalText);
  // The warnings and errors logged so far, as they were written.
  std::string problems() const;

 private:
  class Capture;
  int fd_ = -1;
  std::shared_ptr<Capture> capture_;
};

// Waits until the process has ended (it need not be a child), at most `limit`;
// whether it ended. The wait is a poll on a pidfd (Linux 5.3 and later).
platform::Result<bool> waitForProcessEnd(pid_t pid, std::chrono::milliseconds limit);

// Waits for SIGTERM and runs its handler; returns when the handler asks to stop.
platform::Status serveSignals();

// Unlocks and removes the PID file.
platform::Status releaseDaemon(const DaemonContext& context);

}  // namespace quorlaneclient
