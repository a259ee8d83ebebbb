#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/text.h"
#include "platform/time_source.h"
#include "quorlaneapi/connector.h"
#include "quorlaneapi/oauth2_credentials.h"
#include "quorlaneapi/offsets.h"
#include "test_support.h"

namespace quorlaneapi {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeApi;
using testing::LogCapture;
using testing::readFile;
using testing::TempDir;

std::string event(int partition, uint64_t offset) {
  return fmt::format(R"({{"metadata.offset":{},"p":{}}})", offset, partition);
}

// One client against the fake API, with a handler that keeps what it gets.
struct Harness {
  FakeApi api;
  TempDir dir;
  LogCapture logs;
  std::shared_ptr<ConnectorConfig> config = std::make_shared<ConnectorConfig>();
  std::shared_ptr<HttpClient> http =
      std::make_shared<HttpClient>(HttpClient::Settings::fromEnvironment(5s, 5s, 0s));
  std::mutex mutex;
  std::vector<std::string> events;
  std::function<bool(const std::string&)> accept = [](const std::string&) { return true; };
  // When set, the handler's error for an event it does not accept.
  std::function<platform::Error(const std::string&)> refuse;
  // Events the handler passes over on purpose, giving no output.
  std::function<bool(const std::string&)> skip = [](const std::string&) { return false; };
  // The partition each batch said its events came from.
  std::vector<std::string> batchPartitions;
  // With copy, the handler leaves each event it takes in the batch, and the
  // batch's end keeps what it writes in `copies`; with copyFailsAfter set, it
  // fails once the lines of that many events went out.
  bool copy = false;
  std::optional<size_t> copyFailsAfter;
  // With copyStops, every batch's end fails as the client's stop would.
  bool copyStops = false;
  std::vector<std::string> copies;
  // What the rejected-events sink was given, with the time as seconds since the epoch.
  struct Kept {
    std::string partition;
    std::optional<uint64_t> offset;
    std::string event, reason;
    int64_t seconds;
    bool operator==(const Kept&) const = default;
  };
  std::vector<Kept> kept;
  RejectedEventSink sink;
  std::shared_ptr<StreamMeters> meters = std::make_shared<StreamMeters>();
  std::unique_ptr<QuorlaneClient> client;

  Harness() {
    config->Credentials = std::make_shared<BasicCredentials>("user", "pass");
    config->AppID = "app";
    config->AppURL = api.url("/discover");
    config->Format = "flatjson";
    config->Partitions->Add(-1);
    config->ConnectionTimeout = 5s;
    config->ReadTimeout = 8s;
  }
  ~Harness() {
    if (client)
      client->Shutdown();
  }

  std::string offsetsPath() const { return dir.file("offsets"); }

