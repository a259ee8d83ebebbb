// One streaming client (quorlaneapi) against a running API, with a handler
// that accepts every event. Two measurements, driven by run_throughput.sh and
// run_idle.sh:
//
//   stream_throughput --discover URL --events N
//       time from Start until the N-th event has been handled
//   stream_throughput --discover URL --streams P --idle-seconds S
//       CPU time and peak memory of the process over S seconds once P streams are open
//
// Prints one line of key=value pairs.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/logger.h"
#include "quorlaneapi/connector.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drops the client's log lines, counting the streams it has opened.
class CountingWriter : public platform::Writer {
 public:
  // Every line the client logs ends here and is dropped, reported as written. A line with
  // "PROCESSING feed partition=" counts as one opened stream. The waiters are woken under the
  // lock, so waitForStreams sees the new count.
  platform::Status write(std::string_view data) override {
    if (data.find("PROCESSING feed partition=") != std::string_view::npos) {
      std::lock_guard lock(mutex_);
      ++opened_;
      cv_.notify_all();
    }
    return {};
  }
  // Returns true once at least n streams have opened, even when they opened before this call, and
  // false if the timeout passes with fewer.
  bool waitForStreams(int n, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return opened_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int opened_ = 0;
};

// A "Name:  value kB" line of /proc/self/status as a number.
long procStatus(const char* name) {
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(name) + ":";
  for (std::string line; std::getline(in, line);) {
    // The prefix includes the colon, so "VmRSS" cannot match a longer name. strtol skips the tab
    // and spaces and stops before " kB": "VmRSS:\t  20480 kB" gives 20480.
    if (line.starts_with(prefix))
      return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  // -1 when no line has the name, also when the file cannot be read.
  return -1;
}

// User plus system time of the whole process, all threads, since it began; callers take
// differences or read it as a running total.
double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

[[noreturn]] void usage() {
  std::fputs(
      "usage: stream_throughput --discover URL (--events N | --streams P --idle-seconds S)\n"
      "       [--format json|flatjson] [--offsets PATH]\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string discover, format = "flatjson", offsets = "/tmp/stream_throughput.offsets";
  uint64_t events = 0;
  int streams = 0;
  int idleSeconds = 0;
  // Each option takes the next argument as its value, and i skips past it. A trailing option with
  // no value, or an unknown one, exits through usage. strtoull and atoi turn text that is not a
  // number into 0.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc)
      usage();
    const char* value = argv[++i];
    if (arg == "--discover")
      discover = value;
    else if (arg == "--events")
      events = std::strtoull(value, nullptr, 10);
    else if (arg == "--streams")
      streams = std::atoi(value);
    else if (arg == "--idle-seconds")
      idleSeconds = std::atoi(value);
    else if (arg == "--format")
      format = value;
    else if (arg == "--offsets")
      offsets = value;
    else
      usage();
  }
  // Exactly one mode must be chosen: events alone, or streams with idle seconds. Neither, or both
  // with idle seconds, is refused. With events and streams but no idle seconds, the events mode
  // runs.
  if (discover.empty() || (events == 0) == (streams == 0 || idleSeconds == 0))
    usage();

  auto config = std::make_shared<quorlaneapi::ConnectorConfig>();
  config->Credentials = std::make_shared<quorlaneapi::BasicCredentials>("demo-user", "demo-pass");
  config->AppID = "bench";
  config->AppURL = discover;
  config->Format = format;
  config->Partitions->Add(-1);
  config->ConnectionTimeout = 5s;
  config->ReadTimeout = 30s;

  std::mutex mutex;
  std::condition_variable cv;
  // The handler can be entered from the client's threads, so the count is atomic. fetch_add gives
  // each call its own 1-based number.
  std::atomic<uint64_t> handled{0};
  std::atomic<long> threadsWhileStreaming{-1};
  // Guarded by mutex; it keeps its default value until the N-th event, and the wait uses that
  // default as "not yet".
  Clock::time_point lastAt{};
  auto handler = [&](const std::string&, pipeline::EventBatch&) -> platform::Result<std::string> {
    const uint64_t n = handled.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 1)
      threadsWhileStreaming = procStatus("Threads");
    // Only the call numbered exactly events stores lastAt, so it is set once even when handlers
    // run at the same time. Events past N are still counted in handled.
    if (n == events) {
      std::lock_guard lock(mutex);
      lastAt = Clock::now();
      cv.notify_all();
    }
    return std::string();
  };
  auto writer = std::make_shared<CountingWriter>();
  auto made = quorlaneapi::NewClient(
      config, handler, std::make_shared<platform::Logger>(writer, "", false), offsets);
  if (!made) {
    std::fprintf(stderr, "NewClient: %s\n", made.error().text().c_str());
    return 1;
  }
  auto client = std::move(*made);
  // Baselines taken after the client is built but before Start, so the report shows what streaming
  // adds.
  const long threadsBefore = procStatus("Threads");
  const long rssBeforeKb = procStatus("VmRSS");

  if (events > 0) {
    const auto start = Clock::now();
    client->Start();
    bool done = false;
    {
      std::unique_lock lock(mutex);
      done = cv.wait_for(lock, 600s, [&] { return lastAt != Clock::time_point{}; });
    }
    // Sampled before Shutdown so that teardown is not counted. It covers the whole process from
    // its start, connecting and setup included.
    const double cpu = cpuSeconds();
    client->Shutdown();
    if (!done) {
      std::fprintf(stderr, "only %llu of %llu events arrived\n",
                   static_cast<unsigned long long>(handled.load()),
                   static_cast<unsigned long long>(events));
      return 1;
    }
    // From just before Start to the N-th event, so discovery and connecting are included. Example:
    // 1000000 events in 4.000 s gives events_per_s=250000.
    const double seconds = std::chrono::duration<double>(lastAt - start).count();
    fmt::print(
        "events={} seconds={:.3f} events_per_s={:.0f} cpu_s={:.3f} threads_before_start={} "
        "threads_streaming={}\n",
        events, seconds, events / seconds, cpu, threadsBefore, threadsWhileStreaming.load());
    return 0;
  }

  client->Start();
  // Streams are counted from the client's own log lines, through the CountingWriter the logger was
  // given.
  if (!writer->waitForStreams(streams, 60s)) {
    std::fprintf(stderr, "not all %d streams opened\n", streams);
    client->Shutdown();
    return 1;
  }
  // Let the last requests get their answers before the window opens.
  std::this_thread::sleep_for(2s);
  const long threads = procStatus("Threads");
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  // CPU is the difference over the window only. core_percent is its share of one core: 0.3 s over
  // 60.0 s gives 0.5000.
  const double cpu = cpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // VmHWM is the peak resident size since the process began. kb_per_stream spreads its growth over
  // the baseline across the streams: (60000 - 20000) / 100 gives 400.0.
  const long hwmKb = procStatus("VmHWM");
  const long rssKb = procStatus("VmRSS");
  client->Shutdown();
  fmt::print(
      "streams={} wall_s={:.1f} cpu_s={:.4f} core_percent={:.4f} cpu_ms_per_stream={:.3f} "
      "vmhwm_kb={} vmrss_kb={} rss_before_start_kb={} kb_per_stream={:.1f} threads={} "
      "threads_before_start={} events={}\n",
      streams, wall, cpu, 100 * cpu / wall, 1000 * cpu / streams, hwmKb, rssKb, rssBeforeKb,
      static_cast<double>(hwmKb - rssBeforeKb) / streams, threads, threadsBefore, handled.load());
  return 0;
}
