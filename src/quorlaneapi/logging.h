#pragma once

#include <exception>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/logger.h"

namespace quorlaneapi {

// A format string that also remembers the statement that used it, so that log
// lines can name their call site without a macro.
template <typename... Args>
struct LocatedFormat {
  template <typename S>
  consteval LocatedFormat(const S& text,
                          std::source_location where = std::source_location::current())
      : format(text), location(where) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

// The client's log: every line starts with "file.cpp:123: " and a level word.
// TRACE lines are written only with verbose logging on.
class LogWrapper {
 public:
  LogWrapper(std::shared_ptr<platform::Logger> logger, bool verbose)
      : logger_(std::move(logger)), verbose_(verbose) {}

  template <typename... Args>
  void Errorf(LocatedFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    write(f.location, "ERROR: ", f.format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(LocatedFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    write(f.location, "WARN: ", f.format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(LocatedFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    write(f.location, "INFO: ", f.format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Tracef(LocatedFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    if (verbose_)
      write(f.location, "TRACE: ", f.format, std::forward<Args>(args)...);
  }

  bool verbose() const { return verbose_; }
  const std::shared_ptr<platform::Logger>& logger() const { return logger_; }

 private:
  template <typename... Args>
  void write(const std::source_location& where, std::string_view level,
             fmt::format_string<Args...> format, Args&&... args) {
    // Without arguments the text is written as it stands.
    if constexpr (sizeof...(Args) == 0)
      emit(where, level,
           std::string_view(fmt::string_view(format).data(), fmt::string_view(format).size()));
    else
      emit(where, level, fmt::format(format, std::forward<Args>(args)...));
  }
  void emit(const std::source_location& where, std::string_view level, std::string_view message);

  std::shared_ptr<platform::Logger> logger_;
  bool verbose_;
};

// "base.cpp:12: " for a source location.
std::string callSite(const std::source_location& where);

// The end of a task that failed unexpectedly: writes the task's name and the
// stack to the logger, then ends the process.
[[noreturn]] void panicLogger(std::string_view taskName, platform::Logger& logger,
                              std::exception_ptr fault);

// Runs a task's body; an exception that escapes it goes to panicLogger.
template <typename Body>
void runTask(std::string_view taskName, platform::Logger& logger, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    panicLogger(taskName, logger, std::current_exception());
  }
}

}  // namespace quorlaneapi
