#include "quorlaneclient/supervisor.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <latch>
#include <thread>

#include "platform/logger.h"
#include "quorlaneclient/configwatcher.h"

namespace quorlaneclient {

using platform::Error;
using platform::fail;
using platform::logf;

namespace {

// The kind of a directory entry itself, not of what a symbolic link points
// to. Some file systems leave it unknown in the listing; lstat tells then.
unsigned char entryKind(const std::string& path, unsigned char type) {
  if (type != DT_UNKNOWN)
    return type;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return DT_UNKNOWN;
  if (S_ISREG(st.st_mode))
    return DT_REG;
  if (S_ISDIR(st.st_mode))
    return DT_DIR;
  if (S_ISLNK(st.st_mode))
    return DT_LNK;
  return DT_UNKNOWN;
}

}  // namespace

bool isClientConfigName(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == ".cfg";
}

bool isClientConfigFile(const std::string& dir, std::string_view name, unsigned char type) {
  if (!isClientConfigName(name))
    return false;
  const std::string path = dir + "/" + std::string(name);
  switch (entryKind(path, type)) {
    case DT_REG:
      return true;
    case DT_LNK: {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    default:
      return false;
  }
}

platform::Result<std::vector<std::string>> loadClientConfigFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr)
    return fail(Error::system("open", dir, errno));
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..")
      continue;
    entries.push_back({name, e->d_type});
  }
  const int readErrno = errno;
  ::closedir(d);
  if (readErrno != 0)
    return fail(Error::system("readdirent", dir, readErrno));
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  std::vector<std::string> files;
  for (const auto& e : entries) {
    if (entryKind(dir + "/" + e.name, e.type) == DT_DIR) {
      logf("INFO[main]: There is a directory named: {}", e.name);
      continue;
    }
    if (e.name.empty()) {
      logf("INFO[main]: Skip null/empty file name: {}", e.name);
      continue;
    }
    if (!isClientConfigName(e.name))
      continue;
    if (!isClientConfigFile(dir, e.name, e.type)) {
      // A pipe here would block the client's start; a dangling link would fail it.
      logf("INFO[main]: Skip client configuration that is not a regular file: {}", e.name);
      continue;
    }
    logf("INFO[main]: Filename size: {}", e.name.size());
    files.push_back(dir + "/" + e.name);
  }
  return files;
}

platform::Status bootstrap(RunningClients& clients, const StartPause& pause,
                           const std::function<void()>& listed) {
  auto files = loadClientConfigFiles(clients.properties().clientConfigPath);
  if (!files)
    return fail(files.error());
  std::string names;
  for (const auto& f : *files)
    names += (names.empty() ? "" : " ") + f;
  logf("INFO[main]: List client configuration files: [{}]", names);
  if (listed)
    listed();
  const std::chrono::milliseconds length = clients.properties().clientStartPause;
  size_t started = 0;
  for (const auto& path : *files) {
    logf("INFO[main]: Processing configuration client: {}", path);
    clients.startClient(path);
    ++started;
    // Clients start one after another so that their first requests are spread out.
    if (length.count() > 0 && !pause(length)) {
      logf("INFO[main]: Stopping during start-up: {} of {} clients started", started,
           files->size());
      break;
    }
  }
  return {};
}

platform::Status clientControl(RunningClients& clients, std::stop_token stopRequest,
                               platform::Channel<bool>& finished, platform::TimeSource& time) {
  ControlQueue control(0);
  // The loop starts once the directory is watched, so that a file written
  // after this line is never missed.
  std::latch watching(1);
  std::jthread watcher([&] {
    ConfigWatcher(control, stopRequest, clients.properties().clientConfigPath, time).run([&] {
      watching.count_down();
    });
  });
  watching.wait();
  logf("INFO[main]: Start ClientControl loop");
  platform::Status result;
  bool running = true;
  while (running) {
    auto action = control.receive();
    if (!action)
      break;  // the control queue was closed
    const std::string& path = (*action)->Value;
    switch ((*action)->ActionType) {
      case actionCreateModify:
        if (clients.contains(path)) {
          logf("INFO[main]: ClientControl already in map and running: {}", path);
          clients.stopClient(path);
        }
        clients.startClient(path);
        break;
      case actionDelete:
        if (clients.contains(path)) {
          clients.stopClient(path);
        } else {
          logf("INFO[main]: ClientControl client not exists in map: {}", path);
        }
        break;
      case actionExit:
        logf("INFO[main]: exit ClientControl loop");
        running = false;
        break;
      case actionError:
        logf("ERROR[main]: ClientControl error for reason: {}", path);
        logf("ERROR[main]: Failure in config file watcher, forcing exit from daemon");
        result = fail(fmt::format("configuration file watcher failed: {}", path));
        // Ends the main task's wait like an outside stop request would.
        if (::kill(::getpid(), SIGTERM) != 0)
          logf("WARN[main]: {}", Error::fromErrno(errno));
        running = false;
        break;
      default:
        break;
    }
  }
  logf("INFO[main]: Closing all clients...");
  clients.shutdown();
  logf("INFO[main]: All clients are closed");
  logf("INFO[main]: Exit from ClientControl");
  watcher.join();
  finished.send(true);
  return result;
}

}  // namespace quorlaneclient
