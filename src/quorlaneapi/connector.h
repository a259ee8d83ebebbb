#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "platform/logger.h"
#include "platform/time_source.h"
#include "quorlaneapi/http_client.h"
#include "quorlaneapi/logging.h"
#include "quorlaneapi/records.h"
#include "quorlaneapi/stream_meters.h"

namespace quorlaneapi {

struct ClientContext;
class OffsetMap;
class StreamWorker;
class DiscoveryWorker;

// One streaming API client: discovers the configured partitions, streams
// each, hands every event to the handler and keeps the offsets file.
class QuorlaneClient : public SimpleClient {
 public:
  ~QuorlaneClient() override;
  // Starts discovery and returns once the first discovery is under way.
  void Start() override;
  // Stops discovery and every stream and writes the offsets a last time.
  void Shutdown() override;

 private:
  friend platform::Result<std::unique_ptr<QuorlaneClient>> NewClient(
      std::shared_ptr<const ConnectorConfig>, EventHandler, std::shared_ptr<platform::Logger>,
      const std::string&, platform::TimeSource&, std::shared_ptr<HttpClient>, RejectedEventSink,
      std::shared_ptr<StreamMeters>);
  QuorlaneClient() = default;

  std::unique_ptr<ClientContext> ctx_;
  std::unique_ptr<OffsetMap> offsets_;
  std::unique_ptr<StreamWorker> streamWorker_;
  std::unique_ptr<DiscoveryWorker> discoveryWorker_;
  // Start runs on a task of its own while Shutdown may come from any thread.
  std::mutex stateMutex_;
  bool started_ = false;
  bool stopped_ = false;
};

// Nothing runs and nothing is sent until Start. Fails when the offsets file
// cannot be opened. http: the HTTP client to use instead of the process-wide one.
// rejected: where the events that the handler refuses for good are kept.
// meters: where the client counts its discoveries and each partition's events
// and state (the client keeps its own when none is given).
platform::Result<std::unique_ptr<QuorlaneClient>> NewClient(
    std::shared_ptr<const ConnectorConfig> config, EventHandler handler,
    std::shared_ptr<platform::Logger> logger, const std::string& offsetsPath,
    platform::TimeSource& time = platform::realTimeSource(),
    std::shared_ptr<HttpClient> http = nullptr, RejectedEventSink rejected = nullptr,
    std::shared_ptr<StreamMeters> meters = nullptr);

}  // namespace quorlaneapi
