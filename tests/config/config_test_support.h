// Helpers shared by the tests of the configuration readers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/logger.h"
#include "settings/ini.h"

namespace quorlaneclient::testing {

inline ini::File parseIni(const std::string& text) {
  ini::File file;
  ini::OrderedSection order;
  std::istringstream in(text);
  EXPECT_TRUE(file.load(in, order).has_value());
  return file;
}

// Collects the process logger's lines without their date and time.
class LineCapture : public platform::Writer {
 public:
  platform::Status write(std::string_view data) override {
    std::lock_guard lock(mutex_);
    constexpr size_t kStampLength = std::string_view("2024/03/07 09:05:01 ").size();
    data.remove_prefix(std::min(kStampLength, data.size()));
    if (data.ends_with('\n'))
      data.remove_suffix(1);
    lines_.emplace_back(data);
    return {};
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quorlaneclient::testing
