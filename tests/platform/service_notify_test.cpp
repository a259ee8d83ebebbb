#include "platform/service_notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace platform {
namespace {

using namespace std::chrono_literals;

// The watchdog is pinged at half the manager's interval; an interval beyond
// any real one counts as a day, so that the wait between pings stays a wait.
TEST(ServiceNotifier, WatchdogIntervalIsHalvedAndBounded) {
  const std::pair<const char*, std::chrono::microseconds> cases[] = {
      {"100000", 50ms},
      {"0", 0us},
      {"abc", 0us},
      {"18000000000000000", 12h},
      {"9223372036854775807", 12h},
  };
  ::setenv("NOTIFY_SOCKET", "/run/none", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  for (const auto& [usec, want] : cases) {
    ::setenv("WATCHDOG_USEC", usec, 1);
    EXPECT_EQ(ServiceNotifier::fromEnvironment().watchdogInterval(), want) << usec;
  }
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace platform
