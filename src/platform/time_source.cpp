#include "platform/time_source.h"

#include <atomic>
#include <type_traits>

namespace platform {

static_assert(std::is_same_v<MonotonicTime::duration, std::chrono::nanoseconds>);

MonotonicTime saturatingAdd(MonotonicTime start, std::chrono::nanoseconds delay) {
  MonotonicTime::rep sum = 0;
  if (__builtin_add_overflow(start.time_since_epoch().count(), delay.count(), &sum))
    return delay.count() > 0 ? MonotonicTime::max() : MonotonicTime::min();
  return MonotonicTime(std::chrono::nanoseconds(sum));
}

namespace {

// Shared by the real and the manual source: an ordered queue of armed timers
// and the bookkeeping that lets disable() wait for a running callback.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  class Entry : public Timer {
   public:
    Entry(std::shared_ptr<TimerQueue> queue, std::function<void()> callback)
        : queue_(std::move(queue)), callback_(std::move(callback)) {}
    ~Entry() override { disable(); }

    void enable(std::chrono::nanoseconds delay) override { queue_->arm(this, delay); }
    void disable() override { queue_->disarm(this); }
    bool enabled() const override {
      std::lock_guard lock(queue_->mutex_);
      return armed_;
    }

   private:
    friend class TimerQueue;
    std::shared_ptr<TimerQueue> queue_;
    std::function<void()> callback_;
    std::multimap<MonotonicTime, Entry*>::iterator position_;
    bool armed_ = false;
  };

  explicit TimerQueue(std::function<MonotonicTime()> now) : now_(std::move(now)) {}

  void arm(Entry* entry, std::chrono::nanoseconds delay) {
    std::lock_guard lock(mutex_);
    if (entry->armed_)
      queue_.erase(entry->position_);
    entry->position_ = queue_.emplace(saturatingAdd(now_(), delay), entry);
    entry->armed_ = true;
    changed_.notify_all();
  }

  void disarm(Entry* entry) {
    std::unique_lock lock(mutex_);
    if (entry->armed_) {
      queue_.erase(entry->position_);
      entry->armed_ = false;
      changed_.notify_all();
    }
    if (running_ == entry && std::this_thread::get_id() != runningThread_) {
      changed_.wait(lock, [&] { return running_ != entry; });
    }
  }

  // Fires the earliest timer due at or before `until`; false when none is due.
  bool fireOne(MonotonicTime until, MonotonicTime* firedAt = nullptr) {
    std::unique_lock lock(mutex_);
    if (queue_.empty() || queue_.begin()->first > until)
      return false;
    auto it = queue_.begin();
    Entry* entry = it->second;
    if (firedAt != nullptr)
      *firedAt = it->first;
    queue_.erase(it);
    entry->armed_ = false;
    running_ = entry;
    runningThread_ = std::this_thread::get_id();
    // The callback may re-arm or destroy its own timer; copy what we need first.
    auto callback = entry->callback_;
    lock.unlock();
    callback();
    lock.lock();
    running_ = nullptr;
    changed_.notify_all();
    return true;
  }

  size_t armedCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<MonotonicTime, Entry*> queue_;

 private:
  std::function<MonotonicTime()> now_;
  Entry* running_ = nullptr;
  std::thread::id runningThread_;
};

class RealTimeSource : public TimeSource {
 public:
  RealTimeSource()
      : queue_(std::make_shared<TimerQueue>([] { return std::chrono::steady_clock::now(); })) {
    // Lives until the process ends: timers of process-long tasks may outlive everything else.
    std::thread([queue = queue_] { dispatch(*queue); }).detach();
  }

  MonotonicTime monotonicNow() override { return std::chrono::steady_clock::now(); }
  SystemTime systemNow() override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Timer> createTimer(std::function<void()> callback) override {
    return std::make_unique<TimerQueue::Entry>(queue_, std::move(callback));
  }

 private:
  static void dispatch(TimerQueue& queue) {
    for (;;) {
      {
        std::unique_lock lock(queue.mutex_);
        if (queue.queue_.empty()) {
          queue.changed_.wait(lock, [&] { return !queue.queue_.empty(); });
        }
        const auto deadline = queue.queue_.begin()->first;
        if (deadline > std::chrono::steady_clock::now()) {
          queue.changed_.wait_until(lock, deadline);
          continue;
        }
      }
      queue.fireOne(std::chrono::steady_clock::now());
    }
  }

  std::shared_ptr<TimerQueue> queue_;
};

}  // namespace

TimeSource& realTimeSource() {
  static auto* source = new RealTimeSource();
  return *source;
}

bool sleepFor(TimeSource& time, std::chrono::nanoseconds delay, std::stop_token stop) {
  if (stop.stop_requested())
    return false;
  std::mutex mutex;
  std::condition_variable_any cv;
  bool fired = false;
  auto timer = time.createTimer([&] {
    std::lock_guard lock(mutex);
    fired = true;
    cv.notify_all();
  });
  timer->enable(delay);
  std::unique_lock lock(mutex);
  cv.wait(lock, stop, [&] { return fired; });
  const bool result = fired;
  lock.unlock();
  timer->disable();
  return result;
}

class ManualTimeSource::Impl {
 public:
  std::shared_ptr<std::atomic<int64_t>> clock = std::make_shared<std::atomic<int64_t>>(0);
  std::atomic<int64_t>& nowNs = *clock;
  std::shared_ptr<TimerQueue> queue;
  SystemTime systemBase = std::chrono::system_clock::now();
};

ManualTimeSource::ManualTimeSource() : impl_(std::make_shared<Impl>()) {
  impl_->queue = std::make_shared<TimerQueue>(
      [clock = impl_->clock] { return MonotonicTime(std::chrono::nanoseconds(clock->load())); });
}

ManualTimeSource::~ManualTimeSource() = default;

MonotonicTime ManualTimeSource::monotonicNow() {
  return MonotonicTime(std::chrono::nanoseconds(impl_->nowNs.load()));
}

SystemTime ManualTimeSource::systemNow() {
  return impl_->systemBase + std::chrono::duration_cast<SystemTime::duration>(
                                 std::chrono::nanoseconds(impl_->nowNs.load()));
}

std::unique_ptr<Timer> ManualTimeSource::createTimer(std::function<void()> callback) {
  return std::make_unique<TimerQueue::Entry>(impl_->queue, std::move(callback));
}

void ManualTimeSource::advance(std::chrono::nanoseconds by) {
  const MonotonicTime target = saturatingAdd(monotonicNow(), by);
  MonotonicTime firedAt;
  for (;;) {
    {
      std::lock_guard lock(impl_->queue->mutex_);
      if (impl_->queue->queue_.empty() || impl_->queue->queue_.begin()->first > target)
        break;
      // Time stands at the deadline while its callback runs.
      impl_->nowNs = impl_->queue->queue_.begin()->first.time_since_epoch().count();
    }
    impl_->queue->fireOne(target, &firedAt);
  }
  impl_->nowNs = target.time_since_epoch().count();
}

size_t ManualTimeSource::armedTimers() const {
  return impl_->queue->armedCount();
}

bool ManualTimeSource::waitForArmedTimers(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->queue->mutex_);
  return impl_->queue->changed_.wait_for(lock, timeout,
                                         [&] { return impl_->queue->queue_.size() >= n; });
}

}  // namespace platform
