#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/channel.h"
#include "platform/error.h"
#include "platform/time_source.h"
#include "platform/work_pool.h"
#include "quorlaneapi/http_client.h"
#include "quorlaneapi/logging.h"
#include "quorlaneapi/offsets.h"
#include "quorlaneapi/records.h"
#include "quorlaneapi/stream_meters.h"

namespace quorlaneapi {

// What every task of one client shares.
struct ClientContext {
  ClientContext(std::shared_ptr<const ConnectorConfig> config,
                std::shared_ptr<platform::Logger> logger, platform::TimeSource& time,
                std::shared_ptr<HttpClient> http);

  // The HTTP client for discovery, streams and refreshes: the process-wide
  // one, made on first use from this client's settings, unless one was given.
  HttpClient& http();

  std::shared_ptr<const ConnectorConfig> config;
  LogWrapper log;
  platform::TimeSource& time;
  std::string eventTypesQueryParam;  // the event types joined by ","
  RejectedEventSink rejectedEvents;  // none: a refusal is only logged
  std::shared_ptr<StreamMeters> meters = std::make_shared<StreamMeters>();

 private:
  std::shared_ptr<HttpClient> http_;
  std::once_flag httpOnce_;
  HttpClient* resolved_ = nullptr;
};

// One order to discover.
struct DiscoveryWork {
  std::optional<platform::Error> error;
  std::shared_ptr<const ConnectorConfig> config;
  std::atomic<uint32_t> retryCount{0};
  int64_t streamPartition = -1;  // -1: every configured partition

  uint32_t getRetryCount() const { return retryCount.load(); }
  void incrementRetryCount() { retryCount.fetch_add(1); }
  std::string String() const;
};

// One stream to open.
struct StreamWork {
  int64_t partition = 0;
  std::shared_ptr<const AvailableStream> resource;
  std::shared_ptr<DiscoveryWork> discoveryWork;
  // The "Authorization" value of the discovery that named the stream: a
  // refused session points back at it. Never shown.
  std::string authorization;
  std::string String() const;
};

// The partition index of a data feed URL: its last path segment.
platform::Result<int64_t> partitionIndex(std::string_view dataFeedUrl);

struct DiscoveryResult {
  std::vector<std::shared_ptr<AvailableStream>> resources;
  std::string String() const;
};
platform::Result<DiscoveryResult> decodeDiscovery(std::string_view body);

class DiscoveryWorker;

// Runs one task per stream attempt and the client's offset task.
class StreamWorker {
 public:
  StreamWorker(ClientContext& ctx, EventHandler handler, OffsetMap& offsets);
  ~StreamWorker();

  void setDiscoveryWorker(DiscoveryWorker* worker) { discoveryWorker_ = worker; }
  void start();
  void addWork(StreamWork work);
  // Ends every stream, waits for them and writes the last offsets.
  void close();
  void retry(const StreamWork& work, platform::Error error);

  ClientContext& context() { return ctx_; }
  const EventHandler& handler() const { return handler_; }
  OffsetMap& offsets() { return offsets_; }
  OffsetTask& offsetTask() { return offsetTask_; }

 private:
  struct Running {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void streamer(const StreamWork& work);

  ClientContext& ctx_;
  EventHandler handler_;
  OffsetMap& offsets_;
  OffsetTask offsetTask_;
  DiscoveryWorker* discoveryWorker_ = nullptr;
  std::stop_source done_;
  std::mutex mutex_;
  bool closed_ = false;
  std::list<Running> running_;
  // Partitions with a stream attempt under way: one partition never has two
  // streams, whose events and offsets would interleave.
  std::set<int64_t> streaming_;
};

// Runs one discovery at a time and schedules the retries of failures. A
// discovery blocks on its requests, so it runs on a thread of its own that
// ends once nothing is left to discover; no thread waits between discoveries.
class DiscoveryWorker {
 public:
  static constexpr std::chrono::seconds kMaxRetryInterval{30};

  DiscoveryWorker(ClientContext& ctx, StreamWorker& streams);
  ~DiscoveryWorker();

  void start();
  // Stops discovery and every waiting retry, then the stream worker.
  void close();
  void addWork(std::shared_ptr<DiscoveryWork> work);
  void retry(const DiscoveryWork& failed, platform::Error error);
  // For a work whose partition failed: a new work that carries the chain's count.
  static std::shared_ptr<DiscoveryWork> followUp(const DiscoveryWork& failed, int64_t partition,
                                                 platform::Error error);

 private:
  // Discovers what is queued until nothing is left or the worker closes.
  void drain();
  void enqueue(std::shared_ptr<DiscoveryWork> work);
  void discover(const std::shared_ptr<DiscoveryWork>& work);
  void fireRetry(uint64_t id);

  ClientContext& ctx_;
  StreamWorker& streams_;
  std::stop_source done_;
  std::once_flag initDiscovery_;
  std::mutex queueMutex_;  // guards queue_ and started_; taken after retryMutex_
  std::deque<std::shared_ptr<DiscoveryWork>> queue_;
  bool started_ = false;

  struct Retrier {
    std::shared_ptr<DiscoveryWork> work;
    std::chrono::nanoseconds wait;
    std::unique_ptr<platform::Timer> timer;
  };
  std::mutex retryMutex_;
  std::condition_variable retryCv_;
  int firing_ = 0;
  bool closed_ = false;
  uint64_t nextRetrierId_ = 0;
  std::map<uint64_t, Retrier> retriers_;
  // Last member: cancelled and waited for before the state it uses goes away.
  platform::SerialTask task_;
};

}  // namespace quorlaneapi
