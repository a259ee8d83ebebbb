#include "platform/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace platform {
namespace {

// A gate that a test opens once it has seen what it wants while work waits.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Blocks until n waits have begun.
  void awaitWaiting(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(SerialTask, RunsOnceAtATimeAndARequestWhileRunningGivesOneMoreRun) {
  WorkPool pool(4);
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  std::atomic<int> runs{0};
  Gate gate;
  SerialTask task(pool, [&] {
    const int now = ++active;
    most = std::max(most.load(), now);
    if (++runs == 1)
      gate.wait();
    --active;
  });
  ASSERT_TRUE(task.schedule());
  gate.awaitWaiting(1);
  // Requests from several threads while the first run waits: they all fold
  // into one more run, never a second run beside the first.
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i)
    askers.emplace_back([&] {
      for (int j = 0; j < 100; ++j)
        task.schedule();
    });
  for (auto& t : askers)
    t.join();
  gate.open();
  task.waitIdle();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(most.load(), 1);
}

TEST(SerialTask, DestructionDropsAQueuedRunAndWaitsForARunningOne) {
  WorkPool pool(1);
  Gate busy;
  Gate inRun;
  std::atomic<bool> queuedRan{false};
  std::atomic<bool> runningEnded{false};
  // The only pool thread is held, so a task scheduled now stays queued.
  pool.post([&] { busy.wait(); });
  busy.awaitWaiting(1);
  auto queued = std::make_unique<SerialTask>(pool, [&] { queuedRan = true; });
  queued->schedule();
  queued.reset();
  busy.open();

  auto running = std::make_unique<SerialTask>(pool, [&] {
    inRun.wait();
    runningEnded = true;
  });
  running->schedule();
  inRun.awaitWaiting(1);
  auto destroyed = std::async(std::launch::async, [&] { running.reset(); });
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  inRun.open();
  destroyed.get();
  EXPECT_TRUE(runningEnded);
  EXPECT_FALSE(queuedRan);
}

TEST(SerialTask, CancelFromItsOwnRunEndsWithoutWaitingForItself) {
  WorkPool pool(2);
  std::promise<bool> scheduledAfterCancel;
  std::unique_ptr<SerialTask> task;
  task = std::make_unique<SerialTask>(pool, [&] {
    task->cancel();
    scheduledAfterCancel.set_value(task->schedule());
  });
  task->schedule();
  EXPECT_FALSE(scheduledAfterCancel.get_future().get());
  task->waitIdle();
}

TEST(WorkPool, ShutdownWaitsForRunningWorkAndEndsTheHandlesWaits) {
  Gate gate;
  std::atomic<bool> runningEnded{false};
  {
    auto pool = std::make_unique<WorkPool>(1);
    pool->post([&] {
      gate.wait();
      runningEnded = true;
    });
    gate.awaitWaiting(1);
    auto shutDown = std::async(std::launch::async, [&] { pool.reset(); });
    gate.open();
    shutDown.get();
  }
  EXPECT_TRUE(runningEnded);

  // A handle whose run was still queued when its pool shut down waits for nothing.
  auto pool = std::make_unique<WorkPool>(1);
  Gate hold;
  pool->post([&] { hold.wait(); });
  hold.awaitWaiting(1);
  SerialTask task(*pool, [] {});
  task.schedule();
  auto shutDown = std::async(std::launch::async, [&] { pool.reset(); });
  hold.open();
  shutDown.get();
  task.cancel();
  task.waitIdle();
}

TEST(InlineExecutor, RunsWorkAtOnceAndWorkPostedByWorkAfterIt) {
  InlineExecutor inline_;
  std::vector<int> order;
  int runs = 0;
  SerialTask task(inline_, [&] {
    order.push_back(++runs);
    if (runs == 1)
      task.schedule();  // from inside a run: one more run once this one ends
    order.push_back(-runs);
  });
  task.schedule();
  EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2}));
}

TEST(ThreadPerRun, RunsBesideEachOtherOnThreadsOfTheirOwn) {
  // Each run waits for the other to begin: on one shared thread they could not.
  struct Shared {
    std::latch both{2};
    std::promise<void> done[2];
  };
  auto shared = std::make_shared<Shared>();
  for (int i = 0; i < 2; ++i)
    threadPerRun().post([shared, i] {
      shared->both.arrive_and_wait();
      shared->done[i].set_value();
    });
  for (auto& done : shared->done)
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace platform
