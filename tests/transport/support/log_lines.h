#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/logger.h"

namespace testsupport {

// Collects the lines of a client log, and waits for one to come.
struct LogLines : platform::Writer {
  platform::Status write(std::string_view line) override {
    std::lock_guard lock(mutex);
    text += line;
    seen.notify_all();
    return {};
  }
  bool waitFor(std::string_view part) {
    using namespace std::chrono_literals;
    std::unique_lock lock(mutex);
    return seen.wait_for(lock, 20s, [&] { return text.find(part) != std::string::npos; });
  }
  std::string all() {
    std::lock_guard lock(mutex);
    return text;
  }
  std::mutex mutex;
  std::condition_variable seen;
  std::string text;
};

}  // namespace testsupport
