#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace testsupport {

// A child process for tests: started with its arguments, standard output read
// line by line through a pipe, standard error shared with the test. Waits take a
// time-out and never poll. The destructor kills and reaps a child still running.
//
// The child gets SIGTERM when the thread that started it ends (so a crashed
// test leaves no process behind): start it from the test's own thread.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is the program's path. The child starts with no blocked signals
  // and default signal dispositions, whatever the test runner set.
  platform::Status start(const std::vector<std::string>& argv);

  // The next line of standard output without its line feed; nothing when the
  // time-out passes first or the output ends.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);

  // Closes the reading end of standard output, as a reader that went away.
  void closeOutput();

  bool signal(int sig) const;
  // Waits for the child to end and returns its exit code, or 128 + the signal
  // that killed it; nothing when the time-out passes first.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !exitCode_; }

 private:
  void release();

  pid_t pid_ = -1;
  int pidFd_ = -1;
  int stdoutFd_ = -1;
  std::string pending_;
  std::optional<int> exitCode_;
};

}  // namespace testsupport
