#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "platform/text.h"
#include "quorlaneapi/event_json.h"
#include "quorlaneapi/util.h"
#include "quorlaneapi/workers.h"

namespace quorlaneapi {

using platform::Error;

std::string DiscoveryWork::String() const {
  const std::string cfg = config ? config->String() : std::string();
  if (error)
    return fmt::format("{{Config:{}, RetryAttempts:{}, error:[{:+}], StreamPartition: {}}}", cfg,
                       getRetryCount(), *error, streamPartition);
  return fmt::format("{{Config:{}, RetryAttempts:{}}}", cfg, getRetryCount());
}

std::string DiscoveryResult::String() const {
  std::string list = "[";
  for (size_t i = 0; i < resources.size(); ++i) {
    if (i > 0)
      list += ' ';
    list += platform::quote(resources[i]->String());
  }
  list += ']';
  return fmt::format("{{Resources:{}}}", list);
}

platform::Result<int64_t> partitionIndex(std::string_view dataFeedUrl) {
  auto url = boost::urls::parse_uri_reference(dataFeedUrl);
  if (!url)
    return platform::fail(fmt::format("parse {}: {}",
                                      platform::quote(platform::maskUrlUserinfo(dataFeedUrl)),
                                      url.error().message()));
  const std::string path = url->path();
  const auto slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return platform::parseInt64(last);
}

namespace {

platform::Error typeError(std::string_view what) {
  return Error(fmt::format("invalid discovery response: {}", what));
}

// Members absent or null keep their zero value, as a lenient decoder would.
const boost::json::value* member(const boost::json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

platform::Status readText(const boost::json::object& obj, std::string_view key, std::string& into) {
  const auto* v = member(obj, key);
  if (v == nullptr)
    return {};
  if (!v->is_string())
    return platform::fail(typeError(fmt::format("{} is not a string", key)));
  into = std::string(v->get_string());
  return {};
}

platform::Status readInteger(const boost::json::object& obj, std::string_view key) {
  const auto* v = member(obj, key);
  if (v != nullptr && !v->is_int64() && !v->is_uint64())
    return platform::fail(typeError(fmt::format("{} is not a whole number", key)));
  return {};
}

}  // namespace

platform::Result<DiscoveryResult> decodeDiscovery(std::string_view body) {
  auto doc = parseEventJson(body);
  if (!doc)
    return platform::fail(doc.error());
  DiscoveryResult result;
  if (doc->is_null())
    return result;
  if (!doc->is_object())
    return platform::fail(typeError("not a JSON object"));
  const auto& root = doc->get_object();
  if (const auto* meta = member(root, "meta")) {
    if (!meta->is_object())
      return platform::fail(typeError("meta is not an object"));
    if (const auto* page = member(meta->get_object(), "pagination")) {
      if (!page->is_object())
        return platform::fail(typeError("pagination is not an object"));
      for (const char* key : {"offset", "count", "total"}) {
        if (auto ok = readInteger(page->get_object(), key); !ok)
          return platform::fail(ok.error());
      }
    }
  }
  const auto* resources = member(root, "resources");
  if (resources == nullptr)
    return result;
  if (!resources->is_array())
    return platform::fail(typeError("resources is not an array"));
  for (const auto& item : resources->get_array()) {
    auto stream = std::make_shared<AvailableStream>();
    if (item.is_null()) {
      result.resources.push_back(std::move(stream));
      continue;
    }
    if (!item.is_object())
      return platform::fail(typeError("a resource is not an object"));
    const auto& obj = item.get_object();
    if (auto ok = readText(obj, "dataFeedURL", stream->DataFeedURL); !ok)
      return platform::fail(ok.error());
    if (auto ok = readText(obj, "refreshActiveSessionURL", stream->RefreshActiveSessionURL); !ok)
      return platform::fail(ok.error());
    if (const auto* interval = member(obj, "refreshActiveSessionInterval")) {
      if (interval->is_uint64())
        stream->RefreshActiveSessionInterval = interval->get_uint64();
      else if (interval->is_int64() && interval->get_int64() >= 0)
        stream->RefreshActiveSessionInterval = static_cast<uint64_t>(interval->get_int64());
      else
        return platform::fail(typeError("refreshActiveSessionInterval is not a whole number"));
    }
    if (const auto* session = member(obj, "sessionToken")) {
      if (!session->is_object())
        return platform::fail(typeError("sessionToken is not an object"));
      auto token = std::make_shared<SessionToken>();
      if (auto ok = readText(session->get_object(), "token", token->Token); !ok)
        return platform::fail(ok.error());
      if (!isHeaderSafe(token->Token))
        return platform::fail(typeError("sessionToken.token holds a control character"));
      std::string expiration;
      if (auto ok = readText(session->get_object(), "expiration", expiration); !ok)
        return platform::fail(ok.error());
      if (member(session->get_object(), "expiration") != nullptr) {
        auto parsed = parseRfc3339(expiration);
        if (!parsed)
          return platform::fail(parsed.error());
        token->Expiration = *parsed;
      }
      stream->Session = std::move(token);
    }
    result.resources.push_back(std::move(stream));
  }
  return result;
}

DiscoveryWorker::DiscoveryWorker(ClientContext& ctx, StreamWorker& streams)
    : ctx_(ctx), streams_(streams), task_(platform::threadPerRun(), [this] {
        runTask("discoveryWorker", *ctx_.log.logger(), [this] { drain(); });
      }) {}

DiscoveryWorker::~DiscoveryWorker() {
  close();
}

void DiscoveryWorker::start() {
  // Under the lock that close takes first: a start that loses to close starts
  // nothing.
  std::lock_guard lock(retryMutex_);
  if (closed_)
    return;
  streams_.start();
  bool pending = false;
  {
    std::lock_guard queueLock(queueMutex_);
    if (started_)
      return;
    started_ = true;
    pending = !queue_.empty();
  }
  if (pending)
    task_.schedule();
}

void DiscoveryWorker::enqueue(std::shared_ptr<DiscoveryWork> work) {
  {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(std::move(work));
    if (!started_)
      return;  // start runs it
  }
  task_.schedule();
}

void DiscoveryWorker::drain() {
  const auto stop = done_.get_token();
  for (;;) {
    std::shared_ptr<DiscoveryWork> work;
    {
      std::lock_guard lock(queueMutex_);
      if (queue_.empty() || stop.stop_requested())
        return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    discover(work);
  }
}

void DiscoveryWorker::close() {
  std::map<uint64_t, Retrier> waiting;
  {
    std::lock_guard lock(retryMutex_);
    if (closed_)
      return;
    closed_ = true;
    waiting.swap(retriers_);
  }
  ctx_.log.Infof("Terminating DiscoveryWorker: close() called…");
  done_.request_stop();
  {
    // A retry that fired just before the close finishes handing over first.
    std::unique_lock lock(retryMutex_);
    retryCv_.wait(lock, [&] { return firing_ == 0; });
  }
  // The stop ends a discovery's requests; its thread is gone once this returns.
  task_.cancel();
  bool started = false;
  {
    std::lock_guard lock(queueMutex_);
    started = started_;
    queue_.clear();
  }
  if (started)
    ctx_.log.Infof("Terminated DiscoveryWorker");
  for (auto& [id, retrier] : waiting) {
    retrier.timer->disable();
    ctx_.log.Infof("Terminated delayed retrier for partition={}", retrier.work->streamPartition);
  }
  streams_.close();
}

std::shared_ptr<DiscoveryWork> DiscoveryWorker::followUp(const DiscoveryWork& failed,
                                                         int64_t partition, Error error) {
  auto next = std::make_shared<DiscoveryWork>();
  next->error = std::move(error);
  next->config = failed.config;
  next->retryCount = failed.getRetryCount();
  next->streamPartition = partition;
  return next;
}

void DiscoveryWorker::retry(const DiscoveryWork& failed, Error error) {
  ctx_.meters->discoveryFailures.fetch_add(1, std::memory_order_relaxed);
  auto next = followUp(failed, failed.streamPartition, error);
  ctx_.log.Tracef("Retrying work for partition={} due to error='{:+}'", failed.streamPartition,
                  error);
  addWork(std::move(next));
}

void DiscoveryWorker::addWork(std::shared_ptr<DiscoveryWork> work) {
  bool first = false;
  std::call_once(initDiscovery_, [&] { first = true; });
  if (first) {
    ctx_.log.Infof("DISCOVERING feed:{}", work->String());
    enqueue(std::move(work));
    return;
  }
  // A delayed retry: a timer waits out the back-off, then queues the work.
  std::lock_guard lock(retryMutex_);
  if (closed_)
    return;
  const uint64_t id = nextRetrierId_++;
  const auto wait = std::min<std::chrono::nanoseconds>(std::chrono::seconds(work->getRetryCount()),
                                                       kMaxRetryInterval);
  auto& retrier = retriers_[id];
  retrier.work = std::move(work);
  retrier.wait = wait;
  retrier.timer = ctx_.time.createTimer([this, id] { fireRetry(id); });
  retrier.timer->enable(wait);
}

void DiscoveryWorker::fireRetry(uint64_t id) {
  Retrier retrier;
  {
    std::lock_guard lock(retryMutex_);
    auto it = retriers_.find(id);
    if (it == retriers_.end())
      return;  // closed meanwhile
    retrier = std::move(it->second);
    retriers_.erase(it);
    ++firing_;
  }
  auto& work = *retrier.work;
  const uint32_t count = work.getRetryCount();
  if (count > 0)
    ctx_.log.Infof("REDISCOVERING for partition={} attempt#{} [interval: {}]", work.streamPartition,
                   count, platform::formatDuration(retrier.wait));
  else
    ctx_.log.Infof("REDISCOVERING for partition={} feed:{}", work.streamPartition, work.String());
  work.incrementRetryCount();
  if (!done_.stop_requested())
    enqueue(std::move(retrier.work));
  std::lock_guard lock(retryMutex_);
  --firing_;
  retryCv_.notify_all();
  // The timer is this callback's own; it is released as the callback returns.
}

void DiscoveryWorker::discover(const std::shared_ptr<DiscoveryWork>& work) {
  const auto& config = *work->config;
  auto& log = ctx_.log;
  const auto stop = done_.get_token();
  HttpRequest request;
  request.url = fmt::format("{}?appId={}&format={}", platform::trimSpace(config.AppURL),
                            queryEscape(platform::trimSpace(config.AppID)),
                            queryEscape(platform::trimSpace(config.Format)));
  request.proxy = config.Proxy;
  if (auto ok = checkRequestUrl(request.method, request.url); !ok)
    return retry(*work, ok.error());
  if (auto ok = config.Credentials->prepare(&request, stop); !ok) {
    if (stop.stop_requested())
      return;
    return retry(*work, ok.error());
  }
  ctx_.meters->discoveries.fetch_add(1, std::memory_order_relaxed);
  auto response = ctx_.http().fetch(request, stop);
  if (stop.stop_requested())
    return;  // shutting down: the answer no longer matters
  if (!response)
    return retry(*work, Error::wrap("quorlane[discoverer]: failed to execute HTTP request",
                                    response.error()));
  const std::string* authorization = request.header("Authorization");
  if (response->status == 401 && authorization != nullptr)
    config.Credentials->refused(*authorization);
  if (response->readError)
    return retry(*work, *response->readError);
  if (response->status != 200)
    return retry(*work, Error::withStack(fmt::format(
                            "quorlane[discoverer]: discovery failed with HTTP: {}, Payload: {}",
                            response->status, platform::bodyExcerpt(response->body))));
  auto result = decodeDiscovery(response->body);
  if (!result)
    return retry(*work, result.error());
  log.Tracef("DISCOVERED {}", result->String());
  if (result->resources.empty())
    return retry(*work,
                 Error::withStack(fmt::format("quorlane[discoverer]: no resource discovered for {}",
                                              config.String())));
  // The whole answer is checked before any stream starts: a bad resource after
  // good ones retries the discovery, and a retry must not find their streams
  // already running.
  std::vector<int64_t> indexes;
  indexes.reserve(result->resources.size());
  for (const auto& resource : result->resources) {
    if (resource->DataFeedURL.empty() || !resource->Session || resource->Session->Token.empty())
      return retry(*work, Error::withStack(
                              fmt::format("quorlane[discoverer]: missing data feed URL for {}: {}",
                                          config.String(), result->String())));
    for (const std::string* url : {&resource->DataFeedURL, &resource->RefreshActiveSessionURL}) {
      if (!url->empty() && leavesTls(config.AppURL, *url))
        return retry(*work, Error::withStack(fmt::format(
                                "quorlane[discoverer]: the API at an https URL named {} for a "
                                "stream: refused, its session token would cross the network "
                                "unencrypted",
                                platform::quote(platform::maskUrlUserinfo(*url)))));
    }
    if (auto parsed = boost::urls::parse_uri_reference(resource->DataFeedURL); !parsed)
      return retry(*work,
                   Error::wrap(fmt::format("quorlane[discoverer]: unable to parse dataFeedURL from "
                                           "{}: {}",
                                           config.String(), result->String()),
                               Error(parsed.error().message())));
    auto index = partitionIndex(resource->DataFeedURL);
    if (!index)
      return retry(
          *work, Error::wrap(
                     fmt::format("quorlane[discoverer]: unable to parse partition "
                                 "index from dataFeedURL={}",
                                 platform::quote(platform::maskUrlUserinfo(resource->DataFeedURL))),
                     index.error()));
    indexes.push_back(*index);
  }
  bool noneSelected = true;
  for (size_t i = 0; i < indexes.size(); ++i) {
    const int64_t index = indexes[i];
    const bool wanted = work->streamPartition < 0
                            ? config.Partitions->Contains(-1) || config.Partitions->Contains(index)
                            : index == work->streamPartition;
    if (wanted) {
      streams_.addWork(StreamWork{index, result->resources[i], work,
                                  authorization != nullptr ? *authorization : std::string()});
      noneSelected = false;
    } else if (work->streamPartition < 0 && config.VerboseLog) {
      log.Infof("Skipping partition#{}", index);
      noneSelected = false;
    }
  }
  if (noneSelected)
    retry(*work, Error::withStack(
                     fmt::format("quorlane[discoverer]: no resource discovered for partition {}",
                                 work->streamPartition)));
}

}  // namespace quorlaneapi
