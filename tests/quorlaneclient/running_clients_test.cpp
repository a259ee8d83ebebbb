#include "quorlaneclient/running_clients.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "quorlaneclient/log_capture.h"
#include "quorlaneclient/metrics/meters_registry.h"

namespace quorlaneclient {
namespace {

using namespace std::chrono_literals;
using meters::ClientState;
using testing::LogCapture;

// Clients whose starts follow a script of outcomes, with what each was asked.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<platform::Error> failures;  // of the next starts; when empty, a start succeeds
  std::vector<platform::MonotonicTime> starts;
  std::vector<std::string> notes, events;

  size_t startCount() {
    std::lock_guard lock(mutex);
    return starts.size();
  }
  bool waitForStarts(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return starts.size() >= n; });
  }
};

class ScriptedClient : public ManagedClient {
 public:
  ScriptedClient(Script& script, platform::TimeSource& time) : script_(script), time_(time) {}
  platform::Status Start(const BasicProperties&) override {
    std::lock_guard lock(script_.mutex);
    script_.starts.push_back(time_.monotonicNow());
    script_.changed.notify_all();
    if (script_.failures.empty())
      return {};
    platform::Error failure = script_.failures.front();
    script_.failures.pop_front();
    return platform::fail(std::move(failure));
  }
  void Stop() override {
    std::lock_guard lock(script_.mutex);
    script_.events.push_back("stop");
  }
  void noteInOwnLog(const BasicProperties&, std::string_view line) override {
    std::lock_guard lock(script_.mutex);
    script_.notes.emplace_back(line);
  }

 private:
  Script& script_;
  platform::TimeSource& time_;
};

struct Fixture {
  std::shared_ptr<LogCapture> log = LogCapture::install();
  platform::ManualTimeSource time;
  Script script;
  MetricsRegistry registry;
  std::unique_ptr<RunningClients> clients = std::make_unique<RunningClients>(
      BasicProperties{},
      [this](const std::string&) { return std::make_unique<ScriptedClient>(script, time); }, time,
      &registry);
  ~Fixture() {
    clients.reset();
    log->restore();
  }
  ClientState state() { return registry.sample(time.monotonicNow()).at(0).state; }
};

TEST(RunningClients, AStartThatMayPassIsRetriedWithDoublingPausesUntilItStarts) {
  Fixture f;
  for (int i = 0; i < 7; ++i)
    f.script.failures.emplace_back("dial tcp 127.0.0.1:6514: connection refused");
  const auto first = f.clients->startClient("/c/edge.cfg");
  ASSERT_FALSE(first);
  EXPECT_FALSE(first.error().isRefusal());
  EXPECT_EQ(f.state(), ClientState::RetryingStart);
  EXPECT_TRUE(
      f.log->waitFor("WARN[main]: Unable to start client: /c/edge.cfg reason: dial "
                     "tcp 127.0.0.1:6514: connection refused - starting it again in 1s"))
      << f.log->text();

  const std::vector<std::chrono::seconds> pauses{1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (size_t i = 0; i < pauses.size(); ++i) {
    ASSERT_TRUE(f.time.waitForArmedTimers(1));
    f.time.advance(pauses[i] - 1ms);
    EXPECT_EQ(f.script.startCount(), i + 1) << "started again before the pause ended";
    f.time.advance(1ms);
    ASSERT_TRUE(f.script.waitForStarts(i + 2));
  }
  ASSERT_TRUE(f.log->waitFor("INFO[main]: Client started on attempt #8: /c/edge.cfg"));
  EXPECT_EQ(f.state(), ClientState::Running);
  {
    std::lock_guard lock(f.script.mutex);
    EXPECT_EQ(f.script.notes.size(), 7u) << "each failure is in the client's own log";
  }
  f.clients->stopClient("/c/edge.cfg");
  EXPECT_EQ(f.script.events, std::vector<std::string>{"stop"});
  EXPECT_TRUE(f.registry.sample(f.time.monotonicNow()).empty());
}

// A wrong file waits for its change, shown as failed; one that is gone by its
// start (created and removed again) leaves nothing to show.
TEST(RunningClients, AWrongClientFileIsNotRetried) {
  const std::string existing = std::filesystem::temp_directory_path() /
                               ("qc-running-clients-" + std::to_string(::getpid()) + ".cfg");
  std::ofstream(existing) << "[Settings]\n";
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "gone" : "there");
    const std::string path = gone ? existing + ".gone.cfg" : existing;
    Fixture f;
    f.script.failures.push_back(platform::Error::refusal("bad use_tls"));
    const auto first = f.clients->startClient(path);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().isRefusal());
    EXPECT_EQ(f.time.armedTimers(), 0u);
    EXPECT_EQ(f.script.notes, std::vector<std::string>{"ERROR[main]: Unable to start client: " +
                                                       path + " reason: bad use_tls"});
    EXPECT_EQ(f.clients->contains(path), !gone);
    const auto samples = f.registry.sample(f.time.monotonicNow());
    ASSERT_EQ(samples.size(), gone ? 0u : 1u);
    if (!gone) {
      EXPECT_EQ(samples[0].state, ClientState::FailedConfiguration);
      EXPECT_EQ(samples[0].reason, "bad use_tls");
    }
  }
  std::filesystem::remove(existing);
}

TEST(RunningClients, StopEndsTheRetriesAtOnce) {
  Fixture f;
  f.script.failures.emplace_back("no such directory");
  ASSERT_FALSE(f.clients->startClient("/c/edge.cfg"));
  ASSERT_TRUE(f.time.waitForArmedTimers(1));
  f.clients->shutdown();
  f.clients->stopClient("/c/edge.cfg");
  f.time.advance(60s);
  EXPECT_EQ(f.script.startCount(), 1u);
  EXPECT_TRUE(f.script.events.empty()) << "nothing ran, nothing to stop";
}

}  // namespace
}  // namespace quorlaneclient
