#include "quorlaneclient/supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "quorlaneclient/log_capture.h"

namespace quorlaneclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;

// Records what the supervisor asks of its clients, in order.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
    changed.notify_all();
  }
  // Waits for n entries, then takes them all.
  std::vector<std::string> take(size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 20s, [&] { return entries.size() >= n; });
    return std::exchange(entries, {});
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(entries, {});
  }
};

class FakeClient : public ManagedClient {
 public:
  FakeClient(std::string path, Journal& journal) : path_(std::move(path)), journal_(journal) {}
  platform::Status Start(const BasicProperties&) override {
    // A file that is gone is a wrong client file: it is not started again.
    if (!fs::exists(path_))
      return platform::fail(platform::Error::refusal("open " + path_ + ": no such file"));
    journal_.add("start " + fs::path(path_).filename().string());
    return {};
  }
  void Stop() override { journal_.add("stop " + fs::path(path_).filename().string()); }

 private:
  std::string path_;
  Journal& journal_;
};

class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    log = LogCapture::install();
    dir = fs::temp_directory_path() /
          ("qc-supervisor-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    BasicProperties props;
    props.clientConfigPath = dir.string();
    props.multiClientMode = true;
    clients = std::make_unique<RunningClients>(
        props,
        [this](const std::string& path) { return std::make_unique<FakeClient>(path, journal); },
        time);
  }
  void TearDown() override {
    stopRequest.request_stop();
    if (supervisor.joinable()) {
      EXPECT_EQ(finished.receive(), true);
      supervisor.join();
    }
    clients.reset();  // before the clock its clients use
    log->restore();
    fs::remove_all(dir);
  }

  void startSupervisor(bool watching = true) {
    supervisor = std::jthread(
        [this] { result = clientControl(*clients, stopRequest.get_token(), finished, time); });
    ASSERT_TRUE(log->waitFor("INFO[main]: Start ClientControl loop"));
    if (watching)
      sync();
  }
  // Returns once the watcher has taken every change made before the call:
  // changes of one directory arrive in order, so a marker file's removal being
  // reported means that everything before it was too. Retried until the
  // watcher is watching at all.
  void sync() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      const std::string marker = "sync-" + std::to_string(++markers) + ".cfg";
      write(marker, "");
      fs::remove(path(marker));
      if (log->waitFor("INFO[configwatcher]: Removed file: " + path(marker), 1, 500ms))
        return;
    }
    FAIL() << "the watcher never reported its marker file";
  }
  // Advances the clock with the markers' own quiet periods pending too; their
  // start attempts fail (the files are gone) and never reach the journal.
  int markers = 0;
  std::string path(const std::string& name) const { return (dir / name).string(); }
  void write(const std::string& name, const std::string& text, std::ios::openmode mode = {}) {
    std::ofstream(path(name), std::ios::binary | mode) << text;
  }

  std::shared_ptr<LogCapture> log;
  fs::path dir;
  Journal journal;
  std::unique_ptr<RunningClients> clients;
  platform::ManualTimeSource time;
  std::stop_source stopRequest;
  platform::Channel<bool> finished{0};
  platform::Status result;  // of the supervisor task, once joined
  std::jthread supervisor;
};

TEST_F(Supervision, StartUpScanTakesOnlyCfgFilesInNameOrder) {
  for (const char* name : {"b.cfg", "a.cfg", "notes.txt", "x.CFG", "y.cfg.bak", ".cfg"}) {
    write(name, "");
  }
  fs::create_directory(dir / "sub");
  auto files = loadClientConfigFiles(dir.string());
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, (std::vector<std::string>{path(".cfg"), path("a.cfg"), path("b.cfg")}));
  EXPECT_NE(log->text().find("INFO[main]: There is a directory named: sub\n"), std::string::npos);

  const StartPause pause = [&](std::chrono::milliseconds length) {
    return platform::sleepFor(time, length, {});
  };
  std::jthread boot([&] { ASSERT_TRUE(bootstrap(*clients, pause).has_value()); });
  // One client, then a 500 ms pause, before the next.
  ASSERT_TRUE(time.waitForArmedTimers(1));
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"start .cfg"}));
  for (int i = 0; i < 3; ++i) {
    time.advance(499ms);
    time.advance(1ms);
    if (i < 2) {
      ASSERT_TRUE(time.waitForArmedTimers(1));
    }
  }
  boot.join();
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"start a.cfg", "start b.cfg"}));
  EXPECT_NE(log->text().find("INFO[main]: List client configuration files: [" + path(".cfg") + " " +
                             path("a.cfg") + " " + path("b.cfg") + "]\n"),
            std::string::npos);
  EXPECT_FALSE(loadClientConfigFiles(path("missing")).has_value());
}

