#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/event_batch.h"
#include "platform/syslog_writer.h"
#include "platform/time_source.h"
#include "quorlaneclient/syslog/event_formatter.h"
#include "quorlaneclient/syslog/syslog_config.h"

namespace quorlaneclient {

// The feed handler of a syslog client, as the client wrapper holds it.
class SyslogFeedHandler {
 public:
  virtual ~SyslogFeedHandler() = default;
  // Ends every delivery retry at once and refuses later events.
  virtual void Close() = 0;
  // Filters, formats, delivers and copies one event. The text is the line sent
  // (empty when none was); an error means the event does not count as handled.
  virtual platform::Result<std::string> Handle(const std::string& event) = 0;
  // The same for one event of a received buffer: the line is left in the
  // batch, and the batch's end sends all of the buffer's lines and writes
  // their copies.
  virtual platform::Result<std::string> Handle(const std::string& event,
                                               platform::EventBatch& batch) = 0;
  virtual void SetCorrelationIDEnabled(bool enabled) = 0;
  virtual void SetFormatFloatsEnabled(bool enabled) = 0;
};

// The delivery meters, shared by every handler of the process.
struct SyslogMeters {
  static constexpr std::string_view kAttemptName = "quorlaneclient.syslog.attempt";
  static constexpr std::string_view kSuccessName = "quorlaneclient.syslog.success";
  static constexpr std::string_view kFailureName = "quorlaneclient.syslog.failure";
  std::atomic<uint64_t> attempt{0};  // first send attempts
  std::atomic<uint64_t> success{0};  // first attempts that went through
  std::atomic<uint64_t> failure{0};  // first attempts that failed (and were retried)
};
SyslogMeters& syslogMeters();

// The delivery counters of one handler, that is of one client. The partitions'
// tasks deliver at the same time, so each is a relaxed atomic. First attempts
// are the successes and the failures together: one count less per line.
struct DeliveryMeters {
  std::atomic<uint64_t> success{0};  // first attempts that went through
  std::atomic<uint64_t> failure{0};  // first attempts that failed
  std::atomic<uint64_t> retries{0};  // later attempts of failed lines
  std::atomic<uint64_t> bytes{0};    // bytes of the lines delivered
  std::atomic<int64_t> waiting{0};   // sends waiting in a retry now
};

class SyslogHandler : public SyslogFeedHandler {
 public:
  SyslogHandler(std::shared_ptr<const SyslogConfig> config,
                std::shared_ptr<platform::SyslogWriter> writer, platform::TimeSource& time);
  ~SyslogHandler() override;
  SyslogHandler(const SyslogHandler&) = delete;
  SyslogHandler& operator=(const SyslogHandler&) = delete;

  void Close() override;
  platform::Result<std::string> Handle(const std::string& event) override;
  platform::Result<std::string> Handle(const std::string& event,
                                       platform::EventBatch& batch) override;
  void SetCorrelationIDEnabled(bool enabled) override;
  void SetFormatFloatsEnabled(bool enabled) override;

  // Sends one line, retrying at the settings' RetryInterval until it is
  // delivered or the handler is closed; the error says it was not delivered.
  // No server configured is no error.
  platform::Status sendToSyslog(std::string_view line);
  // Sends the lines in order, each as the one above; `delivered` says how many
  // went before an error.
  platform::Status sendToSyslog(std::span<const std::string_view> lines, size_t& delivered);

  bool isClosed() const { return closed_.load(); }
  const DeliveryMeters& deliveryMeters() const { return delivery_; }
  const EventFormatter& formatter() const { return formatter_; }

 private:
  std::shared_ptr<platform::SyslogWriter> currentWriter() const;
  // Sends the batch's lines and writes their copies at once; without a
  // server a failed copy fails the batch's events.
  platform::Status endBatch(platform::EventBatch& batch);
  // The lines with their line feeds in one write to the rotating output or
  // the output file; a failure logs each line.
  platform::Status writeCopy(std::string_view copy);
  // After a failed first attempt: sends the line again every RetryInterval
  // until it goes or the handler closes.
  platform::Status retryUntilSent(std::string_view line, platform::Error last);
  platform::Error shutdownError(std::string_view line, int64_t attempts,
                                const platform::Error& last) const;

  std::shared_ptr<const SyslogConfig> config_;
  EventFormatter formatter_;
  platform::TimeSource& time_;

  mutable std::mutex writerMutex_;
  std::shared_ptr<platform::SyslogWriter> writer_;  // none without a server, and after Close

  std::stop_source done_;  // raised by Close; wakes every waiting retry
  std::once_flag closeOnce_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> correlationIDEnabled_{false};
  std::atomic<bool> formatFloatsEnabled_{false};
  DeliveryMeters delivery_;
};

// The TLS settings of a client's syslog connection: the system's authorities,
// the extra authority of ca_path and the client certificate and key. The error
// is the text a failed client start reports. With `problems`, every problem of
// the files is listed there under its key, and the certificates' validity
// dates are checked too.
platform::Result<std::shared_ptr<platform::TlsClientConfig>> syslogTlsConfig(
    const SyslogConfig& config, ini::Problems* problems = nullptr);

// Creates the feed handler of one client and connects it to the syslog server
// of its settings (UDP, TCP, or TLS with a client certificate), unless a
// writer is given or lines are not sent to a server. The errors are the texts
// a failed client start reports.
platform::Result<std::shared_ptr<SyslogHandler>> NewSyslogOriginator(
    std::shared_ptr<const SyslogConfig> config,
    std::shared_ptr<platform::SyslogWriter> writer = nullptr,
    platform::TimeSource& time = platform::realTimeSource());

}  // namespace quorlaneclient
