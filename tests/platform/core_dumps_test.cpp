#include "platform/core_dumps.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

// In a child process, so that the test runner itself stays dumpable.
TEST(CoreDumps, TheProcessIsNoLongerDumpable) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool done = forbidCoreDumps().has_value();
    const int dumpable = ::prctl(PR_GET_DUMPABLE);
    ::_exit(done && dumpable == 0 ? 0 : 10 + dumpable);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace platform
