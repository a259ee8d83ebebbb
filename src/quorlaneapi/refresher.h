#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/error.h"
#include "quorlaneapi/workers.h"

namespace quorlaneapi {

// Keeps one stream attempt's session alive: posts to the refresh URL on a
// period a little shorter than the session's lifetime. The first failure is
// reported once and ends it. Ticks come from a timer; each refresh request
// runs on a short-lived thread of its own.
class SessionRefresher {
 public:
  SessionRefresher(ClientContext& ctx, const StreamWork& work, std::stop_token done,
                   std::function<void(platform::Error)> report);
  ~SessionRefresher();

  void start();
  // The stop signal: no more refreshes; waits for one in flight.
  void stop();

 private:
  void onTick();
  void refreshOnce();
  void failWith(platform::Error error);

  ClientContext& ctx_;
  const StreamWork& work_;
  std::stop_token done_;
  std::function<void(platform::Error)> report_;
  std::chrono::nanoseconds period_{0};
  std::unique_ptr<platform::Timer> timer_;
  std::mutex mutex_;
  bool running_ = false;
  bool stopped_ = false;
  std::atomic<bool> failed_{false};
  std::atomic<bool> busy_{false};
  std::jthread request_;
};

// Sends a prepared refresh request; no error exactly when the answer is 200.
// A 401 is reported to the credentials that authorised the request.
platform::Status requestOKResponse(HttpRequest& request, HttpClient& http, LogWrapper& log,
                                   Credentials& credentials, std::stop_token stop = {});

}  // namespace quorlaneapi
