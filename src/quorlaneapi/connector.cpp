#include "quorlaneapi/connector.h"

#include <fmt/format.h>

#include "platform/text.h"
#include "quorlaneapi/offsets.h"
#include "quorlaneapi/workers.h"

namespace quorlaneapi {

platform::Result<std::unique_ptr<QuorlaneClient>> NewClient(
    std::shared_ptr<const ConnectorConfig> config, EventHandler handler,
    std::shared_ptr<platform::Logger> logger, const std::string& offsetsPath,
    platform::TimeSource& time, std::shared_ptr<HttpClient> http, RejectedEventSink rejected,
    std::shared_ptr<StreamMeters> meters) {
  std::unique_ptr<QuorlaneClient> client(new QuorlaneClient());
  client->ctx_ =
      std::make_unique<ClientContext>(std::move(config), std::move(logger), time, std::move(http));
  auto& ctx = *client->ctx_;
  ctx.rejectedEvents = std::move(rejected);
  if (meters)
    ctx.meters = std::move(meters);
  auto offsets = OffsetMap::create(offsetsPath, ctx.config->Offsets, ctx.log);
  if (!offsets)
    return platform::fail(platform::Error::withStack(fmt::format(
        "quorlane[connector]: failed to open stream offset file, error=[{:+}]", offsets.error())));
  client->offsets_ = std::move(*offsets);
  client->streamWorker_ =
      std::make_unique<StreamWorker>(ctx, std::move(handler), *client->offsets_);
  client->discoveryWorker_ = std::make_unique<DiscoveryWorker>(ctx, *client->streamWorker_);
  client->streamWorker_->setDiscoveryWorker(client->discoveryWorker_.get());
  return client;
}

QuorlaneClient::~QuorlaneClient() {
  if (discoveryWorker_)
    Shutdown();
}

void QuorlaneClient::Start() {
  runTask("QuorlaneClient", *ctx_->log.logger(), [this] {
    // Held to the end: a Shutdown that comes meanwhile closes what this started.
    std::lock_guard lock(stateMutex_);
    if (started_ || stopped_)
      return;
    started_ = true;
    discoveryWorker_->start();
    ctx_->log.Infof("Start discoveryWorker");
    auto work = std::make_shared<DiscoveryWork>();
    work->config = ctx_->config;
    work->streamPartition = -1;
    discoveryWorker_->addWork(std::move(work));
  });
}

void QuorlaneClient::Shutdown() {
  {
    std::lock_guard lock(stateMutex_);
    if (stopped_)
      return;
    stopped_ = true;
  }
  auto& log = ctx_->log;
  log.Infof("Shutdown called on client…");
  discoveryWorker_->close();
  log.Tracef("Successfully closed discoveryWorker and will now call client.offsets.close()…");
  auto [values, error] = offsets_->close();
  if (error) {
    log.Errorf("Failed to close offsets and persist to file={} due to error=[{:+}]",
               platform::quote(offsets_->path()), *error);
    return;
  }
  log.Infof("Successfully closed offsetMap=\"{}\" and persisted it to file={}", offsetsText(values),
            platform::quote(offsets_->path()));
}

}  // namespace quorlaneapi
