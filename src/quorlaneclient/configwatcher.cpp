#include "quorlaneclient/configwatcher.h"

#include <sys/inotify.h>

#include "platform/inotify_watcher.h"
#include "platform/logger.h"

namespace quorlaneclient {

using platform::logf;

ConfigWatcher::~ConfigWatcher() {
  finishing_.request_stop();
  cancelQuietPeriods();
  std::lock_guard lock(firedMutex_);
  fired_.clear();  // joins
}

// Disables the timers outside the map's lock: disable() waits for a callback
// that is running, and a callback may itself be waiting for a lock here. Once
// this returns no callback runs any more, so none touches the watcher later.
void ConfigWatcher::cancelQuietPeriods() {
  std::map<std::string, std::shared_ptr<ConfigEvent>> events;
  {
    std::unique_lock lock(eventMapMutex_);
    events.swap(eventMap_);
  }
  for (auto& [path, event] : events)
    event->eventTimer->disable();
}

void ConfigWatcher::send(uint32_t type, std::string value) {
  control_.send(std::make_shared<Action>(Action{std::move(value), type}));
}

void ConfigWatcher::run(const std::function<void()>& watching) {
  auto ready = [&] {
    if (watching)
      watching();
  };
  auto created = platform::InotifyWatcher::create();
  if (!created) {
    ready();
    send(actionError,
         fmt::format("creating the configuration file watcher failed: {}", created.error()));
    return;
  }
  auto& watcher = **created;
  std::optional<platform::Error> failure;
  bool stopRequested = false;
  auto added = watcher.add(dir_, kWatchMask);
  ready();
  if (!added) {
    send(actionError, fmt::format("adding {} to the configuration file watcher failed: {}", dir_,
                                  added.error()));
    if (auto closed = watcher.close(); !closed) {
      logf("WARN[configwatcher]: Closing configwatcher failed: {}", closed.error());
    }
    finish(std::nullopt, false);
    return;
  }
  for (bool watching = true; watching;) {
    auto next = watcher.next(stopRequest_);
    if (std::holds_alternative<platform::InotifyWatcher::Stopped>(next)) {
      logf("INFO[configwatcher]: Closing configwatcher");
      stopRequested = true;
      break;
    }
    if (auto* error = std::get_if<platform::Error>(&next)) {
      logf("ERROR[configwatcher]: Failure from watcher.Error: {}", *error);
      failure = *error;
      send(actionError, error->text());
      break;
    }
    for (const auto& event : std::get<std::vector<platform::WatchEvent>>(next)) {
      if (!concernsClients(event))
        continue;
      // A client file renamed away (to a name that is not a client's, or out
      // of the directory) is gone as a client file: its client stops as for
      // a removal. Its new name, if a client's, comes as IN_MOVED_TO.
      if ((event.mask & (IN_DELETE_SELF | IN_DELETE | IN_MOVED_FROM)) != 0) {
        logf("INFO[configwatcher]: Removed file: {}", event.path);
        send(actionDelete, event.path);
      }
      if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        logf("INFO[configwatcher]: Created file: {}", event.path);
        handleCreateAndModify(event.path);
      }
      if ((event.mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
        logf("INFO[configwatcher]: Changed file: {}", event.path);
        handleCreateAndModify(event.path);
      }
    }
  }
  if (auto closed = watcher.close(); !closed) {
    logf("WARN[configwatcher]: Closing configwatcher failed: {}", closed.error());
  }
  finish(failure, stopRequested);
}

// Only the files that start-up takes have clients: editor backups, swap files
// and directories in the watched directory are left alone. Events of the
// directory itself have no name and pass.
bool ConfigWatcher::concernsClients(const platform::WatchEvent& event) const {
  if (event.path == dir_)
    return true;
  const std::string_view name = std::string_view(event.path).substr(event.path.rfind('/') + 1);
  if (!isClientConfigName(name) || (event.mask & IN_ISDIR) != 0)
    return false;
  // A removed or renamed file no longer exists: its name alone decides, so a
  // removed client file still stops its client.
  if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0)
    return true;
  return isClientConfigFile(dir_, name);
}

void ConfigWatcher::finish(const std::optional<platform::Error>& failure, bool stopRequested) {
  if (failure) {
    logf("ERROR[configwatcher]: Failure in configwatcher event loop:  {}", *failure);
  } else if (stopRequested) {
    send(actionExit, "");
  }
  // Cancel every pending quiet period; one that already ended gives up its action.
  finishing_.request_stop();
  cancelQuietPeriods();
  {
    std::lock_guard lock(firedMutex_);
    fired_.clear();  // joins the senders, which have given up
  }
  control_.close();
  logf("INFO[configwatcher]: Configwatcher is closed");
}

void ConfigWatcher::handleCreateAndModify(const std::string& path) {
  std::shared_ptr<ConfigEvent> existing;
  {
    std::shared_lock lock(eventMapMutex_);
    if (auto it = eventMap_.find(path); it != eventMap_.end())
      existing = it->second;
  }
  if (existing) {
    existing->eventTimer->enable(kQuietPeriod);
    std::unique_lock lock(eventMapMutex_);
    eventMap_[path] = existing;
    return;
  }
  auto event = std::make_shared<ConfigEvent>();
  event->fileName = path;
  event->eventTimer = time_.createTimer([this, path] { createModifyEvent(path); });
  event->eventTimer->enable(kQuietPeriod);
  std::unique_lock lock(eventMapMutex_);
  eventMap_[path] = std::move(event);
}

// Runs on the timer thread when a file's quiet period ends; the hand-over to the
// supervisor, which may wait, runs on a task of its own.
void ConfigWatcher::createModifyEvent(const std::string& path) {
  logf("INFO[configwatcher]: Fired created/changed event for file: {}", path);
  // The file's entry and its timer stay in the map: only the watcher's end
  // destroys them, after waiting for this callback.
  std::lock_guard lock(firedMutex_);
  std::erase_if(fired_, [](const auto& f) { return f->done.load(); });
  if (finishing_.stop_requested())
    return;
  auto send = std::make_unique<FiredSend>();
  FiredSend* raw = send.get();
  raw->task = std::jthread([this, raw, path] {
    control_.send(std::make_shared<Action>(Action{path, actionCreateModify}),
                  finishing_.get_token());
    raw->done = true;
  });
  fired_.push_back(std::move(send));
}

}  // namespace quorlaneclient