  void start(platform::TimeSource& time = platform::realTimeSource()) {
    auto made = NewClient(
        config,
        [this](const std::string& e, EventBatch& batch) -> platform::Result<std::string> {
          if (!accept(e))
            return platform::fail(refuse ? refuse(e) : platform::Error("refused"));
          std::lock_guard lock(mutex);
          events.push_back(e);
          batchPartitions.emplace_back(batch.partition);
          if (skip(e)) {
            batch.skipped = true;
            return std::string();
          }
          if (copy) {
            batch.output += e + "\n";
            batch.end = [this](EventBatch& b) -> platform::Status {
              std::lock_guard lock(mutex);
              copies.push_back(b.output);
              if (copyStops)
                return platform::fail(platform::Error::stopped("delivery stopped"));
              if (!copyFailsAfter)
                return platform::Status();
              // What went out: the lines of the first events.
              for (size_t n = 0; n < *copyFailsAfter; ++n)
                b.done = b.output.find('\n', b.done) + 1;
              return platform::fail("disk full");
            };
          }
          return "handled " + e;
        },
        logs.logger, offsetsPath(), time, http, sink, meters);
    ASSERT_TRUE(made) << made.error().text();
    client = std::move(*made);
    client->Start();
  }
  size_t eventCount() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  // A sink that keeps what it is given and says it is in `where`, unless the
  // event holds "unwritable".
  void keepRejected(std::string where) {
    sink = [this, where](const RejectedEvent& r) -> platform::Result<std::string> {
      if (r.event.find("unwritable") != std::string_view::npos)
        return platform::fail("disk full");
      std::lock_guard lock(mutex);
      kept.push_back(Kept{
          std::string(r.partition), r.offset, std::string(r.event), std::string(r.reason),
          std::chrono::duration_cast<std::chrono::seconds>(r.time.time_since_epoch()).count()});
      return where;
    };
  }
  std::vector<Kept> rejected() {
    std::lock_guard lock(mutex);
    return kept;
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<std::string> copied() {
    std::lock_guard lock(mutex);
    return copies;
  }
  bool waitForEvents(size_t n) {
    return eventually([&] { return eventCount() >= n; });
  }
};

TEST(Client, RequestsOnTheWire) {
  Harness h;
  h.config->AppURL = "  " + h.api.url("/discover") + " ";
  h.config->AppID = " two words ";
  h.config->Format = "json";
  h.config->EventTypeFilter = {"DetectionSummaryEvent"};
  h.config->Offsets = {{"0", 41}};
  h.start();
  ASSERT_TRUE(h.api.waitForConnections(0, 1));
  const auto discovery = h.api.requests("/discover").at(0);
  EXPECT_EQ(discovery.query, "appId=two+words&format=json");
  EXPECT_EQ(discovery.header("Authorization"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(discovery.header("Accept"), "");
  const auto feed = h.api.requests("/feed/0").at(0);
  EXPECT_EQ(feed.query, "appId=test&offset=42&eventType=DetectionSummaryEvent");
  EXPECT_EQ(feed.header("Authorization"), "Token session-secret-0");
  for (const auto& request : {discovery, feed}) {
    EXPECT_TRUE(request.header("User-Agent").starts_with("vt.quorlaneclient/1."))
        << request.header("User-Agent");
  }
  h.client->Shutdown();
  const std::string log = h.logs.writer->text();
  EXPECT_NE(log.find("token=\"[REDACTED]\", expiration=\"2030-01-02 03:04:05.5 +0000 UTC\""),
            std::string::npos);
  EXPECT_EQ(log.find("session-secret"), std::string::npos);
  EXPECT_EQ(log.find("pass"), std::string::npos);
}

// Events the handler passes over on purpose count as skipped, not handled, and
// move the offset all the same; the handler is told the partition; until a
// stream stores an offset, the last offset shown is the one the file held.
TEST(Client, SkippedEventsTheLastOffsetAtTheStartAndThePartitionOfTheBatch) {
  Harness h;
  h.api.setPartitions({0, 1});
  h.config->Offsets = {{"0", 41}, {"1", 6}};
  h.copy = true;
  h.skip = [](const std::string& e) { return e == event(0, 43); };
  h.start();
  ASSERT_TRUE(h.api.waitForConnections(0, 1));
  ASSERT_TRUE(h.api.waitForConnections(1, 1));
  auto p0 = h.meters->partitions().at(0);
  EXPECT_EQ(p0->lastOffset, 41u);
  EXPECT_EQ(h.meters->partitions().at(1)->lastOffset, 6u);
  h.api.push(0, event(0, 42) + "\n" + event(0, 43) + "\n" + event(0, 44) + "\n");
  ASSERT_TRUE(eventually([&] { return p0->handled + p0->skipped == 3; }));
  EXPECT_EQ(p0->received, 3u);
  EXPECT_EQ(p0->handled, 2u);
  EXPECT_EQ(p0->skipped, 1u);
  h.client->Shutdown();
  EXPECT_EQ(readFile(h.offsetsPath()), R"({"0":44,"1":6})");
  EXPECT_EQ(p0->lastOffset, 44u);
  EXPECT_EQ(h.meters->partitions().at(1)->lastOffset, 6u);
  std::lock_guard lock(h.mutex);
  EXPECT_EQ(h.batchPartitions, std::vector<std::string>(3, "0"));
  std::string copied;
  for (const auto& c : h.copies)
    copied += c;
  EXPECT_EQ(copied, event(0, 42) + "\n" + event(0, 44) + "\n");
}

TEST(Client, StreamsEveryPartitionRediscoversAndResumesAfterRestart) {
  Harness h;
  h.api.setPartitions({0, 1});
  h.start();
  ASSERT_TRUE(h.api.waitForConnections(0, 1));
  ASSERT_TRUE(h.api.waitForConnections(1, 1));
  // Heartbeats, a line split across writes, and a last line without its line feed.
  h.api.push(0, event(0, 10) + "\n   \r\n" + event(0, 11).substr(0, 5));
  h.api.push(0, event(0, 11).substr(5) + "\n");
  h.api.push(1, event(1, 7) + "\n");
  ASSERT_TRUE(h.waitForEvents(3));
  h.api.push(0, event(0, 12));
  h.api.endFeed(0);
  ASSERT_TRUE(h.logs.writer->waitFor("Retry Streaming for partition=0 due to (i/o pipe closed) "));
  // The partition is rediscovered and resumes after its last accepted offset.
  ASSERT_TRUE(h.api.waitForConnections(0, 2));
  EXPECT_EQ(h.api.requests("/feed/0").at(1).query, "appId=test&offset=12");
  EXPECT_EQ(h.eventCount(), 3u);
  h.api.push(0, event(0, 13) + "\n");
  ASSERT_TRUE(h.waitForEvents(4));
  // Heartbeats and a line cut by the end of the stream are no events; the
  // reconnection counts.
  auto p0 = h.meters->partitions().at(0);
  EXPECT_EQ(p0->received, 3u);
  EXPECT_EQ(p0->handled, 3u);
  EXPECT_EQ(p0->connects, 2u);
  EXPECT_EQ(p0->state, StreamState::Streaming);
  EXPECT_GE(h.meters->discoveries, 2u);
  h.client->Shutdown();
  EXPECT_EQ(readFile(h.offsetsPath()), R"({"0":13,"1":7})");
  EXPECT_EQ(p0->lastOffset, 13u);
  EXPECT_GT(p0->lastOffsetStoredAt, 0);
  EXPECT_EQ(h.meters->partitions().at(1)->lastOffset, 7u);
  EXPECT_TRUE(h.logs.writer->waitFor("INFO: Done Streaming for Partition 1 \n"));
  EXPECT_TRUE(h.logs.writer->waitFor(
      "INFO: Successfully closed offsetMap=\"map[0:13 1:7]\" and persisted it to file="));
  const auto got = h.received();
  EXPECT_EQ(*std::find_if(got.begin(), got.end(),
                          [](const std::string& e) { return e.ends_with("\"p\":0}"); }),
            event(0, 10));
  EXPECT_EQ(std::count(got.begin(), got.end(), event(0, 11)), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), event(0, 12)), 0);

  // A restart reads the file back and resumes every partition after it.
  Harness again;
  again.api.setPartitions({0, 1});
  again.config->Offsets = decodeOffsets(readFile(h.offsetsPath())).value();
  testing::writeFile(again.offsetsPath(), readFile(h.offsetsPath()));
  again.start();
  ASSERT_TRUE(again.api.waitForConnections(1, 1));
  ASSERT_TRUE(again.api.waitForConnections(0, 1));
  EXPECT_EQ(again.api.requests("/feed/0").at(0).query, "appId=test&offset=14");
  EXPECT_EQ(again.api.requests("/feed/1").at(0).query, "appId=test&offset=8");
}

TEST(Client, RefusedEventDoesNotMoveTheOffset) {
  Harness h;
  h.accept = [](const std::string& e) { return e.find(":2,") == std::string::npos; };
  h.start();
  ASSERT_TRUE(h.api.waitForConnections(0, 1));
  h.api.push(0, event(0, 1) + "\n" + event(0, 2) + "\n");
  ASSERT_TRUE(h.logs.writer->waitFor("ERROR: Failed to handle event \"{\\\"metadata.offset\\\":2"));
  h.api.push(0, event(0, 3) + "\n" + event(0, 4) + "\n");
  ASSERT_TRUE(h.waitForEvents(3));
  h.client->Shutdown();
  EXPECT_EQ(readFile(h.offsetsPath()), R"({"0":4})");

  Harness refusing;
  refusing.accept = [](const std::string&) { return false; };
  refusing.config->Offsets = {{"0", 3}};
  refusing.start();
  ASSERT_TRUE(refusing.api.waitForConnections(0, 1));
  refusing.api.push(0, event(0, 4) + "\n");
  ASSERT_TRUE(refusing.logs.writer->waitFor("Failed to handle event"));
  refusing.client->Shutdown();
  EXPECT_EQ(readFile(refusing.offsetsPath()), R"({"0":3})");
}

TEST(Client, RefusedEventsAreKeptByTheSinkAndOtherFailuresAreNot) {
  Harness h;
  h.api.setPartitions({0, 3});
  h.accept = [](const std::string& e) { return e.find("\"p\"") != std::string::npos; };
  h.refuse = [](const std::string& e) {
    return e.find("closed") != std::string::npos
               ? platform::Error("cannot call Handle on closed handler")
               : platform::Error::refusal("cannot decode event: syntax error");
  };
  h.keepRejected("/logs/c1_rejected_events.log");
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  h.start();
  ASSERT_TRUE(h.api.waitForConnections(3, 1));
  const std::string large = "not json " + std::string(5000, 'x');
  h.api.push(3, event(3, 1) + "\n" + "not json\n" + R"({"metadata.offset":2,"x":[)" + "\n" +
                    R"({"metadata.offset":3,"closed":1})" + "\n" + "unwritable\n" + large + "\n" +
                    event(3, 4) + "\n");
  ASSERT_TRUE(h.waitForEvents(2));
  h.client->Shutdown();
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();

  // Refusals only, with their partition, their offset when it can be read, and
  // the handler's reason; the event refused at shutdown is read again later.
  auto kept = h.rejected();
  ASSERT_EQ(kept.size(), 3u);
  // The sink keeps an event whole; the client log quotes only its start.
  EXPECT_EQ(kept[2].event, large);
  kept.pop_back();
  for (auto& k : kept) {
    EXPECT_GE(k.seconds, before);
    EXPECT_LE(k.seconds, after);
    k.seconds = 0;
  }
  using Kept = Harness::Kept;
  EXPECT_EQ(kept[0], (Kept{"3", std::nullopt, "not json", "cannot decode event: syntax error", 0}));
  EXPECT_EQ(kept[1], (Kept{"3", std::nullopt, R"({"metadata.offset":2,"x":[)",
                           "cannot decode event: syntax error", 0}));
  const auto log = h.logs.writer->text();
  EXPECT_NE(log.find("ERROR: Failed to handle event \"not json\" - error=[cannot decode event: "
                     "syntax error] - the event is kept in "
                     "file=\"/logs/c1_rejected_events.log\"\n"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("ERROR: Failed to handle event \"{\\\"metadata.offset\\\":3,\\\"closed\\\":1}\" "
               "- error=[cannot call Handle on closed handler]\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR: Failed to handle event \"unwritable\" - error=[cannot decode event: "
                     "syntax error] - the event could not be kept due to error=[disk full]\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(platform::quote(large.substr(0, 256)) + " (the first 256 of 5009 bytes) - "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(std::string(300, 'x')), std::string::npos);
  // Offsets move as before: only accepted events count.
  EXPECT_EQ(readFile(h.offsetsPath()), R"({"3":4})");
  // Every line is received; refusals count whether or not they could be kept.
  auto p3 = h.meters->partitions().at(3);
  EXPECT_EQ(p3->received, 7u);
  EXPECT_EQ(p3->handled, 2u);
  EXPECT_EQ(p3->refused, 4u);
}

TEST(Client, RefusedEventWithAReadableOffsetKeepsIt) {
  Harness h;
  h.config->Format = "json";
  h.accept = [](const std::string& e) { return e.find("ok") != std::string::npos; };
  h.refuse = [](const std::string&) { return platform::Error::refusal("a JSON array"); };
  h.keepRejected("kept");
  h.start();
  ASSERT_TRUE(h.api.waitForConnections(0, 1));
  h.api.push(0, R"({"metadata":{"offset":7},"v":"no"})"
                "\n"
                R"({"metadata":{"offset":8},"v":"ok"})"
                "\n");
  ASSERT_TRUE(h.waitForEvents(1));
  h.client->Shutdown();
  auto kept = h.rejected();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].offset, std::optional<uint64_t>(7));
  EXPECT_EQ(kept[0].partition, "0");
}

// An event of exactly `size` bytes.
std::string paddedEvent(size_t size, uint64_t offset) {
  const std::string head = fmt::format(R"({{"metadata.offset":{},"pad":")", offset);
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// A line past the limit reaches no handler and moves no offset: its first
// bytes go to the rejected-events sink with its whole length, and the events
// after it flow on. Whole lines in one piece, and lines in many pieces.
TEST(Client, OverLongLineIsRejectedAndTheEventsAfterItFlow) {
  struct Case {
    size_t limit;
    std::vector<std::string> pushes;
    std::string accepted;  // the longest accepted event
    size_t longSize, keptSize;
  };
  const std::string atLimit = paddedEvent(70000, 2);
  const std::string huge = paddedEvent(200000, 3);
  const Case cases[] = {
      {100,
       {event(0, 1) + "\n" + paddedEvent(100, 2) + "\n" + paddedEvent(101, 3) + "\n" + event(0, 4) +
        "\n"},
       paddedEvent(100, 2),
       101,
       100},
      {70000,
       {event(0, 1) + "\n" + atLimit.substr(0, 5000),
        atLimit.substr(5000) + "\n" + huge.substr(0, 1), huge.substr(1, 99999),
        huge.substr(100000) + "\n" + event(0, 4) + "\n"},
       atLimit,
       200000,
       65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    Harness h;
    h.config->MaxEventLine = c.limit;
    h.keepRejected("kept");
    h.start();
    ASSERT_TRUE(h.api.waitForConnections(0, 1));
    for (const auto& piece : c.pushes)
      h.api.push(0, piece);
    ASSERT_TRUE(h.waitForEvents(3));
    h.client->Shutdown();
    EXPECT_EQ(h.received(), (std::vector<std::string>{event(0, 1), c.accepted, event(0, 4)}));
    const std::string reason = fmt::format(
        "event line of {} bytes is longer than the limit of {} bytes; only its first "
        "{} bytes are kept",
        c.longSize, c.limit, c.keptSize);
    const std::string longLine = paddedEvent(c.longSize, 3);
    auto kept = h.rejected();
    for (auto& k : kept)
      k.seconds = 0;
    EXPECT_EQ(kept, (std::vector<Harness::Kept>{
                        {"0", std::nullopt, longLine.substr(0, c.keptSize), reason, 0}}));
    // The error line shows the start of the event, not all that is kept of it.
    const auto errors = h.logs.writer->lines();
    const auto error = std::find_if(errors.begin(), errors.end(), [](const std::string& line) {
      return line.find("ERROR: Failed to handle event") != std::string::npos;
    });
    ASSERT_NE(error, errors.end());
    EXPECT_TRUE(error->ends_with(" - error=[" + reason + "] - the event is kept in file=\"kept\""))
        << *error;
    EXPECT_LT(error->size(), 600u);
    EXPECT_EQ(readFile(h.offsetsPath()), R"({"0":4})");
  }
}

// The events of one received buffer are written at its end in one piece, and
// only then count as handled and may have their offsets stored: an end that
// fails fails the events whose output did not go out, and no stored offset
// names them.
TEST(Client, BufferIsWrittenAtItsEndBeforeItsOffsetsAreStored) {
  struct Case {
    std::optional<size_t> failsAfter;
    uint64_t handled;
    const char* offsets;
  };
  for (const Case& c :
       {Case{std::nullopt, 3, R"({"0":3})"}, Case{0, 0, ""}, Case{1, 1, R"({"0":1})"}}) {
    SCOPED_TRACE(c.handled);
    Harness h;
    h.copy = true;
    h.copyFailsAfter = c.failsAfter;
    h.start();
    ASSERT_TRUE(h.api.waitForConnections(0, 1));
    h.api.push(0, event(0, 1) + "\n" + event(0, 2) + "\n\n" + event(0, 3) + "\n");
    ASSERT_TRUE(eventually([&] { return !h.copied().empty(); }));
    h.client->Shutdown();
    EXPECT_EQ(h.copied(), std::vector<std::string>{event(0, 1) + "\n" + event(0, 2) + "\n" +
                                                   event(0, 3) + "\n"});
    const auto p0 = h.meters->partitions().at(0);
    EXPECT_EQ(p0->received, 3u);
    EXPECT_EQ(p0->handled, c.handled);
    EXPECT_EQ(readFile(h.offsetsPath()), c.offsets);
    for (uint64_t offset : {1, 2, 3})
      EXPECT_EQ(h.logs.writer->count(fmt::format("ERROR: Failed to handle event {} - "
                                                 "error=[disk full]",
                                                 platform::quote(event(0, offset)))),
                offset > c.handled ? 1u : 0u);
  }
}

// Delivery stops before the streams do: the buffers that still arrive are not
// delivered, which is no failure, and is said once per stream.
TEST(Client, EventsNotDeliveredBeforeAStopAreCountedOncePerStream) {
  Harness h;
  h.copy = true;
  h.copyStops = true;
  h.start();
  ASSERT_TRUE(h.api.waitForConnections(0, 1));
  for (uint64_t offset : {1, 2, 3}) {
    h.api.push(0, event(0, offset) + "\n");
    ASSERT_TRUE(eventually([&] { return h.copied().size() == offset; }));
  }
  h.client->Shutdown();
  EXPECT_EQ(h.logs.writer->count("INFO: Partition 0: 3 events not delivered before the stop are "
                                 "read again at the next start"),
            1u);
  EXPECT_EQ(h.logs.writer->count("ERROR"), 0u);
  EXPECT_EQ(h.meters->partitions().at(0)->handled, 0u);
  EXPECT_EQ(readFile(h.offsetsPath()), "");
}

TEST(Client, TraceLinesQuoteTheEventText) {
  Harness h;
  h.config->VerboseLog = true;
  h.config->CorrelationIDEnabled = true;
  h.start();
  ASSERT_TRUE(h.api.waitForConnections(0, 1));
  // Not JSON (a raw carriage return in a string): the correlation id is not
  // added, and the text reaches the handler as it came.
  const std::string forged = "{\"metadata.offset\":1,\"s\":\"x\r2030/01/01 ERROR: forged\x1b[2J\"}";
  h.api.push(0, forged + "\n");
  ASSERT_TRUE(h.waitForEvents(1));
  h.client->Shutdown();
  const std::string quoted = platform::quote(forged);
  const auto log = h.logs.writer->text();
  EXPECT_NE(log.find("without correlation id: " + quoted + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("TRACE: RECEIVED feed: " + quoted + " \n"), std::string::npos) << log;
  EXPECT_NE(log.find("TRACE: SUCCESSFULLY processed message: " +
                     platform::quote("handled " + forged) + " \n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST(Client, ServesOnlyTheConfiguredPartitions) {
  Harness h;
  h.api.setPartitions({0, 1, 2});
  h.config->Partitions = std::make_shared<PartitionSet>();
  h.config->Partitions->Add(1);
  h.config->VerboseLog = true;
  h.start();
  ASSERT_TRUE(h.api.waitForConnections(1, 1));
  ASSERT_TRUE(h.logs.writer->waitFor("INFO: Skipping partition#2\n"));
  EXPECT_EQ(h.logs.writer->count("INFO: Skipping partition#0"), 1u);
  h.client->Shutdown();
  EXPECT_EQ(h.api.requests("/feed/0").size(), 0u);
  EXPECT_EQ(h.api.requests("/feed/2").size(), 0u);
}

TEST(Client, DiscoveryFailuresBackOffByOneSecondUpToThirty) {
  platform::ManualTimeSource time;
  Harness h;
  h.api.setDiscovery(403, R"({"errors":[]})");
  h.start(time);
  // The first retry of the chain waits 0 s and shows the failure.
  ASSERT_TRUE(time.waitForArmedTimers(1));
  time.advance(0s);
  ASSERT_TRUE(h.logs.writer->waitFor(
      "REDISCOVERING for partition=-1 feed:{Config:" + h.config->String() +
      ", RetryAttempts:0, error:[quorlane[discoverer]: discovery failed with HTTP: 403, Payload: "
      "{\"errors\":[]}"));
  for (int attempt = 1; attempt <= 32; ++attempt) {
    const int wait = std::min(attempt, 30);
    ASSERT_TRUE(eventually([&] { return h.api.discoveries() == attempt + 1; }));
    ASSERT_TRUE(eventually([&] { return time.armedTimers() == 1; }));
    time.advance(std::chrono::seconds(wait) - 1ms);
    EXPECT_EQ(h.api.discoveries(), attempt + 1);
    time.advance(1ms);
    ASSERT_TRUE(h.logs.writer->waitFor(
        fmt::format("REDISCOVERING for partition=-1 attempt#{} [interval: {}s]\n", attempt, wait)));
  }
  ASSERT_TRUE(eventually([&] { return time.armedTimers() == 1; }));
  h.client->Shutdown();
  EXPECT_EQ(h.logs.writer->count("INFO: Terminated delayed retrier for partition=-1"), 1u);
  EXPECT_EQ(time.armedTimers(), 0u);
}

TEST(Client, DiscoveryFailureLogsOnlyTheStartOfTheBody) {
  platform::ManualTimeSource time;
  Harness h;
  const std::string head(600, 'x');
  h.api.setDiscovery(500, head + "END-OF-A-LONG-BODY");
  h.start(time);
  ASSERT_TRUE(time.waitForArmedTimers(1));
  time.advance(0s);
  ASSERT_TRUE(h.logs.writer->waitFor("discovery failed with HTTP: 500, Payload: " +
                                     head.substr(0, 512) + "... (first 512 of 618 bytes)"))
      << h.logs.writer->text();
  h.client->Shutdown();
  EXPECT_EQ(h.logs.writer->text().find("END-OF-A-LONG-BODY"), std::string::npos);
}

TEST(Client, UrlsFromTheApiAreLoggedWithoutUserInformation) {
  platform::ManualTimeSource time;
  Harness h;
  const std::string at = fmt::format("@127.0.0.1:{}", h.api.port());
  h.api.setDiscovery(
      200,
      fmt::format(R"({{"resources":[{{"dataFeedURL":"http://feeduser:feedpw{}/feed/0?appId=test",)"
                  R"("sessionToken":{{"token":"t"}},)"
                  R"("refreshActiveSessionURL":"http://refuser:refpw{}/refresh/0",)"
                  R"("refreshActiveSessionInterval":100}}]}})",
                  at, at));
  h.config->UseRefresher = true;
  h.config->VerboseLog = true;
  h.config->ReadTimeout = 1h;
  h.start(time);
  ASSERT_TRUE(h.api.waitForConnections(0, 1));
  ASSERT_TRUE(h.logs.writer->waitFor("Scheduling Aurex Streaming API session refresh"));
  time.advance(99s);
  ASSERT_TRUE(
      h.logs.writer->waitFor("INFO: Successfully refreshed stream session for partition=0"));
  h.client->Shutdown();
  const std::string log = h.logs.writer->text();
  EXPECT_NE(log.find("PROCESSING feed partition=0 url=\"http://***" + at + "/feed/0?appId=test"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("refresh request to url=\"http://***" + at + "/refresh/0\""),
            std::string::npos)
      << log;
  for (const char* secret : {"feeduser", "feedpw", "refuser", "refpw"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

TEST(Client, DiscoveryAnswersThatCannotBeUsedAreRetried) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"resources":[]})", "quorlane[discoverer]: no resource discovered for {AppId:"},
      {R"({"resources":[{"dataFeedURL":"http://h/feed/","sessionToken":{"token":"t"}}]})",
       "quorlane[discoverer]: unable to parse partition index from "
       "dataFeedURL=\"http://h/feed/\": "},
      {R"({"resources":[{"dataFeedURL":"http://h/feed/1"}]})",
       "quorlane[discoverer]: missing data feed URL for {AppId:"},
      {R"({"resources":[{"dataFeedURL":"http://h/feed/1","sessionToken":{"token":"t","expiration":"soon"}}]})",
       "parsing time \"soon\""},
      {R"({"resources":7})", "invalid discovery response: resources is not an array"},
      // A session token goes into a request header: CR LF would add headers.
      {R"({"resources":[{"dataFeedURL":"http://h/feed/1","sessionToken":{"token":"t\r\nX-Injected: yes"}}]})",
       "invalid discovery response: sessionToken.token holds a control character"},
  };
  for (const auto& [body, want] : cases) {
    Harness h;
    h.config->VerboseLog = true;
    h.api.setDiscovery(200, body);
    h.start();
    EXPECT_TRUE(h.logs.writer->waitFor("Retrying work for partition=-1 due to error='" + want))
        << body << "\n"
        << h.logs.writer->text();
  }
}

// A discovery answer longer than the client takes is a failed request:
// retried, and once the answer fits the streams start.
TEST(Client, OverLongDiscoveryAnswerIsAFailedRequest) {
  platform::ManualTimeSource time;
  Harness h;
  auto settings = HttpClient::Settings::fromEnvironment(5s, 5s, 0s);
  settings.maxBody = 2000;
  h.http = std::make_shared<HttpClient>(settings);
  h.api.setDiscovery(200, R"({"resources":[],"pad":")" + std::string(3000, 'x') + R"("})");
  h.start(time);
  ASSERT_TRUE(time.waitForArmedTimers(1));
  h.api.setDiscovery(200, "");
  time.advance(0s);
  ASSERT_TRUE(h.api.waitForConnections(0, 1));
  EXPECT_EQ(h.api.discoveries(), 2);
  EXPECT_TRUE(
      h.logs.writer->waitFor("error:[quorlane[discoverer]: failed to execute HTTP request: Get \"" +
                             h.api.url("/discover") +
                             "?appId=app&format=flatjson\": response body too long: more than "
                             "2000 bytes"))
      << h.logs.writer->text();
}

// Good resources before a bad one: no stream starts while the answer is bad,
// and once it is good each partition streams once.
TEST(Client, DiscoveryAnswerWithABadResourceStartsNoStream) {
  platform::ManualTimeSource time;
  Harness h;
  h.api.setDiscovery(
      200, fmt::format(R"({{"resources":[{{"dataFeedURL":"{}","sessionToken":{{"token":"t"}}}},)"
                       R"({{"dataFeedURL":"http://h/feed/","sessionToken":{{"token":"t"}}}}]}})",
                       h.api.url("/feed/0?appId=test")));
  h.start(time);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(eventually([&] { return h.api.discoveries() == attempt; }));
    ASSERT_TRUE(eventually([&] { return time.armedTimers() == 1; })) << h.logs.writer->text();
    EXPECT_EQ(h.api.requests("/feed/").size(), 0u);
    if (attempt < 3)
      time.advance(30s);
  }
  EXPECT_TRUE(h.logs.writer->waitFor(
      "unable to parse partition index from dataFeedURL=\"http://h/feed/\""));
  h.api.setDiscovery(200, "");
  time.advance(30s);
  ASSERT_TRUE(h.api.waitForConnections(0, 1));
  h.api.push(0, event(0, 1) + "\n");
  ASSERT_TRUE(h.waitForEvents(1));
  h.client->Shutdown();
  EXPECT_EQ(h.api.requests("/feed/").size(), 1u);
  EXPECT_EQ(h.received(), std::vector<std::string>{event(0, 1)});
  EXPECT_EQ(readFile(h.offsetsPath()), R"({"0":1})");
}

// An answer that lists a partition twice, at the start and at every
// rediscovery: the partition has one stream at a time, and the stream that
// follows an ended one starts and resumes after its last offset.
TEST(Client, APartitionNeverHasTwoStreamsAtOnce) {
  platform::ManualTimeSource time;
  Harness h;
  h.api.setPartitions({0, 1, 0});
  h.config->ReadTimeout = 1h;  // the clock jumps over back-offs; silence must not end a stream
  h.start(time);
  ASSERT_TRUE(h.logs.writer->waitFor(
      "INFO: Dropping stream work for partition=0: a stream of it is already running"))
      << h.logs.writer->text();
  ASSERT_TRUE(h.api.waitForConnections(0, 1));
  ASSERT_TRUE(h.api.waitForConnections(1, 1));
  h.api.push(0, event(0, 1) + "\n" + event(0, 2) + "\n");
  ASSERT_TRUE(h.waitForEvents(2));
  for (int stream = 2; stream <= 3; ++stream) {
    h.api.endFeed(0);
    // The back-off grows by a second per attempt of the chain.
    ASSERT_TRUE(eventually([&] {
      time.advance(1s);
      return h.api.waitForConnections(0, stream, 10ms);
    })) << h.logs.writer->text();
    ASSERT_TRUE(h.logs.writer->waitFor("Dropping stream work for partition=0", stream));
    EXPECT_EQ(h.api.requests("/feed/0").at(stream - 1).query,
              fmt::format("appId=test&offset={}", stream + 1));
    h.api.push(0, event(0, stream + 1) + "\n");
    ASSERT_TRUE(h.waitForEvents(stream + 1));
  }
  h.client->Shutdown();
  EXPECT_EQ(h.api.mostOpenStreams(0), 1);
  EXPECT_EQ(h.api.requests("/feed/0").size(), 3u);
  EXPECT_EQ(h.api.requests("/feed/1").size(), 1u);
  EXPECT_EQ(h.received(),
            (std::vector<std::string>{event(0, 1), event(0, 2), event(0, 3), event(0, 4)}));
  EXPECT_EQ(readFile(h.offsetsPath()), R"({"0":4})");
}

// With a manual clock: silence is checked at 15 s ticks after the last line.
TEST(Client, SilentStreamTimesOutAtTheFirstTickPastTheReadTimeout) {
  const std::pair<std::chrono::seconds, int> cases[] = {{8s, 1}, {20s, 2}, {31s, 3}};
  for (const auto& [readTimeout, ticks] : cases) {
    platform::ManualTimeSource time;
    Harness h;
    h.config->ReadTimeout = readTimeout;
    h.config->VerboseLog = true;
    h.start(time);
    ASSERT_TRUE(h.api.waitForConnections(0, 1));
    h.api.push(0, " \n");
    ASSERT_TRUE(h.logs.writer->waitFor("Partition 0 : Received Heartbeat"));
    ASSERT_TRUE(time.waitForArmedTimers(1));
    for (int tick = 1; tick < ticks; ++tick) {
      time.advance(15s);
      ASSERT_TRUE(h.logs.writer->waitFor(
          fmt::format("TRACE: Last read event for partition 0 was {}s\n", 15 * tick)));
    }
    time.advance(15s - 1ms);
    time.advance(1ms);
    ASSERT_TRUE(h.logs.writer->waitFor("WARN: Timeout Streaming for Partition 0 \n"))
        << h.logs.writer->text();
    EXPECT_TRUE(h.logs.writer->waitFor(
        fmt::format("error='timed out, last heartbeat received {}s ago'", 15 * ticks)));
    EXPECT_EQ(h.logs.writer->count("Last read event"), static_cast<size_t>(ticks - 1));
    // Rediscovered after the back-off.
    ASSERT_TRUE(eventually([&] { return time.armedTimers() >= 1; }));
    time.advance(0s);
    ASSERT_TRUE(h.api.waitForConnections(0, 2));
  }
}

// A discovery answer that never ends is a failed discovery, retried like any
// other, instead of holding the loop that every rediscovery waits for.
TEST(Client, AStalledDiscoveryIsRetried) {
  testing::StallingServer server;
  server.setMode(testing::StallingServer::Mode::TrickleBody);
  Harness h;
  auto settings = HttpClient::Settings::fromEnvironment(5s, 5s, 0s);
  settings.fetchTimeout = 1s;
  h.http = std::make_shared<HttpClient>(settings);
  h.config->AppURL = server.url("/discover");
  h.config->VerboseLog = true;
  h.start();
  ASSERT_TRUE(h.logs.writer->waitFor("Retrying work for partition=-1 due to error='"));
  EXPECT_NE(h.logs.writer->text().find("timed out"), std::string::npos);
  EXPECT_TRUE(server.waitForRequests(2));
}

TEST(Client, SessionIsRefreshedAndAFailedRefreshEndsTheStream) {
  platform::ManualTimeSource time;
  Harness h;
  h.api.setPartitions({0}, 100);
  h.config->UseRefresher = true;
  h.config->ReadTimeout = 1h;  // the manual clock jumps; only the refresher may end the stream
  h.start(time);
  ASSERT_TRUE(h.api.waitForConnections(0, 1));
  ASSERT_TRUE(h.logs.writer->waitFor(
      "Scheduling Aurex Streaming API session refresh every 1m39s to stay within expiry of 1m40s "
      "for partition=0"));
  time.advance(99s);
  ASSERT_TRUE(
      h.logs.writer->waitFor("INFO: Successfully refreshed stream session for partition=0"));
  const auto refresh = h.api.requests("/refresh/0").at(0);
  EXPECT_EQ(refresh.method, "POST");
  EXPECT_EQ(refresh.header("Authorization"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(refresh.header("Content-Type"), "application/json");
  EXPECT_EQ(refresh.header("Content-Length"), "0");

  h.api.setRefreshStatus(500);
  time.advance(99s);
  ASSERT_TRUE(h.logs.writer->waitFor(
      "ERROR: refresher returned an error=[quorlane[refresher]: received status code 500 not OK "
      "200 body=\"refused\""))
      << h.logs.writer->text();
  // The rediscovery runs on a timer of no delay, armed once the stream has
  // ended; the old stream's own timers may still be armed around it.
  ASSERT_TRUE(eventually([&] {
    time.advance(0s);
    return h.api.waitForConnections(0, 2, 10ms);
  })) << h.logs.writer->text();

  // The longest interval the API could name is held to a day, not wrapped
  // into a negative period that refreshes without end.
  platform::ManualTimeSource longTime;
  Harness longest;
  longest.api.setPartitions({0}, UINT64_MAX);
  longest.config->UseRefresher = true;
  longest.config->ReadTimeout = 48h;
  longest.start(longTime);
  ASSERT_TRUE(longest.logs.writer->waitFor(
      "Scheduling Aurex Streaming API session refresh every 23h45m36s to stay within expiry of "
      "24h0m0s for partition=0"))
      << longest.logs.writer->text();
  longTime.advance(23h);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(longest.api.refreshes(), 0);

  Harness zero;
  zero.api.setPartitions({0}, 0);
  zero.config->UseRefresher = true;
  zero.start();
  ASSERT_TRUE(zero.logs.writer->waitFor(
      "ERROR: Cannot run Aurex Streaming API session refresher with a 0 second interval"));
  ASSERT_TRUE(zero.logs.writer->waitFor(
      "quorlane[refresher]: cannot run Aurex Streaming API session refresher with a 0 second "
      "interval"))
      << zero.logs.writer->text();
  EXPECT_EQ(zero.api.refreshes(), 0);
}

// A 401 from discovery, from a stream or from a session refresh means the API
// no longer takes the access token: the next discovery carries a new one.
TEST(Client, RefusedAccessTokenIsReplacedForTheNextDiscovery) {
  const struct {
    const char* name;
    std::function<void(Harness&)> refuse, accept;
    int connections;  // to the feed once the stream flows again
  } cases[] = {
      {"discovery", [](Harness& h) { h.api.setDiscovery(401, "{}"); },
       [](Harness& h) { h.api.setDiscovery(200, ""); }, 1},
      {"stream", [](Harness& h) { h.api.setFeedStatus(401); },
       [](Harness& h) { h.api.setFeedStatus(200); }, 2},
      {"refresh", [](Harness& h) { h.api.setRefreshStatus(401); },
       [](Harness& h) { h.api.setRefreshStatus(200); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ManualTimeSource time;
    Harness h;
    h.api.setToken(R"({"access_token":"t1","expires_in":3600})");
    h.api.setPartitions({0}, 100);
    h.config->Credentials =
        std::make_shared<OAuth2Credentials>("id", "secret", h.api.url("/oauth2/token"), time);
    h.config->UseRefresher = true;
    h.config->ReadTimeout = 1h;  // the manual clock jumps; only a refusal may end the stream
    c.refuse(h);
    h.start(time);
    if (std::string_view(c.name) == "discovery") {
      ASSERT_TRUE(eventually([&] { return h.api.discoveries() == 1; }));
    } else {
      ASSERT_TRUE(h.api.waitForConnections(0, 1));
      if (std::string_view(c.name) == "refresh") {
        ASSERT_TRUE(h.logs.writer->waitFor("Scheduling Aurex Streaming API session refresh"));
        time.advance(99s);
        ASSERT_TRUE(h.api.waitForRefreshes(1));
      }
    }
    h.api.setToken(R"({"access_token":"t2","expires_in":3600})");
    c.accept(h);
    ASSERT_TRUE(eventually([&] {
      time.advance(0s);
      return h.api.waitForConnections(0, c.connections, 10ms);
    })) << h.logs.writer->text();
    const auto discoveries = h.api.requests("/discover");
    EXPECT_EQ(discoveries.front().header("Authorization"), "bearer t1");
    EXPECT_EQ(discoveries.back().header("Authorization"), "bearer t2");
    EXPECT_EQ(h.api.tokenRequests(), 2);
  }
}

TEST(Client, ShutdownWithStreamsFlowingKeepsTheLastAcceptedOffsets) {
  Harness h;
  h.api.setPartitions({0, 1});
  h.start();
  ASSERT_TRUE(h.api.waitForConnections(0, 1));
  ASSERT_TRUE(h.api.waitForConnections(1, 1));
  std::atomic<bool> stop{false};
  std::jthread producer([&] {
    // Each stream carries its own partition's events, with offsets that grow.
    for (uint64_t n = 1; !stop;) {
      std::string burst[2];
      for (int i = 0; i < 50; ++i, ++n) {
        for (int p : {0, 1})
          burst[p] += event(p, n) + "\n";
      }
      h.api.push(0, burst[0]);
      h.api.push(1, burst[1]);
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(h.waitForEvents(2000));
  h.client->Shutdown();
  stop = true;
  producer.join();
  EXPECT_TRUE(h.logs.writer->waitFor("INFO: Done Streaming for Partition 0 \n"));
  EXPECT_EQ(h.logs.writer->count("REDISCOVERING"), 0u);
  // The file holds, for each partition, the offset of the last event the handler accepted.
  OffsetValues want;
  for (const auto& e : h.received()) {
    const auto offset = eventOffset(e, "flatjson").value().value();
    want[e.ends_with("\"p\":0}") ? "0" : "1"] = offset;
  }
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(decodeOffsets(readFile(h.offsetsPath())).value(), want);
  EXPECT_EQ(h.logs.writer->count("Successfully closed offsetMap"), 1u);
}

TEST(Client, LifecycleWithoutStreams) {
  TempDir dir;
  LogCapture logs;
  auto config = std::make_shared<ConnectorConfig>();
  config->Credentials = std::make_shared<BasicCredentials>("u", "p");
  config->Format = "json";
  config->Offsets = {{"4", 99}, {"10", 1}};
  auto handler = [](const std::string&, EventBatch&) -> platform::Result<std::string> {
    return std::string();
  };
  auto missing = NewClient(config, handler, logs.logger, dir.file("none/offsets"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with(
      "quorlane[connector]: failed to open stream offset file, error=[open "));

  auto client = NewClient(config, handler, logs.logger, dir.file("offsets")).value();
  client->Shutdown();
  EXPECT_EQ(readFile(dir.file("offsets")), R"({"10":1,"4":99})");
  EXPECT_TRUE(logs.writer->waitFor("INFO: Successfully closed offsetMap=\"map[10:1 4:99]\""));
}

// Each client's token request and discovery go through the proxy its settings
// name, with the process-wide token and API clients. (Loopback URLs, as those
// of the fake API's streams, are never proxied.)
TEST(Client, EachClientSendsItsRequestsThroughItsOwnProxy) {
  struct ProxiedClient {
    std::string host;
    Harness h;
    testing::ScriptedServer proxy{testing::forwardTo(h.api.port())};
  };
  ProxiedClient clients[2];
  clients[0].host = "api-one.test";
  clients[1].host = "api-two.test";
  for (auto& c : clients) {
    c.h.http = nullptr;
    c.h.config->AppURL = "http://" + c.host + "/discover";
    c.h.config->Proxy = c.proxy.url("");
    c.h.config->Credentials =
        std::make_shared<OAuth2Credentials>("id", "s3cret", "http://" + c.host + "/oauth2/token",
                                            platform::realTimeSource(), nullptr, c.proxy.url(""));
    c.h.start();
  }
  for (auto& c : clients) {
    SCOPED_TRACE(c.host);
    ASSERT_TRUE(c.h.api.waitForConnections(0, 1)) << c.h.logs.writer->text();
    EXPECT_EQ(c.proxy.requestLines(),
              (std::vector<std::string>{
                  "POST http://" + c.host + "/oauth2/token HTTP/1.1",
                  "GET http://" + c.host + "/discover?appId=app&format=flatjson HTTP/1.1"}));
  }
}

TEST(Client, CorrelationIdsAreAddedBeforeTheHandler) {
  Harness h;
  h.config->CorrelationIDEnabled = true;
  h.start();
  ASSERT_TRUE(h.api.waitForConnections(0, 1));
  h.api.push(0, R"({"b":1,"a":"<","metadata.offset":5})"
                "\n[1,2]\n");
  ASSERT_TRUE(h.waitForEvents(2));
  const auto got = h.received();
  EXPECT_TRUE(got[0].starts_with(R"({"a":"\u003c","b":1,"metadata.correlationId":")")) << got[0];
  EXPECT_EQ(got[1], "[1,2]");
}

}  // namespace
}  // namespace quorlaneapi
