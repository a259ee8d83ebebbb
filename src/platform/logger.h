#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/error.h"

namespace platform {

// Where log lines and copies go. Each call writes its data whole.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status write(std::string_view data) = 0;
};

// Writes to an open file descriptor it does not own (standard error, say).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status write(std::string_view data) override;

 private:
  int fd_;
  std::mutex mutex_;
};

// The local date and time as a log line starts: "2024/03/07 09:05:01 ".
std::string logTimestamp();

// A line logger: optional date and time, then a fixed prefix, then the text and
// a line feed unless the text already ends with one. One write per line.
class Logger {
 public:
  Logger(std::shared_ptr<Writer> output, std::string prefix, bool withDateTime);

  // Writes one line; a failure of the output is lost with the line.
  void print(std::string_view text);
  // Writes one line as print does and returns the output's failure, for the
  // callers that must not lose a line unnoticed.
  Status tryPrint(std::string_view text);
  template <typename... Args>
  void printf(fmt::format_string<Args...> format, Args&&... args) {
    print(fmt::format(format, std::forward<Args>(args)...));
  }

  // Later lines go to the new output; lines already written stay where they are.
  void setOutput(std::shared_ptr<Writer> output);
  std::shared_ptr<Writer> output() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Writer> output_;
  std::string prefix_;
  bool withDateTime_;
};

// The process-wide line logger: standard error with date and time until the
// multi-client daemon turns it to its own log file.
Logger& processLog();

// Where the lines of one client's components go: the client's own log, and
// the process log with the client named at the end (" [client=NAME]"), so
// that a daemon of many clients says whose each line is. Without a client
// log, the process log alone, unchanged. Cheap to copy.
class ClientLog {
 public:
  ClientLog() = default;
  ClientLog(std::shared_ptr<Logger> own, std::string_view client);

  void print(std::string_view text) const;
  template <typename... Args>
  void printf(fmt::format_string<Args...> format, Args&&... args) const {
    print(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::shared_ptr<Logger> own_;
  std::string named_;  // appended in the process log
};

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  processLog().print(fmt::format(format, std::forward<Args>(args)...));
}
inline void logLine(std::string_view text) {
  processLog().print(text);
}

}  // namespace platform
