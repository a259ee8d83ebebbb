#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace platform {

using MonotonicTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

// start + delay, held at the ends of the clock's range instead of overflowing:
// a delay too long to represent is a wait that never ends, not one that is over.
MonotonicTime saturatingAdd(MonotonicTime start, std::chrono::nanoseconds delay);

// A one-shot timer; re-enable it from its callback for a periodic one.
// Callbacks run on the time source's dispatching thread and must be short.
class Timer {
 public:
  virtual ~Timer() = default;
  // Arms the timer to fire once after delay, replacing an earlier arming.
  virtual void enable(std::chrono::nanoseconds delay) = 0;
  // After return the callback does not start again, and one running on another
  // thread has finished.
  virtual void disable() = 0;
  virtual bool enabled() const = 0;
};

// Clocks and timers as a dependency, so that tests can move time by hand.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual MonotonicTime monotonicNow() = 0;
  virtual SystemTime systemNow() = 0;
  virtual std::unique_ptr<Timer> createTimer(std::function<void()> callback) = 0;
};

// The real clocks, with one shared thread that fires every timer of the process.
TimeSource& realTimeSource();

// Waits for the delay to pass or the stop token to be triggered, whichever
// comes first. Returns true when the full delay passed.
bool sleepFor(TimeSource& time, std::chrono::nanoseconds delay, std::stop_token stop);

// Timers that fire in order as the test advances a frozen clock.
class ManualTimeSource : public TimeSource {
 public:
  ManualTimeSource();
  ~ManualTimeSource() override;

  MonotonicTime monotonicNow() override;
  SystemTime systemNow() override;
  std::unique_ptr<Timer> createTimer(std::function<void()> callback) override;

  // Moves the clock forward, firing due timers on this thread in deadline order.
  void advance(std::chrono::nanoseconds by);
  // Number of armed timers; tests wait for a task to arm its timer before advancing.
  size_t armedTimers() const;
  // Blocks until at least n timers are armed or the timeout (real time) passes.
  bool waitForArmedTimers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
