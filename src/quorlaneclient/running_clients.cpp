#include "quorlaneclient/running_clients.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/logger.h"
#include "platform/path.h"
#include "platform/text.h"
#include "quorlaneclient/metrics/meters_registry.h"

namespace quorlaneclient {

using meters::ClientState;

namespace {

constexpr std::chrono::seconds kFirstStartRetry{1};

}  // namespace

std::string clientName(std::string_view configPath) {
  std::string name = platform::baseName(configPath);
  if (const auto dot = name.rfind('.'); dot != std::string::npos)
    name.erase(dot);
  return name;
}

ClientSlot::ClientSlot(std::string configPath, const BasicProperties& props,
                       const ClientFactory& factory, platform::TimeSource& time)
    : path_(std::move(configPath)), props_(props), factory_(factory), time_(time) {}

ClientSlot::~ClientSlot() {
  stop();
}

int64_t ClientSlot::now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             time_.monotonicNow().time_since_epoch())
      .count();
}

bool ClientSlot::attempt(platform::Status& outcome) {
  auto client = factory_(path_);
  outcome = client->Start(props_);
  if (outcome) {
    client_ = std::move(client);
    lifecycle_->set(ClientState::Running, now());
    return true;
  }
  const std::string reason = outcome.error().text();
  if (outcome.error().isRefusal()) {
    // Starting again would fail the same way: the file must change first.
    const std::string line =
        fmt::format("ERROR[main]: Unable to start client: {} reason: {}", path_, reason);
    platform::logLine(line);
    client->noteInOwnLog(props_, line);
    lifecycle_->set(ClientState::FailedConfiguration, now(), reason);
    return true;
  }
  lifecycle_->set(ClientState::RetryingStart, now(), reason);
  return false;
}

platform::Status ClientSlot::start() {
  lifecycle_->set(ClientState::Starting, now());
  platform::Status outcome;
  if (!attempt(outcome)) {
    retrier_ = std::jthread([this](std::stop_token stop) { retry(std::move(stop)); });
  }
  return outcome;
}

void ClientSlot::retry(std::stop_token stop) {
  std::chrono::seconds pause = kFirstStartRetry;
  platform::Status outcome = platform::fail(lifecycle_->snapshot().reason);
  for (int attempts = 2;; ++attempts) {
    const std::string line =
        fmt::format("WARN[main]: Unable to start client: {} reason: {} - starting it again in {}",
                    path_, outcome.error().text(), platform::formatDuration(pause));
    platform::logLine(line);
    factory_(path_)->noteInOwnLog(props_, line);
    platform::sleepFor(time_, pause, stop);
    if (stop.stop_requested())
      return;
    if (attempt(outcome)) {
      if (outcome)
        platform::logf("INFO[main]: Client started on attempt #{}: {}", attempts, path_);
      return;
    }
    pause =
        std::min(pause * 2, std::chrono::duration_cast<std::chrono::seconds>(kLongestStartRetry));
  }
}

void ClientSlot::stop() {
  if (stopped_)
    return;
  stopped_ = true;
  if (retrier_.joinable()) {
    retrier_.request_stop();
    retrier_.join();  // an attempt in progress ends first
  }
  lifecycle_->set(ClientState::Stopping, now());
  if (client_) {
    client_->Stop();
    client_.reset();
  }
}

RunningClients::~RunningClients() {
  // Whatever was not stopped (a start that failed before the daemon ran)
  // ends its retries here.
  clients_.clear();
}

platform::Status RunningClients::startClient(const std::string& configPath) {
  platform::logf("INFO[main]: Add client and start it for: {}", configPath);
  auto slot = std::make_unique<ClientSlot>(configPath, props_, factory_, time_);
  if (registry_ != nullptr)
    registry_->track(configPath, clientName(configPath), slot->lifecycle());
  platform::Status started = slot->start();
  // A file that is gone by its start (created and removed again) leaves no
  // client to show: it comes back with the file.
  struct stat st {};
  if (!started && started.error().isRefusal() && ::stat(configPath.c_str(), &st) != 0 &&
      errno == ENOENT) {
    if (registry_ != nullptr)
      registry_->untrack(configPath);
    return started;
  }
  clients_[configPath] = std::move(slot);
  return started;
}

void RunningClients::stopClient(const std::string& configPath) {
  platform::logf("INFO[main]: Remove client in map and stop it: {}", configPath);
  const auto it = clients_.find(configPath);
  if (it == clients_.end())
    return;
  it->second->stop();
  clients_.erase(it);
  if (registry_ != nullptr)
    registry_->untrack(configPath);
}

void RunningClients::shutdown() {
  {
    std::vector<std::jthread> stopping;
    for (auto& [path, slot] : clients_) {
      stopping.emplace_back([s = slot.get()] { s->stop(); });
    }
  }  // joins every stop task
  platform::logf("INFO[main]: All client are stopped");
}

}  // namespace quorlaneclient
