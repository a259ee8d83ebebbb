#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace aurexsim {

// The server runs each connection on a thread of its own, and a stream holds its
// thread for as long as it lasts. A fixed pool would either cap the number of
// streams or start hundreds of threads up front, so this one grows on demand up
// to maxThreads and keeps its idle threads (they cost only their stacks).
class ElasticTaskQueue : public httplib::TaskQueue {
 public:
  explicit ElasticTaskQueue(size_t maxThreads) : maxThreads_(maxThreads) {}
  ~ElasticTaskQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override;
  // Runs the queued work, then joins every thread.
  void shutdown() override;

 private:
  void work();

  const size_t maxThreads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace aurexsim
