#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/error.h"
#include "quorlaneclient/config/base_properties.h"

namespace quorlaneclient {

// One started client as the supervisor sees it.
class ManagedClient {
 public:
  virtual ~ManagedClient() = default;
  virtual platform::Status Start(const BasicProperties& props) = 0;
  virtual void Stop() = 0;
};

using ClientFactory = std::function<std::unique_ptr<ManagedClient>(const std::string& configPath)>;

// The map of running clients, keyed by configuration file path exactly as given.
// Used by one task at a time (the main task, then the supervisor), so it has no lock.
class RunningClients {
 public:
  RunningClients(BasicProperties props, ClientFactory factory)
      : props_(std::move(props)), factory_(std::move(factory)) {}

  // Starts the client of a configuration file and keeps it when it started.
  void startClient(const std::string& configPath);
  // Stops and forgets the client of a configuration file, if there is one.
  void stopClient(const std::string& configPath);
  bool contains(const std::string& configPath) const { return clients_.contains(configPath); }
  // Stops every client at once, one task each, and waits for all of them.
  void shutdown();

  const BasicProperties& properties() const { return props_; }

 private:
  BasicProperties props_;
  ClientFactory factory_;
  std::map<std::string, std::unique_ptr<ManagedClient>> clients_;
};

}  // namespace quorlaneclient
