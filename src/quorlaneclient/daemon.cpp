#include "quorlaneclient/daemon.h"

#include <csignal>

#include "platform/signals.h"

namespace quorlaneclient {

// Detaching is not built yet: every start goes on in the foreground.
platform::Result<DaemonStep> initDaemon(const std::string&, const std::string&,
                                        const std::string&) {
  return DaemonStep{};
}

platform::Status serveSignals() {
  platform::waitForSignal({SIGTERM});
  return {};
}

platform::Status releaseDaemon(const DaemonContext&) {
  return {};
}

}  // namespace quorlaneclient
