#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/inotify_watcher.h"
#include "platform/time_source.h"
#include "quorlaneclient/supervisor.h"

namespace quorlaneclient {

// Watches the client configuration directory and turns its changes into
// actions for the supervisor: a file removed or renamed away at once, a
// created, renamed-in or changed file after a quiet period without further
// changes to it.
class ConfigWatcher {
 public:
  static constexpr std::chrono::seconds kQuietPeriod{10};
  // The kinds of change watched: modify, attrib, moved from/to, create,
  // delete, delete self, move self.
  static constexpr uint32_t kWatchMask = 0xFC6;

  ConfigWatcher(ControlQueue& control, std::stop_token stopRequest, std::string dir,
                platform::TimeSource& time)
      : control_(control), stopRequest_(stopRequest), dir_(std::move(dir)), time_(time) {}
  ~ConfigWatcher();

  // The watcher task: runs until the stop request or a failure of the facility.
  // `watching` is called once the directory is watched, or watching has failed,
  // before any action is sent.
  void run(const std::function<void()>& watching = {});

 private:
  struct ConfigEvent {
    std::string fileName;
    std::unique_ptr<platform::Timer> eventTimer;
  };
  struct FiredSend {
    std::jthread task;
    std::atomic<bool> done{false};
  };

  bool concernsClients(const platform::WatchEvent& event) const;
  void handleCreateAndModify(const std::string& path);
  void createModifyEvent(const std::string& path);
  void send(uint32_t type, std::string value);
  void finish(const std::optional<platform::Error>& failure, bool stopRequested);
  void cancelQuietPeriods();

  ControlQueue& control_;
  std::stop_token stopRequest_;
  std::string dir_;
  platform::TimeSource& time_;

  // A file's quiet-period timer, kept from its first change until the watcher
  // ends, so that the end waits for every callback.
  std::shared_mutex eventMapMutex_;
  std::map<std::string, std::shared_ptr<ConfigEvent>> eventMap_;

  // Triggered when the watcher ends: a quiet period that has ended and waits to
  // hand over its action gives it up.
  std::stop_source finishing_;
  std::mutex firedMutex_;
  std::vector<std::unique_ptr<FiredSend>> fired_;
};

}  // namespace quorlaneclient
