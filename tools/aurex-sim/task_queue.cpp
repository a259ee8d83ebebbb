/*
 * Jobs wait in one shared deque, and workers count themselves idle while they wait on it. enqueue
 * starts a new thread only when queued jobs outnumber idle workers and the cap allows. After
 * shutdown, new jobs are dropped and the jobs already queued still run.
 */
#include "task_queue.h"

#include <cstdio>
#include <exception>

namespace aurexsim {

void ElasticTaskQueue::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (stopping_)
    return;
  jobs_.push_back(std::move(fn));
  // For example, 3 queued jobs with 2 idle workers start one more thread.
  if (jobs_.size() > idle_ && threads_.size() < maxThreads_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      // Out of threads: the job waits for a busy thread to come free.
      std::fprintf(stderr, "aurex-sim: cannot start a connection thread: %s\n", e.what());
    }
  }
  wake_.notify_one();
}

void ElasticTaskQueue::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Threads are joined outside the lock because workers need the lock to finish.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads)
    thread.join();
}

void ElasticTaskQueue::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      // The queue can only be empty here when stopping, so leftover jobs run before the thread
      // exits.
      if (jobs_.empty())
        return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "aurex-sim: connection ended by an exception: %s\n", e.what());
    }
  }
}

}  // namespace aurexsim
