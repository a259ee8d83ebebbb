#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/logger.h"

namespace quorlaneclient::testing {

// Points the process-wide logger at memory for the life of the object, and
// lets a test wait for a line to appear.
class LogCapture : public platform::Writer {
 public:
  static std::shared_ptr<LogCapture> install() {
    auto capture = std::make_shared<LogCapture>();
    capture->previous_ = platform::processLog().output();
    platform::processLog().setOutput(capture);
    return capture;
  }
  ~LogCapture() override = default;
  void restore() { platform::processLog().setOutput(previous_); }

  platform::Status write(std::string_view data) override {
    std::lock_guard lock(mutex_);
    text_.append(data);
    cv_.notify_all();
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  size_t count(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
  // Waits until the text occurs at least `times` times.
  bool waitFor(const std::string& needle, size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (size_t at = text_.find(needle); at != std::string::npos;
           at = text_.find(needle, at + 1)) {
        ++n;
      }
      return n >= times;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
  std::shared_ptr<platform::Writer> previous_;
};

}  // namespace quorlaneclient::testing
