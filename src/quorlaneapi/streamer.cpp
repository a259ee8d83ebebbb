#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/text.h"
#include "quorlaneapi/event_json.h"
#include "quorlaneapi/line_splitter.h"
#include "quorlaneapi/offsets.h"
#include "quorlaneapi/refresher.h"
#include "quorlaneapi/workers.h"

namespace quorlaneapi {

using namespace std::chrono_literals;
using platform::Error;

ClientContext::ClientContext(std::shared_ptr<const ConnectorConfig> cfg,
                             std::shared_ptr<platform::Logger> logger, platform::TimeSource& t,
                             std::shared_ptr<HttpClient> http)
    : config(std::move(cfg)),
      log(std::move(logger), config->VerboseLog),
      time(t),
      http_(std::move(http)) {
  bool first = true;
  for (const auto& type : config->EventTypeFilter) {
    if (!first)
      eventTypesQueryParam += ',';
    first = false;
    eventTypesQueryParam += type;
  }
}

HttpClient& ClientContext::http() {
  std::call_once(httpOnce_, [this] {
    if (http_) {
      resolved_ = http_.get();
      return;
    }
    resolved_ = &sharedHttpClient([this] {
      return HttpClient::Settings::fromEnvironment(config->ConnectionTimeout, config->ReadTimeout,
                                                   config->KeepAliveTimeout);
    });
  });
  return *resolved_;
}

std::string StreamWork::String() const {
  return fmt::format("{{Partition:{}, Resource:{}}}", partition,
                     resource ? resource->String() : std::string());
}

namespace {

constexpr auto kSilenceTick = 15s;
// Of a line longer than the limit only this much is kept for the
// rejected-events file: enough to recognise the event, not its whole size.
constexpr size_t kKeptOfLongLine = 64 * 1024;
// Of an event that an error line names, only this much is quoted: the client
// log is readable by more than the owner of the rejected-events file, which
// keeps the event whole.
constexpr size_t kShownOfEvent = 256;
// The output of a batch that is sent without waiting for the end of its read.
constexpr size_t kBatchLimit = 1024 * 1024;

std::string quotedStart(std::string_view event) {
  if (event.size() <= kShownOfEvent)
    return platform::quote(event);
  return fmt::format("{} (the first {} of {} bytes)",
                     platform::quote(event.substr(0, kShownOfEvent)), kShownOfEvent, event.size());
}

// One attempt at reading one stream. The body arrives through libcurl's
// callbacks on this thread: lines are split and handed to the event handler
// here, without a hand-off to another thread. The silence tick, the refresher's
// error and the shutdown signal wake the transfer from other threads.
class StreamAttempt final : public HttpTransfer {
 public:
  StreamAttempt(StreamWorker& worker, const StreamWork& work, std::stop_token done)
      : worker_(worker),
        ctx_(worker.context()),
        log_(ctx_.log),
        work_(work),
        done_(std::move(done)),
        key_(std::to_string(work.partition)),
        lines_(ctx_.config->MaxEventLine, kKeptOfLongLine) {}

  // Returns the error that hands the partition to rediscovery, if the stream failed.
  std::optional<Error> run();

  bool onResponse(int status, std::string_view statusText) override;
  bool onBody(std::string_view data) override;
  void onReadEnd() override { endBatch(); }
  bool onWake() override;

 private:
  enum class End { None, Timeout, Refresher };
  void handleLine(std::string_view line);
  // Ends the batch: what its events left is sent and written, then those
  // whose output went out count as handled and the last one's offset may be
  // stored. A batch is what one network read brought, so that a server that
  // sends each event in its own chunk still gets events sent in runs.
  void endBatch();
  void rejectLongLine(const LineSplitter::Line& line);
  // A line that can never be taken (the handler refused it, or it is too
  // long): the client's sink keeps it (of a line too long, its start) and the
  // error line quotes its start and names where it is kept.
  void reject(std::string_view line, const Error& reason);
  bool takeRefresherError();

  StreamWorker& worker_;
  ClientContext& ctx_;
  LogWrapper& log_;
  const StreamWork& work_;
  std::stop_token done_;
  const std::string key_;

  std::shared_ptr<OffsetTask::Slot> slot_;
  std::shared_ptr<PartitionMeters> meters_;
  std::unique_ptr<platform::Timer> tick_;
  std::atomic<bool> tickPending_{false};
  std::mutex refresherMutex_;
  std::optional<Error> refresherError_;

