#include "platform/work_pool.h"

#include <cstdlib>
#include <exception>

#include "platform/error.h"
#include "platform/logger.h"

namespace platform {

namespace {

// Work is expected to catch its own faults and end the process with its own
// name; this is the last resort for work that does not.
void runGuarded(const std::function<void()>& work) noexcept {
  try {
    work();
  } catch (const std::exception& e) {
    logf("FATAL[pool]: work failed: {}\n{}", e.what(), captureStack());
    std::abort();
  } catch (...) {
    logf("FATAL[pool]: work failed with an unknown fault\n{}", captureStack());
    std::abort();
  }
}

}  // namespace

WorkPool::WorkPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this] { serve(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    wake_.notify_all();
  }
  for (auto& thread : threads_)
    thread.join();
}

void WorkPool::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (closed_)
    return;
  queue_.push_back(std::move(work));
  wake_.notify_one();
}

void WorkPool::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_)
      return;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    runGuarded(work);
    work = nullptr;  // what the work holds goes before the lock is taken again
    lock.lock();
  }
}

Executor& sharedWorkPool() {
  // Four threads: a write that waits for the disk leaves others to the rest,
  // and a thousand clients' periodic work takes far less than one core.
  static auto* pool = new WorkPool(4);
  return *pool;
}

void ThreadPerRun::post(std::function<void()> work) {
  std::thread([work = std::move(work)] { runGuarded(work); }).detach();
}

Executor& threadPerRun() {
  static auto* executor = new ThreadPerRun();
  return *executor;
}

void InlineExecutor::post(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(work));
  if (draining_)
    return;  // the outer post runs it next
  draining_ = true;
  while (!queue_.empty()) {
    auto next = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    runGuarded(next);
    next = nullptr;
    lock.lock();
  }
  draining_ = false;
}

struct SerialTask::State {
  explicit State(Executor& executor, std::function<void()> body)
      : executor(executor), body(std::move(body)) {}

  Executor& executor;
  std::function<void()> body;
  std::mutex mutex;  // guards the flags below
  std::condition_variable changed;
  bool queued = false;     // a run is posted and has not started
  bool running = false;    // a run is under way
  bool again = false;      // asked for while running: post once more when it ends
  bool cancelled = false;  // no run starts any more
  std::thread::id runner;  // the thread of the run under way
};

SerialTask::SerialTask(Executor& executor, std::function<void()> body)
    : executor_(executor), state_(std::make_shared<State>(executor, std::move(body))) {}

SerialTask::~SerialTask() {
  cancel();
}

bool SerialTask::schedule() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled)
      return false;
    if (state_->queued)
      return true;
    if (state_->running) {
      state_->again = true;
      return true;
    }
    state_->queued = true;
  }
  executor_.post([state = state_] { run(state); });
  return true;
}

void SerialTask::run(const std::shared_ptr<State>& state) {
  {
    std::lock_guard lock(state->mutex);
    state->queued = false;
    if (state->cancelled) {
      state->changed.notify_all();
      return;
    }
    state->running = true;
    state->runner = std::this_thread::get_id();
  }
  state->body();
  bool repost = false;
  {
    std::lock_guard lock(state->mutex);
    state->running = false;
    state->runner = {};
    if (state->again && !state->cancelled) {
      state->again = false;
      state->queued = repost = true;
    }
    state->changed.notify_all();
  }
  // Posted anew rather than looped here, so that one busy owner does not keep
  // a pool thread from the others.
  if (repost)
    state->executor.post([state] { run(state); });
}

void SerialTask::cancel() {
  std::unique_lock lock(state_->mutex);
  state_->cancelled = true;
  state_->again = false;
  if (state_->runner != std::this_thread::get_id())
    state_->changed.wait(lock, [&] { return !state_->running; });
  state_->changed.notify_all();
}

void SerialTask::waitIdle() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] {
    return (!state_->queued || state_->cancelled) && !state_->running && !state_->again;
  });
}

}  // namespace platform
