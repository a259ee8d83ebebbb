#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Tells a supervising service manager (systemd with Type=notify) how the
// process is doing, as datagrams on the socket that NOTIFY_SOCKET names. With
// no such variable every message is dropped, so the program runs unchanged
// without a service manager.
class ServiceNotifier {
 public:
  ServiceNotifier() = default;
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID of this process.
  static ServiceNotifier fromEnvironment();

  bool enabled() const { return !socketPath_.empty(); }
  // Sends one message such as "READY=1"; a failure is returned and changes nothing else.
  Status notify(std::string_view state) const;
  // How often "WATCHDOG=1" must be sent: half the manager's time-out, or zero
  // when no watchdog watches this process.
  std::chrono::microseconds watchdogInterval() const { return watchdogInterval_; }

 private:
  std::string socketPath_;  // "@..." names an abstract socket
  std::chrono::microseconds watchdogInterval_{0};
};

}  // namespace platform
