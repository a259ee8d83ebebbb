#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <httplib.h>
#include <boost/json.hpp>

#include "event_generator.h"
#include "options.h"
#include "platform/error.h"

namespace aurexsim {

// The simulated Aurex Streaming API: OAuth2 tokens, discovery, event streams and
// session refresh, plus the /_sim endpoints that tests use to read counters and
// inject faults.
class SimServer {
 public:
  explicit SimServer(SimOptions options);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Binds 127.0.0.1 on the configured port (0: any free port).
  platform::Status bind();
  int port() const { return port_; }
  // Accepts and serves connections until shutdown(). Returns false when the
  // listener failed for another reason.
  bool serve();
  // Ends every stream and wait at once; serve() then returns. Safe to call from
  // any thread, more than once, and before serve().
  void shutdown();

  struct Session;
  struct Stream;

 private:
  using Clock = std::chrono::steady_clock;

  struct Authorization {
    std::string scheme;  // lower case: "bearer", "basic", "token", "" when absent
    bool granted = false;
  };

  void routes();
  void handleToken(const httplib::Request& req, httplib::Response& res);
  void handleDiscover(const httplib::Request& req, httplib::Response& res);
  void handleFeed(const httplib::Request& req, httplib::Response& res);
  void handleRefresh(const httplib::Request& req, httplib::Response& res);
  void handleStats(const httplib::Request& req, httplib::Response& res);
  void handleFaults(const httplib::Request& req, httplib::Response& res);
  void handleRevoke(const httplib::Request& req, httplib::Response& res);

  Authorization authorize(const httplib::Request& req);
  bool runStream(Stream& stream, httplib::DataSink& sink);
  // The status a fault answers with this time, or 0.
  int takeFault(StatusFault Faults::*fault);
  void record(std::deque<boost::json::object>& list, boost::json::object entry);
  std::string baseUrl() const;

  const SimOptions options_;
  const EventGenerator generator_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::once_flag shutdownOnce_;

  std::mutex faultsMutex_;
  Faults faults_;

  std::mutex authMutex_;
  std::unordered_map<std::string, Clock::time_point> tokens_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;

  // Counters and the last requests of each kind, for GET /_sim/stats.
  std::atomic<uint64_t> tokenRequests_{0};
  std::atomic<uint64_t> tokensIssued_{0};
  std::atomic<uint64_t> discoveries_{0};
  std::atomic<uint64_t> streamRequests_{0};
  std::atomic<uint64_t> refreshes_{0};
  std::atomic<uint64_t> heartbeatsSent_{0};
  std::atomic<int64_t> openStreams_{0};
  std::vector<std::atomic<uint64_t>> eventsSent_;
  std::vector<std::atomic<uint64_t>> lastOffsetSent_;
  std::mutex recentMutex_;
  std::deque<boost::json::object> recentTokens_;
  std::deque<boost::json::object> recentDiscoveries_;
  std::deque<boost::json::object> recentStreams_;
  std::deque<boost::json::object> recentRefreshes_;
};

}  // namespace aurexsim