// The pause after each start comes from the properties; 0 starts every
// client without waiting, and a pause ended by a stop starts no further one.
TEST_F(Supervision, StartUpPausesAsConfiguredAndEndsAtAStop) {
  for (const char* name : {"a.cfg", "b.cfg", "c.cfg"})
    write(name, "");
  const struct {
    std::chrono::milliseconds length;
    size_t stopAtPause;  // the pause a stop ends, counted from 1 (0: none)
    std::vector<std::string> started;
    std::vector<std::chrono::milliseconds> pauses;
  } cases[] = {
      {0ms, 0, {"start a.cfg", "start b.cfg", "start c.cfg"}, {}},
      {1500ms, 0, {"start a.cfg", "start b.cfg", "start c.cfg"}, {1500ms, 1500ms, 1500ms}},
      {500ms, 2, {"start a.cfg", "start b.cfg"}, {500ms, 500ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length.count());
    BasicProperties props = clients->properties();
    props.clientStartPause = c.length;
    RunningClients booted(
        props,
        [this](const std::string& path) { return std::make_unique<FakeClient>(path, journal); },
        time);
    std::vector<std::chrono::milliseconds> pauses;
    const StartPause pause = [&](std::chrono::milliseconds length) {
      pauses.push_back(length);
      return pauses.size() != c.stopAtPause;
    };
    ASSERT_TRUE(bootstrap(booted, pause).has_value());
    EXPECT_EQ(journal.take(), c.started);
    EXPECT_EQ(pauses, c.pauses);
    booted.shutdown();
    journal.take();
  }
  EXPECT_EQ(log->count("INFO[main]: Stopping during start-up: 2 of 3 clients started"), 1u);
}

TEST_F(Supervision, QuietPeriodStartsAFileOnceAfterItsLastChange) {
  startSupervisor();
  write("c.cfg", "[Settings]\n");
  sync();
  ASSERT_TRUE(log->waitFor("INFO[configwatcher]: Created file: " + path("c.cfg")));
  time.advance(4s);
  write("c.cfg", "version=3\n", std::ios::app);
  sync();
  ASSERT_TRUE(log->waitFor("INFO[configwatcher]: Changed file: " + path("c.cfg")));
  time.advance(9s);  // 13 s after the first write, 9 s after the last
  EXPECT_TRUE(journal.take().empty());
  time.advance(1s);
  EXPECT_EQ(journal.take(1), (std::vector<std::string>{"start c.cfg"}));
  EXPECT_EQ(log->count("Fired created/changed event for file: " + path("c.cfg")), 1u);

  // A touch restarts the running client after the quiet period.
  const size_t changes = log->count("INFO[configwatcher]: Changed file: " + path("c.cfg"));
  fs::last_write_time(path("c.cfg"), fs::file_time_type::clock::now());
  sync();
  EXPECT_EQ(log->count("INFO[configwatcher]: Changed file: " + path("c.cfg")), changes + 1);
  time.advance(10s);
  EXPECT_EQ(journal.take(2), (std::vector<std::string>{"stop c.cfg", "start c.cfg"}));

  // A removal stops it at once.
  fs::remove(path("c.cfg"));
  EXPECT_EQ(journal.take(1), (std::vector<std::string>{"stop c.cfg"}));
}

// Start-up and the watcher take the same entries: regular ".cfg" files and
// symbolic links to them, never editor backups, swap files or directories.
TEST_F(Supervision, StartUpAndWatcherTakeTheSameEntries) {
  const auto file = [](const fs::path& p) { std::ofstream(p) << "x"; };
  const struct {
    std::string name;
    bool client;
    std::function<void(const fs::path&)> make;
  } entries[] = {
      {"c1.cfg", true, file},
      {"c1.cfg~", false, file},
      {"c1.cfg.bak", false, file},
      {".c1.cfg.swp", false, file},
      {"d.cfg", false, [](const fs::path& p) { fs::create_directory(p); }},
      {"link.cfg", true, [](const fs::path& p) { fs::create_symlink("c1.cfg", p); }},
      {"dangling.cfg", false, [](const fs::path& p) { fs::create_symlink("missing", p); }},
  };
  for (const auto& e : entries)
    e.make(dir / e.name);
  EXPECT_EQ(loadClientConfigFiles(dir.string()).value(),
            (std::vector<std::string>{path("c1.cfg"), path("link.cfg")}));
  EXPECT_EQ(log->count("INFO[main]: Skip client configuration that is not a regular file: "
                       "dangling.cfg\n"),
            1u);
  for (const auto& e : entries) {
    // Without a kind from the listing, as the watcher asks.
    EXPECT_EQ(isClientConfigFile(dir.string(), e.name), e.client) << e.name;
  }
  for (const auto& e : entries)
    fs::remove(dir / e.name);

  startSupervisor();
  for (const auto& e : entries)
    e.make(dir / e.name);
  sync();
  time.advance(10s);
  for (const auto& e : entries) {
    EXPECT_EQ(log->count("INFO[configwatcher]: Created file: " + path(e.name) + "\n"),
              e.client ? 1u : 0u)
        << e.name;
    EXPECT_EQ(log->count("Fired created/changed event for file: " + path(e.name) + "\n"),
              e.client ? 1u : 0u)
        << e.name;
  }
  auto started = journal.take(2);
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"start c1.cfg", "start link.cfg"}));

  // A removed file no longer exists: its name alone decides, and a client's stops it.
  for (const auto& e : entries)
    fs::remove(dir / e.name);
  auto stopped = journal.take(2);
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::string>{"stop c1.cfg", "stop link.cfg"}));
  sync();
  EXPECT_EQ(log->count("Removed file: " + path("c1.cfg~")), 0u);
  EXPECT_EQ(log->count("Removed file: " + path("d.cfg")), 0u);
  EXPECT_FALSE(clients->contains(path("c1.cfg")));
}

