#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "meters/delivery.h"
#include "pipeline/delivery_policy.h"
#include "pipeline/event_batch.h"
#include "pipeline/file_output.h"
#include "platform/error.h"
#include "platform/file_writer.h"
#include "platform/logger.h"
#include "platform/time_source.h"
#include "quorlaneclient/syslog/event_formatter.h"
#include "quorlaneclient/syslog/syslog_config.h"
#include "transport/kafka_output.h"
#include "transport/syslog_writer.h"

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
                                               pipeline::EventBatch& batch) = 0;
  virtual void SetCorrelationIDEnabled(bool enabled) = 0;
  virtual void SetFormatFloatsEnabled(bool enabled) = 0;
};

// The delivery meters, shared by every handler of the process: first
// attempts are the successes and the failures together.
struct SyslogMeters {
  static constexpr std::string_view kAttemptName = "quorlaneclient.syslog.attempt";
  static constexpr std::string_view kSuccessName = "quorlaneclient.syslog.success";
  static constexpr std::string_view kFailureName = "quorlaneclient.syslog.failure";
  meters::DeliveryMeters counts;
  uint64_t attempts() const { return success() + failure(); }
  uint64_t success() const { return counts.success.load(std::memory_order_relaxed); }
  uint64_t failure() const { return counts.failure.load(std::memory_order_relaxed); }
};
SyslogMeters& syslogMeters();

using meters::DeliveryMeters;

// What a feed handler writes to besides the server, and where it tells of
// trouble: the files and log its client opened, apart from the settings.
struct SyslogOutputs {
  std::shared_ptr<platform::FileWriter> copyFile;  // the output file, or none
  // The rotating output; when set, it takes the output file's place.
  std::shared_ptr<platform::Logger> rotatingCopy;
  platform::ClientLog log;  // the client's log
  // The Kafka topic that takes the lines in the syslog server's place; none
  // without one. Its owner stops and closes it.
  std::shared_ptr<transport::KafkaDestination> kafka;
};

class SyslogHandler : public SyslogFeedHandler {
 public:
  SyslogHandler(std::shared_ptr<const SyslogConfig> config,
                std::shared_ptr<transport::SyslogWriter> writer, platform::TimeSource& time,
                SyslogOutputs outputs = {});
  ~SyslogHandler() override;
  SyslogHandler(const SyslogHandler&) = delete;
  SyslogHandler& operator=(const SyslogHandler&) = delete;

  void Close() override;
  platform::Result<std::string> Handle(const std::string& event) override;
  platform::Result<std::string> Handle(const std::string& event,
                                       pipeline::EventBatch& batch) override;
  void SetCorrelationIDEnabled(bool enabled) override;
  void SetFormatFloatsEnabled(bool enabled) override;

  // Ends every delivery retry and every wait for the syslog server at once,
  // without closing anything: a stopping client's streams end their buffers
  // with it, and only then is the handler closed.
  void StopDelivery();

  // Sends one line, retrying at the settings' RetryInterval until it is
  // delivered or the handler is closed; the error says it was not delivered.
  // No server configured is no error.
  platform::Status sendToSyslog(std::string_view line);

  bool isClosed() const { return closed_.load(); }
  // The syslog server's counters, and those of the copy in the output file.
  const DeliveryMeters& deliveryMeters() const { return delivery_; }
  const DeliveryMeters& copyMeters() const { return copyMeters_; }
  // The connection to the server, for its redial count; none without one.
  std::shared_ptr<const transport::NetSyslogWriter> connection() const { return connection_; }
  // Whether lines are copied to an output file, and whether that copy is
  // where events go (no server): then it is retried like a server, and a
  // failed copy holds the partition.
  bool hasCopy() const { return copyOutput().has_value(); }
  bool copyIsOnlyDestination() const {
    return hasCopy() && !config_->SendToServer && outputs_.kafka == nullptr;
  }
  const EventFormatter& formatter() const { return formatter_; }

 private:
  // The syslog server as a destination of records.
  class ServerOutput : public pipeline::Output {
   public:
    explicit ServerOutput(SyslogHandler& handler) : handler_(handler) {}
    platform::Status write(const pipeline::Records& records, size_t& written) override;
    std::string name() const override { return "syslog server"; }

   private:
    SyslogHandler& handler_;
  };

  std::shared_ptr<transport::SyslogWriter> currentWriter() const;
  // Sends the batch's lines, then copies those that went, at once.
  platform::Status endBatch(pipeline::EventBatch& batch);
  // The lines to the server through the delivery policy; `delivered` says how
  // many went.
  platform::Status deliverToServer(const pipeline::Records& lines, size_t& delivered,
                                   meters::OutputWait* wait);
  // The copy's destination, when there is one.
  std::optional<pipeline::FileOutput> copyOutput() const;
  // The copy beside a server: written once, a failure logged for each line
  // and counted, and the events still handled.
  void writeCopy(pipeline::FileOutput& copy, const pipeline::Records& lines);
  platform::Error shutdownError(std::string_view line, int64_t attempts,
                                const platform::Error& last) const;

  std::shared_ptr<const SyslogConfig> config_;
  SyslogOutputs outputs_;
  EventFormatter formatter_;
  platform::TimeSource& time_;

  mutable std::mutex writerMutex_;
  std::shared_ptr<transport::SyslogWriter> writer_;  // none without a server, and after Close
  // The writer when it is a network connection, kept after Close so that its
  // counters stay readable.
  const std::shared_ptr<const transport::NetSyslogWriter> connection_;

  std::stop_source done_;  // raised by StopDelivery and Close; wakes every waiting retry
  std::once_flag closeOnce_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> correlationIDEnabled_{false};
  std::atomic<bool> formatFloatsEnabled_{false};
  DeliveryMeters delivery_;
  DeliveryMeters copyMeters_;
  ServerOutput serverOutput_{*this};
  pipeline::DeliveryPolicy serverPolicy_;
};

// The TLS settings of a client's syslog connection: the system's authorities,
// the extra authority of ca_path and the client certificate and key. The error
// is the text a failed client start reports. With `problems`, every problem of
// the files is listed there under its key, and the certificates' validity
// dates are checked too.
platform::Result<std::shared_ptr<transport::TlsClientConfig>> syslogTlsConfig(
    const SyslogConfig& config, ini::Problems* problems = nullptr);

// Creates the feed handler of one client and connects it to the syslog server
// of its settings (UDP, TCP, or TLS with a client certificate), unless a
// writer is given or lines are not sent to a server. The errors are the texts
// a failed client start reports.
platform::Result<std::shared_ptr<SyslogHandler>> NewSyslogOriginator(
    std::shared_ptr<const SyslogConfig> config,
    std::shared_ptr<transport::SyslogWriter> writer = nullptr,
    platform::TimeSource& time = platform::realTimeSource(), SyslogOutputs outputs = {});

}  // namespace quorlaneclient