  int status_ = 0;
  std::string statusText_;
  platform::MonotonicTime lastLine_{};
  LineSplitter lines_;
  std::string event_;
  EventBatch batch_;
  // The events of this buffer the handler took, waiting for its end, and
  // where the batch's output stood after each; the strings are kept for the
  // next buffer's events.
  std::vector<std::string> taken_;
  std::vector<size_t> takenEnds_;
  std::vector<bool> takenSkipped_;  // the handler passed the event over on purpose
  size_t takenCount_ = 0;
  End end_ = End::None;
  // Events taken after delivery stopped for the client's stop.
  size_t notDeliveredAtStop_ = 0;
  std::chrono::nanoseconds silence_{0};
  Error endError_{""};
};

bool StreamAttempt::onResponse(int status, std::string_view statusText) {
  status_ = status;
  statusText_ = std::string(statusText);
  if (status != 200)
    return false;
  lastLine_ = ctx_.time.monotonicNow();
  bump(meters_->connects);
  meters_->setState(StreamState::Streaming, lastLine_);
  tick_->enable(kSilenceTick);
  // A refresher error that came while the request was on its way ends the stream now.
  return !takeRefresherError();
}

bool StreamAttempt::takeRefresherError() {
  std::lock_guard lock(refresherMutex_);
  if (!refresherError_)
    return false;
  end_ = End::Refresher;
  endError_ = *refresherError_;
  return true;
}

bool StreamAttempt::onBody(std::string_view data) {
  const bool goOn = lines_.feed(data, [this](const LineSplitter::Line& line) {
    if (line.tooLong)
      rejectLongLine(line);
    else
      handleLine(line.text);
    // A long read is sent in parts: the batch's memory and the wait of its
    // first event stay bounded.
    if (batch_.output.size() >= kBatchLimit)
      endBatch();
    // Shutdown ends a flowing stream between two events.
    return !done_.stop_requested();
  });
  return goOn;
}

void StreamAttempt::endBatch() {
  if (takenCount_ == 0 && batch_.output.empty())
    return;  // a read of heartbeats only
  const platform::Status ended = batch_.finish();
  const size_t count = std::exchange(takenCount_, 0);
  // The events whose output went out in full are handled, also when the
  // output of a later one failed.
  size_t handled = 0;
  while (handled < count && takenEnds_[handled] <= batch_.done)
    ++handled;
  if (handled < count && ended.error().isStopped()) {
    // Not a failure: their offsets stay, and the next start reads them again.
    // Said once when the stream ends, not once per buffer.
    notDeliveredAtStop_ += count - handled;
  } else {
    for (size_t i = handled; i < count; ++i)
      log_.Errorf("Failed to handle event {} - error=[{:+}]", quotedStart(taken_[i]),
                  ended.error());
  }
  if (handled == 0)
    return;
  const size_t skipped = static_cast<size_t>(std::count(
      takenSkipped_.begin(), takenSkipped_.begin() + static_cast<std::ptrdiff_t>(handled), true));
  bump(meters_->handled, handled - skipped);
  bump(meters_->skipped, skipped);
  worker_.offsetTask().accepted(*slot_, taken_[handled - 1]);
}

void StreamAttempt::rejectLongLine(const LineSplitter::Line& line) {
  const std::string_view kept = platform::trimSpace(line.text);
  reject(kept,
         Error(fmt::format("event line of {} bytes is longer than the limit of {} bytes; only its "
                           "first {} bytes are kept",
                           line.length, ctx_.config->MaxEventLine, line.text.size())));
  bump(meters_->received);
  bump(meters_->refused);
  lastLine_ = ctx_.time.monotonicNow();
}

void StreamAttempt::handleLine(std::string_view line) {
  const std::string_view trimmed = platform::trimSpace(line);
  if (!trimmed.empty()) {
    event_.assign(trimmed);
    if (ctx_.config->CorrelationIDEnabled) {
      auto withId = addCorrelationID(event_, true);
      if (withId)
        event_ = std::move(*withId);
      else
        log_.Tracef(
            "Error adding correlation id to feed...using original feed data without correlation "
            "id: {}",
            platform::quote(event_));
    }
    // Event texts are quoted in the log, so that one cannot forge log lines.
    if (log_.verbose())
      log_.Tracef("RECEIVED feed: {} ", platform::quote(event_));
    bump(meters_->received);
    batch_.skipped = false;
    auto handled = worker_.handler()(event_, batch_);
    if (!handled) {
      if (handled.error().isRefusal()) {
        bump(meters_->refused);
        reject(event_, handled.error());
      } else {
        log_.Errorf("Failed to handle event {} - error=[{:+}]", quotedStart(event_),
                    handled.error());
      }
    } else {
      if (log_.verbose())
        log_.Tracef("SUCCESSFULLY processed message: {} ", platform::quote(*handled));
      if (takenCount_ == taken_.size()) {
        taken_.emplace_back();
        takenEnds_.emplace_back();
        takenSkipped_.emplace_back();
      }
      takenEnds_[takenCount_] = batch_.output.size();
      takenSkipped_[takenCount_] = batch_.skipped;
      taken_[takenCount_++].swap(event_);
    }
    lastLine_ = ctx_.time.monotonicNow();
  } else {
    lastLine_ = ctx_.time.monotonicNow();
    log_.Tracef("Partition {} : Received Heartbeat", work_.partition);
  }
}

void StreamAttempt::reject(std::string_view line, const Error& reason) {
  const std::string shown = quotedStart(line);
  if (!ctx_.rejectedEvents) {
    log_.Errorf("Failed to handle event {} - error=[{:+}]", shown, reason);
    return;
  }
  std::optional<uint64_t> offset;
  if (auto read = eventOffset(line, ctx_.config->Format))
    offset = *read;
  auto kept =
      ctx_.rejectedEvents(RejectedEvent{ctx_.time.systemNow(), key_, offset, line, reason.text()});
  if (kept)
    log_.Errorf("Failed to handle event {} - error=[{:+}] - the event is kept in file={}", shown,
                reason, platform::quote(*kept));
  else
    log_.Errorf(
        "Failed to handle event {} - error=[{:+}] - the event could not be kept due to "
        "error=[{:+}]",
        shown, reason, kept.error());
}

bool StreamAttempt::onWake() {
  // The refresher's error is read only once the stream has answered; until then it waits.
  if (status_ == 0)
    return true;
  if (takeRefresherError())
    return false;
  if (tickPending_.exchange(false)) {
    const auto silence = ctx_.time.monotonicNow() - lastLine_;
    if (silence < kSilenceTick) {
      // A line came since the timer was set: the next tick is 15 s after it.
      tick_->enable(kSilenceTick - silence);
    } else if (silence > ctx_.config->ReadTimeout) {
      end_ = End::Timeout;
      silence_ = silence;
      return false;
    } else {
      tick_->enable(kSilenceTick);
      log_.Tracef("Last read event for partition {} was {}", work_.partition,
                  platform::formatDuration(silence));
    }
  }
  return true;
}

std::optional<Error> StreamAttempt::run() {
  log_.Tracef("Entering doWork for partition={}", work_.partition);
  meters_ = ctx_.meters->partition(work_.partition, ctx_.time.monotonicNow());
  meters_->setState(StreamState::Connecting, ctx_.time.monotonicNow());
  // Until this run stores an offset, the last stored one is the file's: a
  // restart does not make the partition look as if it began again.
  if (const auto stored = worker_.offsets().get(key_);
      stored && meters_->lastOffsetStoredAt.load(std::memory_order_relaxed) == 0)
    meters_->lastOffset.store(*stored, std::memory_order_relaxed);
  batch_.wait = &meters_->outputWait;
  batch_.partition = key_;
  slot_ = worker_.offsetTask().open(key_, meters_);
  tick_ = ctx_.time.createTimer([this] {
    tickPending_ = true;
    wake();
  });
  SessionRefresher refresher(ctx_, work_, done_, [this](Error error) {
    {
      std::lock_guard lock(refresherMutex_);
      if (!refresherError_)
        refresherError_ = std::move(error);
    }
    wake();
  });
  refresher.start();

  std::string url = work_.resource->DataFeedURL;
  if (const auto stored = worker_.offsets().get(key_); stored && *stored > 0)
    url += fmt::format("&offset={}", *stored + 1);
  if (!ctx_.eventTypesQueryParam.empty())
    url += fmt::format("&eventType={}", ctx_.eventTypesQueryParam);
  const auto& session = work_.resource->Session;
  log_.Infof("PROCESSING feed partition={} url={}, token={}, expiration={}", work_.partition,
             platform::quote(platform::maskUrlUserinfo(url)), platform::quote(kTokenMask),
             platform::quote(session ? session->Expiration.String() : DateTime().String()));

  std::optional<Error> retryError;
  if (auto ok = checkRequestUrl("GET", url); !ok) {
    retryError = ok.error();
  } else {
    HttpRequest request;
    request.url = url;
    request.proxy = ctx_.config->Proxy;
    request.setHeader("Authorization", "Token " + (session ? session->Token : std::string()));
    const TransferOutcome outcome = ctx_.http().run(request, *this, done_);
    // Also when a stop or a failure ended the read half way: nothing is left held.
    endBatch();
    tick_->disable();
    if (notDeliveredAtStop_ > 0)
      log_.Infof(
          "Partition {}: {} events not delivered before the stop are read again at the next "
          "start",
          work_.partition, notDeliveredAtStop_);
    if (outcome.cancelled || done_.stop_requested()) {
      log_.Infof("Done Streaming for Partition {} ", work_.partition);
    } else if (!outcome.responded) {
      retryError = Error::withStack(
          fmt::format("quorlane[streamer]: unable to make http request due to error=[{:+}]",
                      outcome.error.value_or(Error("no response"))));
    } else if (status_ != 200) {
      // The session came from a discovery whose token the API may no longer take.
      if (status_ == 401)
        ctx_.config->Credentials->refused(work_.authorization);
      retryError = Error::withStack(fmt::format(
          "quorlane[streamer]: partition={} streaming failed - HTTP status-code={} : "
          "status-message={} - resource='{}'",
          work_.partition, status_, platform::quote(statusText_), work_.resource->String()));
    } else if (end_ == End::Timeout) {
      retryError = Error(fmt::format("timed out, last heartbeat received {} ago",
                                     platform::formatDuration(silence_)));
      log_.Warnf("Timeout Streaming for Partition {} ", work_.partition);
    } else if (end_ == End::Refresher) {
      retryError = Error::wrap("quorlane[streamer]: refresher returned error", endError_);
      log_.Errorf("refresher returned an error=[{:+}]", endError_);
    } else if (outcome.error) {
      retryError =
          Error::wrap("quorlane[streamer]: buffered reader returned error", *outcome.error);
      log_.Errorf("Failed to read from i/o buffer - error=[{:+}]", *outcome.error);
    } else {
      // The server ended the body.
      retryError = Error::withStack("quorlane[streamer]: reader pipe closed");
      log_.Warnf("Retry Streaming for partition={} due to (i/o pipe closed) ", work_.partition);
    }
  }
  // The last accepted offset is in the file before the partition is
  // rediscovered, so the next attempt resumes right after it.
  refresher.stop();
  worker_.offsetTask().finish(slot_);
  if (retryError)
    meters_->setState(StreamState::Retrying, ctx_.time.monotonicNow());
  tick_.reset();
  log_.Tracef("Exiting doWork for partition={}", work_.partition);
  return retryError;
}

}  // namespace

StreamWorker::StreamWorker(ClientContext& ctx, EventHandler handler, OffsetMap& offsets)
    : ctx_(ctx),
      handler_(std::move(handler)),
      offsets_(offsets),
      offsetTask_(offsets, ctx.config->Format, ctx.log, ctx.time) {}

StreamWorker::~StreamWorker() {
  close();
}

void StreamWorker::start() {
  offsetTask_.start();
}

void StreamWorker::addWork(StreamWork work) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    ctx_.log.Warnf("attempting to addWork to closed worker for partition={}", work.partition);
    return;
  }
  // Attempts that have ended are joined here, so that months of rediscoveries
  // do not pile up finished threads.
  running_.remove_if([](Running& r) { return r.finished->load(); });
  if (!streaming_.insert(work.partition).second) {
    // The running stream hands its partition to rediscovery when it ends, so
    // dropping this one leaves no partition without a stream.
    ctx_.log.Infof("Dropping stream work for partition={}: a stream of it is already running",
                   work.partition);
    return;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  running_.push_back(Running{std::jthread([this, work = std::move(work), finished] {
                               runTask("streamer", *ctx_.log.logger(), [&] { streamer(work); });
                               finished->store(true);
                             }),
                             finished});
}

