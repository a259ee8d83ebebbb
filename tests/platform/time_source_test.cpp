#include "platform/time_source.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace platform {
namespace {

TEST(SaturatingAdd, HoldsAtTheEndsOfTheRange) {
  const MonotonicTime start(1h);
  const std::chrono::nanoseconds max = std::chrono::nanoseconds::max();
  const std::chrono::nanoseconds min = std::chrono::nanoseconds::min();
  const std::pair<std::chrono::nanoseconds, MonotonicTime> cases[] = {
      {10s, MonotonicTime(1h + 10s)},
      {-10s, MonotonicTime(1h - 10s)},
      {max, MonotonicTime::max()},
      {min + 1h, MonotonicTime(min + 2h)},
  };
  for (const auto& [delay, want] : cases)
    EXPECT_EQ(saturatingAdd(start, delay), want) << delay.count();
  EXPECT_EQ(saturatingAdd(MonotonicTime(-1h), min), MonotonicTime::min());
}

// A delay too long to represent must wait, not wrap round into the past.
TEST(TimeSource, HugeDelaysNeverFireEarly) {
  ManualTimeSource time;
  time.advance(1h);  // a clock past zero, as the real one is
  // The second one fits on its own and overflows only when added to the clock.
  for (const auto delay :
       {std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max() - 30min}) {
    int fired = 0;
    auto timer = time.createTimer([&] { ++fired; });
    timer->enable(delay);
    time.advance(24h * 365 * 100);
    EXPECT_EQ(fired, 0) << delay.count();
    EXPECT_TRUE(timer->enabled());
  }
}

// The wait of a retry: ended by shutdown, never over by itself.
TEST(TimeSource, HugeSleepEndsOnlyByStop) {
  ManualTimeSource time;
  time.advance(1h);
  std::stop_source stop;
  auto slept = std::async(std::launch::async, [&] {
    return sleepFor(time, std::chrono::nanoseconds::max(), stop.get_token());
  });
  ASSERT_TRUE(time.waitForArmedTimers(1));
  time.advance(24h * 365 * 100);
  stop.request_stop();
  EXPECT_FALSE(slept.get()) << "the full delay cannot have passed";
}

TEST(TimeSource, RealTimersFireInDeadlineOrderAndHugeOnesNever) {
  std::atomic<bool> fired{false};
  auto huge = realTimeSource().createTimer([&] { fired = true; });
  huge->enable(std::chrono::nanoseconds::max());
  // Timers fire in deadline order: had the huge one wrapped into the past, it
  // would have fired before this short sleep ends.
  ASSERT_TRUE(sleepFor(realTimeSource(), 1ms, std::stop_token()));
  EXPECT_FALSE(fired);
  EXPECT_TRUE(huge->enabled());
}

}  // namespace
}  // namespace platform
