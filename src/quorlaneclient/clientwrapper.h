#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "pipeline/delivery_policy.h"
#include "pipeline/file_output.h"
#include "platform/error.h"
#include "platform/file_writer.h"
#include "platform/logger.h"
#include "platform/work_pool.h"
#include "quorlaneapi/connector.h"
#include "quorlaneclient/metrics/meters_registry.h"
#include "quorlaneclient/metrics/stats_line.h"
#include "quorlaneclient/running_clients.h"
#include "quorlaneclient/syslog/syslog_handler.h"
#include "settings/ini.h"

namespace quorlaneclient {

// Names derived from a client configuration file path.
struct ClientPaths {
  std::string baseName;    // the file's name without its extension
  std::string outputPath;  // where the client's events are copied
  std::string offsetsPath;
  std::string logPath;  // the client's own log
  // Beside the log: the events the client refused for good, each kept whole.
  std::string rejectedEventsPath;
};
ClientPaths deriveClientPaths(const std::string& configPath, const BasicProperties& props,
                              const std::string& baseLogDir);

// Re-indents a JSON text with four spaces per level, keeping names, strings and
// numbers byte for byte, except that a lone surrogate escape becomes text
// ("\ud800" is written "\\ud800"), as every event decode reads it. Fails with
// a refusal, writing nothing, when the text is not JSON.
// With `keyField`, `key` gets that member's text (platform::memberText), or
// stays empty when the event has none.
platform::Result<std::string> indentJson(std::string_view text, std::string_view keyField = {},
                                         std::string* key = nullptr);

// One client: its streaming client, its feed handler or JSON printer, its output
// file and its own log, wired together from one configuration file.
class ClientWrapper : public ManagedClient {
 public:
  // registry: where the client's counters are shown while it runs; may be none.
  ClientWrapper(std::string config, std::string baseLogDir, MetricsRegistry* registry = nullptr)
      : config_(std::move(config)), baseLogDir_(std::move(baseLogDir)), registry_(registry) {}
  ~ClientWrapper() override;

  platform::Status Start(const BasicProperties& props) override;
  void Stop() override;
  void noteInOwnLog(const BasicProperties& props, std::string_view line) override;

  // How often a JSON client retries a failed write of its output file.
  static constexpr std::chrono::seconds kOutputRetryInterval{10};

  // The event handler of every output format but syslog: the event as indented
  // JSON into the output file, written with the rest of the buffer's at its end.
  platform::Result<std::string> printFeedToStdOut(const std::string& event,
                                                  pipeline::EventBatch& batch);
  // One event written at once.
  platform::Result<std::string> printFeedToStdOut(const std::string& event);

 private:
  // Writes the output of one buffer's events in one piece, retried until it
  // is written or the client stops.
  platform::Status writeOutput(pipeline::EventBatch& batch);
  // The JSON of the records Kafka took, copied to the output file once: a
  // failure is logged and counted, and the events are still handled.
  void copyJson(const pipeline::Records& records);

  std::string config_;
  std::string baseLogDir_;
  MetricsRegistry* registry_;
  std::unique_ptr<StatsReporter> stats_;
  std::unique_ptr<quorlaneapi::QuorlaneClient> QlClient;
  std::shared_ptr<SyslogHandler> syslogOriginator;
  std::shared_ptr<platform::FileWriter> clientOutputFile;
  std::shared_ptr<platform::Logger> outputRotateLogger;
  // The JSON output file as the events' destination; none without one.
  std::stop_source deliveryStop_;  // raised first at Stop: ends every retry
  std::shared_ptr<meters::DeliveryMeters> outputMeters_ =
      std::make_shared<meters::DeliveryMeters>();
  std::unique_ptr<pipeline::FileOutput> jsonOutput_;
  std::unique_ptr<pipeline::DeliveryPolicy> jsonPolicy_;
  // The Kafka topic in the syslog server's or the JSON file's place; none
  // without a [Kafka] section. The output file is then a copy of it.
  std::shared_ptr<transport::KafkaDestination> kafka_;
  platform::ClientLog deliveryLog_;
  // Starts the client on the shared pool: the start only queues the first
  // discovery, so it needs no thread of its own. Last member: cancelled and
  // waited for before the client it starts goes away.
  std::unique_ptr<platform::SerialTask> startTask_;
};

// A client factory for the running-clients map.
ClientFactory clientWrapperFactory(std::string baseLogDir, MetricsRegistry* registry = nullptr);

}  // namespace quorlaneclient
