#include "quorlaneclient/running_clients.h"

#include <thread>
#include <vector>

#include "platform/logger.h"

namespace quorlaneclient {

void RunningClients::startClient(const std::string& configPath) {
  platform::logf("INFO[main]: Add client and start it for: {}", configPath);
  auto client = factory_(configPath);
  if (auto started = client->Start(props_); !started) {
    platform::logf("ERROR[main]: Unable to start client: {} reason: {}", configPath,
                   started.error());
    return;  // the client is dropped with whatever its start had opened
  }
  clients_[configPath] = std::move(client);
}

void RunningClients::stopClient(const std::string& configPath) {
  platform::logf("INFO[main]: Remove client in map and stop it: {}", configPath);
  const auto it = clients_.find(configPath);
  if (it == clients_.end())
    return;
  it->second->Stop();
  clients_.erase(it);
}

void RunningClients::shutdown() {
  {
    std::vector<std::jthread> stopping;
    for (auto& [path, client] : clients_) {
      stopping.emplace_back([c = client.get()] { c->Stop(); });
    }
  }  // joins every stop task
  platform::logf("INFO[main]: All client are stopped");
}

}  // namespace quorlaneclient
