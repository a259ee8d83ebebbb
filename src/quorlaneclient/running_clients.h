#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "meters/lifecycle.h"
#include "platform/error.h"
#include "platform/time_source.h"
#include "quorlaneclient/config/base_properties.h"

namespace quorlaneclient {

class MetricsRegistry;

// One started client as the supervisor sees it.
class ManagedClient {
 public:
  virtual ~ManagedClient() = default;
  // Fails with a refusal when the client file's content is wrong: starting
  // again without a change of the file would fail the same way. Any other
  // failure (a receiver not up yet, a directory not there yet) may pass.
  virtual platform::Status Start(const BasicProperties& props) = 0;
  virtual void Stop() = 0;
  // Appends a line to the client's own log, which exists in every mode, also
  // when the start failed before the client opened it.
  virtual void noteInOwnLog(const BasicProperties& props, std::string_view line) {
    (void)props;
    (void)line;
  }
};

using ClientFactory = std::function<std::unique_ptr<ManagedClient>(const std::string& configPath)>;

// The longest pause between two start attempts of a client.
inline constexpr std::chrono::seconds kLongestStartRetry{30};

// One client file's client: started at once, and when that fails for a
// reason that may pass, started again with back-off on its own task until it
// starts or is stopped. Its state is what the reporters read.
class ClientSlot {
 public:
  ClientSlot(std::string configPath, const BasicProperties& props, const ClientFactory& factory,
             platform::TimeSource& time);
  ~ClientSlot();  // stops the client
  ClientSlot(const ClientSlot&) = delete;
  ClientSlot& operator=(const ClientSlot&) = delete;

  // The first attempt; its outcome.
  platform::Status start();
  // Ends the retries, then stops the client if it runs.
  void stop();

  std::shared_ptr<const meters::ClientLifecycle> lifecycle() const { return lifecycle_; }

 private:
  // One attempt with a new client; true when it ends the attempts.
  bool attempt(platform::Status& outcome);
  void retry(std::stop_token stop);
  int64_t now() const;

  const std::string path_;
  const BasicProperties& props_;
  const ClientFactory& factory_;
  platform::TimeSource& time_;
  const std::shared_ptr<meters::ClientLifecycle> lifecycle_ =
      std::make_shared<meters::ClientLifecycle>();
  // Set by the first attempt or by the retry task, read after that task ended.
  std::unique_ptr<ManagedClient> client_;
  std::jthread retrier_;
  bool stopped_ = false;
};

// The clients of the daemon, keyed by configuration file path exactly as
// given, with those whose start failed. Used by one task at a time (the main
// task, then the supervisor), so it has no lock.
class RunningClients {
 public:
  // registry: where every client's state is shown; may be none.
  RunningClients(BasicProperties props, ClientFactory factory,
                 platform::TimeSource& time = platform::realTimeSource(),
                 MetricsRegistry* registry = nullptr)
      : props_(std::move(props)), factory_(std::move(factory)), time_(time), registry_(registry) {}
  ~RunningClients();

  // Starts the client of a configuration file and keeps it, also when the
  // start failed: one that may pass is retried until it succeeds, one on the
  // file's content waits for the file to change (unless the file is gone).
  // Returns the first attempt's outcome.
  platform::Status startClient(const std::string& configPath);
  // Stops and forgets the client of a configuration file, if there is one.
  void stopClient(const std::string& configPath);
  bool contains(const std::string& configPath) const { return clients_.contains(configPath); }
  // Stops every client at once, one task each, and waits for all of them.
  void shutdown();

  const BasicProperties& properties() const { return props_; }

 private:
  BasicProperties props_;
  ClientFactory factory_;
  platform::TimeSource& time_;
  MetricsRegistry* registry_;
  std::map<std::string, std::unique_ptr<ClientSlot>> clients_;
};

// A client's name: its file's name without the extension.
std::string clientName(std::string_view configPath);

}  // namespace quorlaneclient
