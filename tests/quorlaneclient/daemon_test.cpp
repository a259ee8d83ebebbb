#include "quorlaneclient/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorlaneclient {
namespace {

using namespace std::chrono_literals;

TEST(WaitForProcessEnd, EndsWithTheProcessOrAtTheLimit) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(waitForProcessEnd(child, 100ms).value(), false);
  ::kill(child, SIGTERM);
  EXPECT_EQ(waitForProcessEnd(child, 20s).value(), true);
  ::waitpid(child, nullptr, 0);
  // A process that no longer exists has ended.
  EXPECT_EQ(waitForProcessEnd(child, 20s).value(), true);
}

}  // namespace
}  // namespace quorlaneclient