// A client file renamed away stops its client at once, as its removal would;
// a client file's new name starts its client after the quiet period.
TEST_F(Supervision, RenamesStopTheOldNameAtOnceAndStartTheNewAfterTheQuietPeriod) {
  write("a.cfg", "x");
  clients->startClient(path("a.cfg"));
  journal.take();
  startSupervisor();
  const struct {
    std::string from, to;
    std::vector<std::string> stopped, started;
  } renames[] = {
      {"a.cfg", "b.cfg", {"stop a.cfg"}, {"start b.cfg"}},
      {"b.cfg", "b.cfg.off", {"stop b.cfg"}, {}},
      {"b.cfg.off", "b.cfg", {}, {"start b.cfg"}},
      {"b.cfg", "../" + dir.filename().string() + "-moved-out.cfg", {"stop b.cfg"}, {}},
  };
  for (const auto& r : renames) {
    SCOPED_TRACE(r.from + " to " + r.to);
    fs::rename(path(r.from), path(r.to));
    sync();
    EXPECT_EQ(journal.take(r.stopped.size()), r.stopped);
    time.advance(10s);
    EXPECT_EQ(journal.take(r.started.size()), r.started);
  }
  EXPECT_EQ(log->count("INFO[configwatcher]: Removed file: " + path("b.cfg") + "\n"), 2u);
  EXPECT_FALSE(clients->contains(path("a.cfg")));
  fs::remove(path(renames[3].to));
}

