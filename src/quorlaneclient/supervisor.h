#pragma once

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/channel.h"
#include "platform/error.h"
#include "platform/time_source.h"
#include "quorlaneclient/running_clients.h"

namespace quorlaneclient {

enum ActionType : uint32_t {
  actionCreateModify = 1,
  actionDelete = 2,
  actionExit = 4,
  actionError = 8,
};

// A command from the configuration watcher to the supervisor.
struct Action {
  std::string Value;
  uint32_t ActionType = 0;
};

// Unbuffered: a sender waits until the supervisor has taken its action.
using ControlQueue = platform::Channel<std::shared_ptr<Action>>;

// Whether a name has the extension of a client configuration file: from its
// last "." to the end, exactly ".cfg". Backups such as "c1.cfg~" or
// "c1.cfg.bak" do not.
bool isClientConfigName(std::string_view name);

// Whether a directory entry is a client configuration file: its name passes
// isClientConfigName and it is a regular file, or a symbolic link to one.
// `type` is the entry's d_type where the directory listing gives it;
// DT_UNKNOWN reads the kind with lstat. Start-up and the watcher both decide
// with this, so they never disagree on what is a client.
bool isClientConfigFile(const std::string& dir, std::string_view name,
                        unsigned char type = DT_UNKNOWN);

// The client configuration files of a directory, sorted by name, as directory
// + "/" + name.
platform::Result<std::vector<std::string>> loadClientConfigFiles(const std::string& dir);

// Waits out the pause between two starts; false when the daemon is to stop
// instead.
using StartPause = std::function<bool(std::chrono::milliseconds)>;

// Starts one client per configuration file found, each start followed by the
// properties' clientStartPause (no wait when it is 0). A pause that ends in a
// stop leaves the remaining files unstarted. `listed` runs once the directory
// has been read, before the first client starts.
platform::Status bootstrap(RunningClients& clients, const StartPause& pause,
                           const std::function<void()>& listed = {});

// The supervisor task: starts the watcher and carries out its actions one at a
// time until the watcher stops or fails; then stops every client and reports
// on the finished queue. Returns the watcher's failure, which must end the
// process with an error: a service manager restarts only a failed process.
platform::Status clientControl(RunningClients& clients, std::stop_token stopRequest,
                               platform::Channel<bool>& finished, platform::TimeSource& time);

}  // namespace quorlaneclient
