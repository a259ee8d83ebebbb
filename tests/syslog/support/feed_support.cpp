/*
 * Test helpers for the syslog feed. LogCapture puts its own Sink in as the process log's output
 * for as long as it lives, and the destructor puts the previous writer back. The Sink keeps each
 * written line with its timestamp prefix and trailing newline cut off. feedConfig builds a
 * settings text from the shared fixture plus fixed event mappings and loads it. FakeSyslogWriter
 * counts and records calls under one mutex and can fail Alert or Close on request. LogCapture's
 * readers share the Sink's mutex and condition variable, so waitForLine wakes on each write.
 */
#include "syslog/support/feed_support.h"

#include <algorithm>
#include <condition_variable>
#include <sstream>

#include <gtest/gtest.h>

#include "syslog/settings_fixture.h"

using namespace std::chrono_literals;

namespace testsupport {

struct LogCapture::Sink : platform::Writer {
  platform::Status write(std::string_view data) override {
    std::lock_guard lock(mutex);
    // Cuts as many bytes as logTimestamp() currently yields; std::min turns a write shorter than
    // that into an empty line instead of overrunning it.
    data.remove_prefix(std::min(data.size(), platform::logTimestamp().size()));
    if (data.ends_with('\n'))
      data.remove_suffix(1);
    lines.emplace_back(data);
    // Wakes every waiting waitForLine so it recounts the matching lines.
    changed.notify_all();
    return {};
  }
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> lines;
};

LogCapture::LogCapture()
    : sink_(std::make_shared<Sink>()), previous_(platform::processLog().output()) {
  platform::processLog().setOutput(sink_);
}

LogCapture::~LogCapture() {
  platform::processLog().setOutput(previous_);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->lines;
}

std::vector<std::string> LogCapture::linesStartingWith(std::string_view prefix) const {
  std::vector<std::string> out;
  // Filters a copy taken under the lock by lines(), so the mutex is not held while filtering.
  for (auto& line : lines())
    if (line.starts_with(prefix))
      out.push_back(line);
  return out;
}

bool LogCapture::waitForLine(std::string_view prefix, size_t count) const {
  std::unique_lock lock(sink_->mutex);
  // The predicate recounts all matching lines under the lock after each wake and gives false if
  // fewer than count exist after 20 seconds; lines removed by clear() no longer count.
  return sink_->changed.wait_for(lock, 20s, [&] {
    return static_cast<size_t>(std::count_if(sink_->lines.begin(), sink_->lines.end(),
                                             [&](auto& l) { return l.starts_with(prefix); })) >=
           count;
  });
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->lines.clear();
}

std::shared_ptr<quorlaneclient::SyslogConfig> feedConfig(const SyslogKeys& keys, bool verbose) {
  namespace ts = quorlaneclient::testing_support;
  // The defaults come first and the caller's keys are appended after them, so the fixture's
  // section builder decides what a repeated host, port or protocol means.
  ts::Overrides overrides = {{"host", "127.0.0.1"}, {"port", "514"}, {"protocol", "tcp"}};
  for (const auto& [key, value] : keys)
    overrides.emplace_back(key, value);
  std::string text = ts::syslogSection(overrides);
  text += R"(
[EventTypeCollection]
LoginEvent = true
AuditEvent = true
DetectionEvent = true

[EventSubTypeCollection]
AuditEvent_login = true
SubOnly = true

[LoginEvent]
__header.0 = 'Acme'
__header.1 = metadata.eventType
suser = event.UserName
target = AuditKeyValues.target
cat = "auth"

[AuditEvent_login]
__header.0 = 'Acme'
__header.1 = metadata.eventSubType
suser = event.UserName

[SubOnly]
__header.0 = 'Sub'
suser = event.UserName

[DetectionEvent]
__header.0 = 'Acme'
__header.1 = event.Technique
msg = event.Detail
)";
  const auto doc = ts::parse(text);
  auto [config, errors] = quorlaneclient::loadSyslogConfig(doc.file, doc.order, verbose);
  // Each loading error becomes a non-fatal test failure, and the config is still returned as
  // loadSyslogConfig gave it.
  for (const auto& e : errors)
    ADD_FAILURE() << e.text();
  return config;
}

platform::Status FakeSyslogWriter::Alert(std::string_view text) {
  std::lock_guard lock(mutex_);
  ++alerts_;
  // failAfter_ lets that many calls through first. For example, failNext(2, "x", 1) lets the next
  // call succeed, fails the two after it, and then lets calls succeed again. Failed calls count in
  // alerts_ but are not stored in sent_.
  if (failAfter_ > 0) {
    --failAfter_;
  } else if (failures_ > 0) {
    --failures_;
    return platform::fail(failure_);
  }
  sent_.emplace_back(text);
  return {};
}

platform::Status FakeSyslogWriter::AlertAll(std::span<const std::string_view> texts, size_t& sent) {
  {
    std::lock_guard lock(mutex_);
    std::string call;
    for (const std::string_view text : texts)
      call += (call.empty() ? "" : " + ") + std::string(text);
    calls_.push_back(call);
  }
  return SyslogWriter::AlertAll(texts, sent);
}

platform::Status FakeSyslogWriter::Close() {
  std::lock_guard lock(mutex_);
  ++closes_;
  // The close is counted even when it is made to fail.
  if (!closeFailure_.empty())
    return platform::fail(closeFailure_);
  return {};
}

// The formatter itself is discarded; only the number of changes is kept.
void FakeSyslogWriter::SetFormatter(transport::SyslogFormatter) {
  std::lock_guard lock(mutex_);
  ++formatterChanges_;
}

void FakeSyslogWriter::failNext(int n, std::string error, int after) {
  std::lock_guard lock(mutex_);
  // Replaces any pending failure plan rather than adding to it.
  failures_ = n;
  failAfter_ = after;
  failure_ = std::move(error);
}

void FakeSyslogWriter::failCloseWith(std::string error) {
  std::lock_guard lock(mutex_);
  closeFailure_ = std::move(error);
}

std::vector<std::string> FakeSyslogWriter::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<std::string> FakeSyslogWriter::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeSyslogWriter::alerts() const {
  std::lock_guard lock(mutex_);
  return alerts_;
}

int FakeSyslogWriter::closes() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

int FakeSyslogWriter::formatterChanges() const {
  std::lock_guard lock(mutex_);
  return formatterChanges_;
}

}  // namespace testsupport