void StreamWorker::streamer(const StreamWork& work) {
  ctx_.log.Tracef("Entering streamer for partition={}", work.partition);
  std::optional<Error> failure = StreamAttempt(*this, work, done_.get_token()).run();
  // The partition is free before its rediscovery is scheduled, so the stream
  // that the rediscovery finds is never taken for a second one.
  {
    std::lock_guard lock(mutex_);
    streaming_.erase(work.partition);
  }
  if (failure)
    retry(work, std::move(*failure));
  ctx_.log.Tracef("Exiting streamer for partition={}", work.partition);
}

void StreamWorker::retry(const StreamWork& work, Error error) {
  auto next = DiscoveryWorker::followUp(*work.discoveryWork, work.partition, error);
  ctx_.log.Tracef("Retrying work for partition={} due to error='{:+}'", work.partition, error);
  if (discoveryWorker_ != nullptr)
    discoveryWorker_->addWork(std::move(next));
}

void StreamWorker::close() {
  std::list<Running> running;
  {
    std::lock_guard lock(mutex_);
    if (closed_)
      return;
    closed_ = true;
    running.swap(running_);
  }
  ctx_.log.Infof("Terminating StreamWorker: close() called…");
  done_.request_stop();
  ctx_.log.Infof("Terminated StreamWorker");
  ctx_.log.Infof("Waiting for all streamers to be done…");
  running.clear();  // joins every stream task
  ctx_.log.Infof("All streamers are done");
  offsetTask_.stop();
}

}  // namespace quorlaneapi
