/*
 * Checks how DeliveryPolicy retries a run of records against a destination whose answers are
 * scripted. Each test runs deliver on another thread and steps a manual clock: waitForArmedTimers
 * blocks until deliver has armed its retry timer, and advancing by the retry interval lets the
 * next attempt run. The tests then compare the records that went, the calls the destination saw,
 * the meters and the lines of the process log, which CapturedLog redirects into memory. The
 * partition's wait state is checked both while deliver waits and after it returns.
 */
#include "pipeline/delivery_policy.h"

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/logger.h"

namespace pipeline {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Log lines kept in memory, without their date and time.
class LogLines : public platform::Writer {
 public:
  // Drops the first logTimestamp().size() characters of each write, so each write is taken to
  // begin with a timestamp of that length; std::min makes a write no longer than that leave
  // nothing instead of throwing.
  platform::Status write(std::string_view data) override {
    std::lock_guard lock(mutex_);
    text_.append(data.substr(std::min(data.size(), platform::logTimestamp().size())));
    return {};
  }
  // Splits the kept text at each newline and drops the newline itself.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (size_t pos = 0; pos < text_.size();) {
      const size_t nl = text_.find('\n', pos);
      out.push_back(text_.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// Points the process-wide logger at memory while it lives.
struct CapturedLog {
  // Members initialise in declaration order, so previous is read from the logger before the
  // constructor body swaps in log, and the destructor puts it back.
  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
  std::shared_ptr<platform::Writer> previous = platform::processLog().output();
  CapturedLog() { platform::processLog().setOutput(log); }
  ~CapturedLog() { platform::processLog().setOutput(previous); }
  std::vector<std::string> lines() const { return log->lines(); }
};

// A destination that answers each write as scripted (how many records go,
// then whether the write failed) and keeps what it was given.
class ScriptedOutput : public Output {
 public:
  // One scripted reply: went is how many records the call reports as written, fails whether it
  // then returns an error.
  struct Answer {
    size_t went;
    bool fails;
  };
  explicit ScriptedOutput(std::vector<Answer> script) : script_(std::move(script)) {}

  platform::Status write(const Records& records, size_t& written) override {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(records.joined());
    // calls_ already holds this call, so its size is the 1-based attempt number; past the end of
    // the script every call writes all records and succeeds. With {{1, true}, {0, true}} the first
    // call writes one record and fails, the second writes none and fails, and the third writes
    // everything.
    const Answer answer = calls_.size() <= script_.size() ? script_[calls_.size() - 1]
                                                          : Answer{records.size(), false};
    // Clamped to the records given, so a script never reports more than were passed.
    written = std::min(answer.went, records.size());
    if (answer.fails)
      return platform::fail("disk full");
    return {};
  }
  // The destination name that appears in the log lines and error texts the tests expect.
  std::string name() const override { return "output file=\"/x\""; }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Answer> script_;
  std::vector<std::string> calls_;
};

struct ThreeRecords {
  std::string text = "A\nB\nC\n";
  // Offsets just past each record's newline: A\n ends at 2, B\n at 4, C\n at 6.
  std::vector<size_t> ends{2, 4, 6};
  Records records() const { return Records{text, ends, 0}; }
};

TEST(DeliveryPolicy, RetriesFromTheFirstRecordThatDidNotGoUntilAllAreOut) {
  CapturedLog log;
  platform::ManualTimeSource time;
  // The first attempt delivers A and fails, so the retry starts at B; the second fails with
  // nothing written, and the third falls past the script and delivers B and C.
  ScriptedOutput output({{1, true}, {0, true}});
  meters::DeliveryMeters meters;
  meters::OutputWait wait;
  std::stop_source stop;
  DeliveryPolicy policy(output, DeliveryPolicy::Kind::File, 10s, time, stop.get_token(), meters);
  const ThreeRecords run;
  size_t delivered = 0;
  auto pending = std::async(std::launch::async,
                            [&] { return policy.deliver(run.records(), delivered, &wait); });
  // Returns once deliver has armed its first retry timer, which happens only after the first
  // attempt failed.
  ASSERT_TRUE(time.waitForArmedTimers(1));
  // While it waits: the partition shows a failing delivery of two records.
  EXPECT_NE(wait.since.load(), 0);
  EXPECT_TRUE(wait.failing.load());
  EXPECT_EQ(wait.destination.load(), meters::Destination::File);
  // B and C, the two records still waiting.
  EXPECT_EQ(meters.waiting.load(), 2);
  // Advancing by exactly the 10s interval fires the timer; the second attempt fails and arms
  // another.
  time.advance(10s);
  ASSERT_TRUE(time.waitForArmedTimers(1));
  time.advance(10s);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(pending.get());
  EXPECT_EQ(delivered, 3u);
  EXPECT_THAT(output.calls(), ElementsAre("A\nB\nC\n", "B\nC\n", "B\nC\n"));
  // A and C went at their first attempt, B's first attempt failed.
  EXPECT_EQ(meters.success.load(), 2u);
  EXPECT_EQ(meters.failure.load(), 1u);
  // Two retries: every attempt after the first.
  EXPECT_EQ(meters.retries.load(), 2u);
  // Six bytes, the whole text once, although B and C were sent again.
  EXPECT_EQ(meters.bytes.load(), 6u);
  // With everything delivered, the waiting count and the wait state return to zero.
  EXPECT_EQ(meters.waiting.load(), 0);
  EXPECT_EQ(wait.since.load(), 0);
  EXPECT_FALSE(wait.failing.load());
  // Only the first failure warns; the success names the retry number and the 20s since that
  // failure.
  EXPECT_THAT(log.lines(),
              ElementsAre("WARN[output]: Failed to write 2 records to output file=\"/x\" due to "
                          "error=[disk full] but will retry every 10s until successful or client "
                          "shuts down",
                          "INFO[output]: output file=\"/x\" written again on retry attempt #2 "
                          "after 20s"));
}

TEST(DeliveryPolicy, StopEndsTheRetryWithWhatWentBefore) {
  // Both kinds stop the same way and differ only in the error text.
  for (const auto kind : {DeliveryPolicy::Kind::File, DeliveryPolicy::Kind::SyslogServer}) {
    CapturedLog log;
    platform::ManualTimeSource time;
    ScriptedOutput output({{1, true}, {0, true}, {0, true}});
    meters::DeliveryMeters meters;
    std::stop_source stop;
    DeliveryPolicy policy(output, kind, 10s, time, stop.get_token(), meters);
    const ThreeRecords run;
    size_t delivered = 0;
    auto pending =
        std::async(std::launch::async, [&] { return policy.deliver(run.records(), delivered); });
    ASSERT_TRUE(time.waitForArmedTimers(1));
    time.advance(10s);
    ASSERT_TRUE(time.waitForArmedTimers(1));
    // Two attempts have failed and a third timer is armed; the stop alone, with no clock advance,
    // makes deliver return.
    stop.request_stop();
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    const auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().isStopped());
    // Only A, which went at the first attempt, counts as delivered.
    EXPECT_EQ(delivered, 1u);
    EXPECT_EQ(meters.waiting.load(), 0);
    EXPECT_EQ(output.calls().size(), 2u) << "no attempt after the stop";
    // The file text counts the two records left and the attempts made; the syslog text quotes B,
    // the first record not sent, without its newline.
    EXPECT_EQ(result.error().text(),
              kind == DeliveryPolicy::Kind::File
                  ? "output file=\"/x\": 2 records not written before client shutdown after 2 "
                    "attempts with last error=[disk full]"
                  : "vt.quorlaneclient[sysloghandler]: failed to send this event output=\"B\" to "
                    "syslog server 2 times before client shutdown with last error=\"disk full\"");
  }
}

// A stop that came before the failure leaves no retry at all; the first
// attempt is still made, so a healthy destination takes a stopping
// stream's last buffer.
TEST(DeliveryPolicy, AfterTheStopOnlyTheFirstAttemptIsMade) {
  platform::ManualTimeSource time;
  meters::DeliveryMeters meters;
  std::stop_source stop;
  // The stop is requested before either policy exists.
  stop.request_stop();
  const ThreeRecords run;
  size_t delivered = 0;
  ScriptedOutput healthy({});
  EXPECT_TRUE(
      DeliveryPolicy(healthy, DeliveryPolicy::Kind::File, 10s, time, stop.get_token(), meters)
          .deliver(run.records(), delivered));
  EXPECT_EQ(delivered, 3u);
  CapturedLog log;
  ScriptedOutput failing({{0, true}});
  const auto result =
      DeliveryPolicy(failing, DeliveryPolicy::Kind::File, 10s, time, stop.get_token(), meters)
          .deliver(run.records(), delivered);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().isStopped());
  // Reset from the earlier 3, since this call delivered nothing.
  EXPECT_EQ(delivered, 0u);
  EXPECT_EQ(failing.calls().size(), 1u);
  EXPECT_THAT(log.lines(), IsEmpty()) << "a failure during the stop is no outage";
}

TEST(DeliveryPolicy, ALastingFailureIsRepeatedEveryMinute) {
  CapturedLog log;
  platform::ManualTimeSource time;
  // Fourteen failures; the fifteenth call falls past the script and succeeds.
  ScriptedOutput output(std::vector<ScriptedOutput::Answer>(14, {0, true}));
  meters::DeliveryMeters meters;
  std::stop_source stop;
  DeliveryPolicy policy(output, DeliveryPolicy::Kind::SyslogServer, 10s, time, stop.get_token(),
                        meters);
  const ThreeRecords run;
  size_t delivered = 0;
  auto pending =
      std::async(std::launch::async, [&] { return policy.deliver(run.records(), delivered); });
  // Each failure arms a timer that a 10s advance fires, so the outage lasts 140s and crosses the
  // one-minute marks at 60s and 120s, giving two repeats.
  for (int i = 0; i < 14; ++i) {
    ASSERT_TRUE(time.waitForArmedTimers(1));
    time.advance(10s);
  }
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(pending.get());
  std::vector<std::string> warnings;
  // Keeps only the repeated outage warnings and leaves the other log lines out.
  for (const auto& line : log.lines())
    if (line.starts_with("WARN[syslog]: Delivery to the syslog server has failed for"))
      warnings.push_back(line);
  EXPECT_THAT(warnings,
              ElementsAre("WARN[syslog]: Delivery to the syslog server has failed for 1m0s, last "
                          "error=[disk full]; 3 records and the events after them wait",
                          "WARN[syslog]: Delivery to the syslog server has failed for 2m0s, last "
                          "error=[disk full]; 3 records and the events after them wait"));
}

}  // namespace
}  // namespace pipeline
