#include "quorlaneapi/logging.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/error.h"
#include "platform/text.h"

namespace quorlaneapi {

std::string callSite(const std::source_location& where) {
  std::string_view file = where.file_name();
  if (file.empty() || where.line() == 0)
    return "UNKNOWN-FILE:UNKNOWN-LINE: ";
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos)
    file.remove_prefix(slash + 1);
  return fmt::format("{}:{}: ", file, where.line());
}

void LogWrapper::emit(const std::source_location& where, std::string_view level,
                      std::string_view message) {
  std::string line = callSite(where);
  line.reserve(line.size() + level.size() + message.size() + 1);
  line += level;
  line += message;
  line += '\n';
  logger_->print(line);
}

void panicLogger(std::string_view taskName, platform::Logger& logger, std::exception_ptr fault) {
  std::string what = "unknown fault";
  try {
    if (fault)
      std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  logger.print(
      fmt::format("panic in task {}: {}, stack trace follows", platform::quote(taskName), what));
  std::string stack = platform::captureStack(2);
  if (stack.size() > 65536)
    stack.resize(65536);
  logger.print(stack);
  std::abort();
}

}  // namespace quorlaneapi
