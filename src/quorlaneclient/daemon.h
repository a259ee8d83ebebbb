#pragma once

#include <optional>
#include <string>

#include "platform/error.h"

namespace quorlaneclient {

// What the launcher hands the daemon: where its PID file is and how it runs.
struct DaemonContext {
  std::string pidFilePath;
  int pidFilePermissions = 0644;
  std::string workDir;
  int umask = 022;
};

struct DaemonStep {
  std::optional<DaemonContext> context;  // set in the daemon itself
  bool finished = false;                 // this process launched the daemon or sent a command
};

// Launches the daemon, sends a control command to a running one, or, in the
// daemon, takes over the PID file.
platform::Result<DaemonStep> initDaemon(const std::string& command, const std::string& workDir,
                                        const std::string& baseLogDir);

// Waits for SIGTERM and runs its handler; returns when the handler asks to stop.
platform::Status serveSignals();

// Unlocks and removes the PID file.
platform::Status releaseDaemon(const DaemonContext& context);

}  // namespace quorlaneclient
