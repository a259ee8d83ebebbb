/*
 * Test helpers for the settings and formatter tests. CapturedLog sends the process log to an
 * in-memory sink while it lives, and TimeZone sets TZ while it lives. section and syslogSection
 * build INI text from base keys plus overrides, and parse loads that text into an ini::Document
 * for the loaders.
 */
#pragma once

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/logger.h"
#include "settings/ini.h"

// Helpers shared by the feed handler settings and formatter tests.
namespace quorlaneclient::testing_support {

// Collects the process-wide log, date and time stripped, while it lives.
class CapturedLog {
 public:
  // previous_ is read before setOutput so the destructor can put the old writer back; overlapping
  // captures only restore correctly when they end in reverse order.
  CapturedLog() : previous_(platform::processLog().output()) {
    platform::processLog().setOutput(sink_);
  }
  ~CapturedLog() { platform::processLog().setOutput(previous_); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }

 private:
  struct Sink : platform::Writer {
    platform::Status write(std::string_view data) override {
      std::lock_guard lock(mutex);
      // Drops as many leading characters as logTimestamp() currently yields, with min guarding
      // short writes; each write call becomes one entry, minus one trailing line feed.
      data.remove_prefix(std::min(data.size(), platform::logTimestamp().size()));
      if (data.ends_with('\n'))
        data.remove_suffix(1);
      lines.emplace_back(data);
      return {};
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<platform::Writer> previous_;
};

// The process's time zone switched for one test, then restored.
class TimeZone {
 public:
  // tzset is needed so later local-time conversions see the new TZ; previous_ stays nullopt when
  // TZ was unset, so the destructor unsets it rather than setting it empty.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ"))
      previous_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (previous_)
      ::setenv("TZ", previous_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

using Overrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

// An INI section of `base` keys with some replaced (nullopt removes the key)
// and new ones appended.
inline std::string section(const std::string& name, Overrides keys, const Overrides& overrides) {
  // Example: base {a=1, b=2} with overrides {b=nullopt, c=3} yields "[n]\na = 1\nc = 3\n";
  // replaced keys keep their base position and new keys go last.
  for (const auto& [key, value] : overrides) {
    auto it = std::find_if(keys.begin(), keys.end(), [&](auto& kv) { return kv.first == key; });
    if (it != keys.end())
      it->second = value;
    else
      keys.emplace_back(key, value);
  }
  std::string text = "[" + name + "]\n";
  for (const auto& [key, value] : keys) {
    // A nullopt value writes no line, which is how an override removes a key.
    if (value)
      text += key + " = " + *value + "\n";
  }
  return text;
}

// A valid "Syslog" section: the settings of the worked example line.
inline std::string syslogSection(const Overrides& overrides = {}) {
  return section("Syslog",
                 {
                     {"send_to_syslog_server", "false"},
                     {"protocol", "udp"},
                     {"header_prefix", "LOG:1"},
                     {"header_delim", "|"},
                     {"key_val_delim", "="},
                     {"field_delim", ""},
                     {"val_enclosure", ""},
                     {"escape_header", R"("|":"\\|")"},
                     {"escape_ext", R"("\\":"\\\\","=":"\\=")"},
                     {"time_fields", "rt"},
                     {"event_type_field", "metadata.eventType"},
                     {"event_subtype_field", "metadata.eventSubType"},
                     {"max_length", "1024"},
                     {"keys_ordered", "true"},
                     {"retry_interval_secs", "10"},
                 },
                 overrides);
}

inline ini::Document parse(const std::string& text) {
  ini::Document doc;
  std::istringstream in(text);
  // EXPECT rather than ASSERT, so a failed load still returns whatever the document holds and the
  // test goes on.
  EXPECT_TRUE(doc.file.load(in, doc.order).has_value()) << text;
  return doc;
}

}  // namespace quorlaneclient::testing_support
