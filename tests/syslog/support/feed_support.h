#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/logger.h"
#include "quorlaneclient/syslog/syslog_config.h"
#include "transport/syslog_writer.h"

namespace testsupport {

// Collects the process-wide log, date and time stripped, while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Lines that start with the prefix.
  std::vector<std::string> linesStartingWith(std::string_view prefix) const;
  // Waits (generously) until some line starts with the prefix.
  bool waitForLine(std::string_view prefix, size_t count = 1) const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<platform::Writer> previous_;
};

// The keys of a client file's "Syslog" section; a key mapped to nullopt is left out.
using SyslogKeys = std::map<std::string, std::optional<std::string>>;

// A feed configuration: the "Syslog" section of the settings tests, for
// 127.0.0.1:514 over tcp, changed by `keys`; LoginEvent, AuditEvent and
// DetectionEvent (whose header shows event.Technique) switched on as types,
// AuditEvent_login and SubOnly as subtypes, with their mapping sections.
// Loading errors fail the test and give nullptr.
std::shared_ptr<quorlaneclient::SyslogConfig> feedConfig(const SyslogKeys& keys = {},
                                                         bool verbose = false);

// A stand-in for the syslog connection: records every message, fails on demand.
class FakeSyslogWriter : public transport::SyslogWriter {
 public:
  platform::Status Alert(std::string_view text) override;
  platform::Status Crit(std::string_view text) override { return Alert(text); }
  platform::Status Debug(std::string_view text) override { return Alert(text); }
  platform::Status Emerg(std::string_view text) override { return Alert(text); }
  platform::Status Err(std::string_view text) override { return Alert(text); }
  platform::Status Info(std::string_view text) override { return Alert(text); }
  platform::Status Notice(std::string_view text) override { return Alert(text); }
  platform::Status Warning(std::string_view text) override { return Alert(text); }
  platform::Status AlertAll(std::span<const std::string_view> texts, size_t& sent) override;
  platform::Status Close() override;
  void SetFormatter(transport::SyslogFormatter formatter) override;

  // The next n Alert calls fail with `error`, after `after` more that go.
  void failNext(int n, std::string error = "boom", int after = 0);
  void failCloseWith(std::string error);

  std::vector<std::string> sent() const;
  // Each AlertAll as its texts joined by " + ".
  std::vector<std::string> calls() const;
  int alerts() const;
  int closes() const;
  int formatterChanges() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_, calls_;
  int alerts_ = 0, closes_ = 0, formatterChanges_ = 0, failures_ = 0, failAfter_ = 0;
  std::string failure_, closeFailure_;
};

}  // namespace testsupport
