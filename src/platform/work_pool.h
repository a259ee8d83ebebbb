#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

// Where a piece of work runs. Clients hand their periodic work (an offsets
// write, a pass over old backups) to an executor instead of keeping a thread
// each that waits for it most of the time.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(std::function<void()> work) = 0;
};

// A fixed number of threads taking work in the order it was posted. The work
// must be short and must not wait for other work of the same pool.
class WorkPool : public Executor {
 public:
  explicit WorkPool(size_t threads);
  // Work still queued is dropped; work running finishes first.
  ~WorkPool() override;

  void post(std::function<void()> work) override;

 private:
  void serve();

  std::mutex mutex_;  // guards queue_ and closed_
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

// The process's pool of a few threads, made on first use and kept until the
// process ends, like the time source's timer thread.
Executor& sharedWorkPool();

// A thread per piece of work, which ends with it: for work that blocks on a
// request while it runs and so must not hold a thread of the pool, yet needs
// no thread at all while there is nothing to do.
class ThreadPerRun : public Executor {
 public:
  void post(std::function<void()> work) override;
};
Executor& threadPerRun();

// Runs the work on the posting thread: for tests that move a manual clock and
// want the work done when the call returns. Work posted by running work runs
// after it, not inside it.
class InlineExecutor : public Executor {
 public:
  void post(std::function<void()> work) override;

 private:
  std::mutex mutex_;  // guards queue_ and draining_
  std::deque<std::function<void()>> queue_;
  bool draining_ = false;
};

// The work of one owner on an executor. Asked to run any number of times, it
// runs once at a time: a request while it runs gives one more run afterwards,
// requests while it is queued give none. Destroying the handle (or cancel)
// drops a run not yet started and waits for one under way, so the body may use
// its owner freely.
class SerialTask {
 public:
  SerialTask(Executor& executor, std::function<void()> body);
  ~SerialTask();
  SerialTask(const SerialTask&) = delete;
  SerialTask& operator=(const SerialTask&) = delete;

  // Asks for a run; false once cancelled.
  bool schedule();
  // No run starts afterwards; waits for one under way, unless called from it.
  void cancel();
  // Waits until no run is queued or under way (cancel ends the wait).
  void waitIdle();

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  Executor& executor_;
  std::shared_ptr<State> state_;
};

}  // namespace platform
