#include "quorlaneapi/refresher.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "platform/text.h"
#include "quorlaneapi/oauth2_credentials.h"

namespace quorlaneapi {

using platform::Error;

platform::Status requestOKResponse(HttpRequest& request, HttpClient& http, LogWrapper&,
                                   Credentials& credentials, std::stop_token stop) {
  request.setHeader("Content-Type", "application/json");
  auto response = http.fetch(request, stop);
  if (!response)
    return platform::fail(response.error());
  if (response->status == 200)
    return {};
  if (const std::string* authorization = request.header("Authorization");
      response->status == 401 && authorization != nullptr)
    credentials.refused(*authorization);
  const std::string body =
      response->readError
          ? fmt::format("error reading discover response body, error=[{:+}]", *response->readError)
          : platform::bodyExcerpt(response->body);
  return platform::fail(Error::withStack(
      fmt::format("quorlane[refresher]: received status code {} not OK 200 body={}",
                  response->status, platform::quote(body))));
}

SessionRefresher::SessionRefresher(ClientContext& ctx, const StreamWork& work, std::stop_token done,
                                   std::function<void(platform::Error)> report)
    : ctx_(ctx), work_(work), done_(std::move(done)), report_(std::move(report)) {}

SessionRefresher::~SessionRefresher() {
  stop();
}

void SessionRefresher::start() {
  auto& log = ctx_.log;
  if (!ctx_.config->UseRefresher) {
    log.Tracef("UseRefresher is false so skipping refresher…");
    return;
  }
  log.Tracef("Entering refresher for partition={}", work_.partition);
  const uint64_t interval = work_.resource->RefreshActiveSessionInterval;
  if (interval == 0) {
    log.Errorf("Cannot run Aurex Streaming API session refresher with a 0 second interval");
    report_(Error::withStack(
        "quorlane[refresher]: cannot run Aurex Streaming API session refresher with a 0 second "
        "interval"));
    return;
  }
  const auto lifetime =
      boundedLifetime(static_cast<int64_t>(std::min<uint64_t>(interval, INT64_MAX)));
  period_ = refreshPeriod(lifetime);
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  timer_ = ctx_.time.createTimer([this] { onTick(); });
  timer_->enable(period_);
  log.Infof(
      "Scheduling Aurex Streaming API session refresh every {} to stay within expiry of {} for "
      "partition={}",
      platform::formatDuration(period_), platform::formatDuration(lifetime), work_.partition);
}

void SessionRefresher::stop() {
  bool wasRunning = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_)
      return;
    stopped_ = true;
    wasRunning = running_ && !failed_;
  }
  if (timer_)
    timer_->disable();
  // A refresh in flight finishes first.
  if (request_.joinable())
    request_.join();
  if (wasRunning && !failed_)
    ctx_.log.Infof("Stop signal received for stream session refresher for partition={}",
                   work_.partition);
}

void SessionRefresher::onTick() {
  std::lock_guard lock(mutex_);
  if (stopped_ || failed_)
    return;
  // Refreshes keep to the period however long each one takes.
  timer_->enable(period_);
  if (busy_.exchange(true))
    return;
  if (request_.joinable())
    request_.join();
  request_ =
      std::jthread([this] { runTask("refresher", *ctx_.log.logger(), [this] { refreshOnce(); }); });
}

void SessionRefresher::failWith(platform::Error error) {
  failed_ = true;
  busy_ = false;
  report_(std::move(error));
}

void SessionRefresher::refreshOnce() {
  auto& log = ctx_.log;
  const std::string& url = work_.resource->RefreshActiveSessionURL;
  const std::string shown = platform::quote(platform::maskUrlUserinfo(url));
  log.Tracef("Making Aurex Streaming API session refresh request to url={}", shown);
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.proxy = ctx_.config->Proxy;
  if (auto ok = checkRequestUrl(request.method, url); !ok) {
    log.Errorf("Failed to construct session refresh request to url={} due to error=[{:+}]", shown,
               ok.error());
    return failWith(ok.error());
  }
  if (auto ok = ctx_.config->Credentials->prepare(&request, done_); !ok) {
    log.Errorf("Failed to prepare session refresh request to url={} due to error=[{:+}]", shown,
               ok.error());
    return failWith(ok.error());
  }
  if (auto ok = requestOKResponse(request, ctx_.http(), log, *ctx_.config->Credentials, done_);
      !ok) {
    if (done_.stop_requested()) {
      busy_ = false;
      return;  // the client is shutting down; the stream ends anyway
    }
    log.Errorf("HTTP request failed for session refresh from url={} due to error=[{:+}]", shown,
               ok.error());
    return failWith(ok.error());
  }
  busy_ = false;
  log.Infof("Successfully refreshed stream session for partition={}", work_.partition);
}

}  // namespace quorlaneapi
