#include "platform/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace platform {

Status FdWriter::write(std::string_view data) {
  std::lock_guard lock(mutex_);
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(Error::system("write", fmt::format("fd {}", fd_), errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string logTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

Logger::Logger(std::shared_ptr<Writer> output, std::string prefix, bool withDateTime)
    : output_(std::move(output)), prefix_(std::move(prefix)), withDateTime_(withDateTime) {}

void Logger::print(std::string_view text) {
  // A logger has nowhere to report its own failures; the line is lost.
  (void)tryPrint(text);
}

Status Logger::tryPrint(std::string_view text) {
  std::string line;
  line.reserve(text.size() + prefix_.size() + 24);
  if (withDateTime_)
    line += logTimestamp();
  line += prefix_;
  line += text;
  if (line.empty() || line.back() != '\n')
    line += '\n';
  auto out = output();
  if (!out)
    return {};
  return out->write(line);
}

void Logger::setOutput(std::shared_ptr<Writer> output) {
  std::lock_guard lock(mutex_);
  output_ = std::move(output);
}

std::shared_ptr<Writer> Logger::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

ClientLog::ClientLog(std::shared_ptr<Logger> own, std::string_view client)
    : own_(std::move(own)), named_(fmt::format(" [client={}]", client)) {}

void ClientLog::print(std::string_view text) const {
  if (own_ == nullptr) {
    processLog().print(text);
    return;
  }
  own_->print(text);
  std::string named(text);
  if (!named.empty() && named.back() == '\n')
    named.pop_back();
  named += named_;
  processLog().print(named);
}

Logger& processLog() {
  static Logger logger(std::make_shared<FdWriter>(STDERR_FILENO), "", true);
  return logger;
}

}  // namespace platform