TEST_F(Supervision, StopRequestCancelsPendingQuietPeriodsAndStopsAllClients) {
  write("a.cfg", "x");
  clients->startClient(path("a.cfg"));
  journal.take();
  startSupervisor();
  write("b.cfg", "x");
  sync();
  ASSERT_TRUE(log->waitFor("INFO[configwatcher]: Created file: " + path("b.cfg")));
  stopRequest.request_stop();
  EXPECT_EQ(finished.receive(), true);
  supervisor.join();
  time.advance(30s);  // the cancelled quiet period never fires
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"stop a.cfg"}));
  const std::string text = log->text();
  size_t at = 0;
  for (const char* line :
       {"INFO[configwatcher]: Closing configwatcher\n", "INFO[main]: exit ClientControl loop\n",
        "INFO[main]: Closing all clients...\n", "INFO[main]: All client are stopped\n",
        "INFO[main]: All clients are closed\n", "INFO[main]: Exit from ClientControl\n"}) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << text;
  }
  EXPECT_NE(text.find("INFO[configwatcher]: Configwatcher is closed\n"), std::string::npos);
}

// Holds back the thread that writes a given log line until released, so that a
// test can keep a timer callback running while something else happens.
class HoldingLog : public platform::Writer {
 public:
  HoldingLog(std::shared_ptr<LogCapture> inner, std::string line)
      : inner_(std::move(inner)), line_(std::move(line)) {}
  platform::Status write(std::string_view data) override {
    auto status = inner_->write(data);
    if (data.find(line_) != std::string_view::npos) {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return status;
  }
  void waitHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<LogCapture> inner_;
  std::string line_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// A stop that lands while a quiet period's callback runs waits for that
// callback instead of deadlocking with it, and the callback neither sends its
// action nor touches the watcher after the watcher is gone.
TEST_F(Supervision, StopWhileAQuietPeriodEndsWaitsForTheCallback) {
  startSupervisor();
  write("c.cfg", "x");
  sync();
  ASSERT_TRUE(log->waitFor("INFO[configwatcher]: Created file: " + path("c.cfg")));
  auto holding =
      std::make_shared<HoldingLog>(log, "Fired created/changed event for file: " + path("c.cfg"));
  platform::processLog().setOutput(holding);
  std::jthread clock([&] { time.advance(10s); });
  holding->waitHeld();
  stopRequest.request_stop();
  ASSERT_TRUE(log->waitFor("INFO[configwatcher]: Closing configwatcher"));
  // Gives the watcher's end time to reach the running callback; the outcome
  // does not depend on it.
  std::this_thread::sleep_for(200ms);
  holding->release();
  clock.join();
  EXPECT_EQ(finished.receive(), true);
  supervisor.join();
  platform::processLog().setOutput(log);
  EXPECT_TRUE(journal.take().empty());
  EXPECT_EQ(log->count("INFO[configwatcher]: Configwatcher is closed"), 1u);
}

TEST_F(Supervision, RemovingTheDirectoryIsADeleteOfItsPath) {
  startSupervisor();
  fs::remove_all(dir);
  ASSERT_TRUE(log->waitFor("INFO[main]: ClientControl client not exists in map: " + dir.string()));
}

TEST_F(Supervision, MissingDirectoryIsAWatcherFailureThatEndsTheDaemon) {
  fs::remove_all(dir);
  // The supervisor signals its own process; keep the signal pending instead of fatal.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  startSupervisor(false);
  EXPECT_EQ(finished.receive(), true);
  supervisor.join();
  int sig = 0;
  timespec zero{0, 0};
  siginfo_t info;
  sig = sigtimedwait(&set, &info, &zero);
  EXPECT_EQ(sig, SIGTERM);
  EXPECT_NE(log->text().find("ERROR[main]: ClientControl error for reason: adding " + dir.string()),
            std::string::npos);
  EXPECT_NE(
      log->text().find("ERROR[main]: Failure in config file watcher, forcing exit from daemon"),
      std::string::npos);
  // The process must end with an error that names the cause, not as after a stop request.
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().text().rfind("configuration file watcher failed: adding " + dir.string() +
                                      " to the configuration file watcher failed: ",
                                  0),
      0u)
      << result.error().text();
}

}  // namespace
}  // namespace quorlaneclient
