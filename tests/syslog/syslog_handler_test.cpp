/*
 * Drives SyslogHandler end to end. NewSyslogOriginator builds it from a feedConfig record, a
 * FakeSyslogWriter that records calls and can be told to fail, a time source and optional copy
 * outputs. The tests check what Handle returns and logs, and which events are marked skipped. They
 * check that lines of one EventBatch wait for batch.finish() and leave in one writer call. They
 * cover how failed sends and copies wait and retry, and how Close and StopDelivery end pending
 * work. Retry tests run the handler on a std::async thread and step a ManualTimeSource, waiting
 * until a timer is armed before advancing it.
 */
#include "quorlaneclient/syslog/syslog_handler.h"

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file_writer.h"
#include "platform/rotating_writer.h"
#include "platform/text.h"
#include "support/valid_json_cases.h"
#include "syslog/settings_fixture.h"
#include "syslog/support/feed_support.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace quorlaneclient {
namespace {

using testsupport::FakeSyslogWriter;
using testsupport::feedConfig;
using testsupport::LogCapture;

// A login event and the line feedConfig makes of it. The "=" inside the user name is escaped as
// "\=", and cat=auth is a fixed label. metadata.offset does not appear in the line.
constexpr const char* kLogin =
    R"({"metadata.eventType":"LoginEvent","event.UserName":"bob=admin","metadata.offset":7})";
constexpr const char* kLoginLine = "LOG:1|Acme|LoginEvent|suser=bob\\=admin cat=auth";

// Reads a whole file into one string, so a copy file can be compared with the expected lines, line
// feeds included.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A temporary directory for copies, removed at the end.
class TempDir {
 public:
  // mkdtemp creates the directory and fills in the XXXXXX of the local array. path_ copies the
  // name before the array goes out of scope.
  TempDir() {
    char pattern[] = "/tmp/qc-handler-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Opens for appending and creates the file if needed. A failure fails the test and yields nullptr.
std::shared_ptr<platform::FileWriter> openCopy(const std::string& path) {
  auto f = platform::FileWriter::open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  EXPECT_TRUE(f) << f.error().text();
  return f ? *f : nullptr;
}

// A handler over a fresh FakeSyslogWriter, which stays reachable through writer for inspection. If
// NewSyslogOriginator fails, the test is marked failed and handler stays null.
struct Fixture {
  std::shared_ptr<FakeSyslogWriter> writer = std::make_shared<FakeSyslogWriter>();
  std::shared_ptr<SyslogHandler> handler;

  explicit Fixture(std::shared_ptr<SyslogConfig> config,
                   platform::TimeSource& time = platform::realTimeSource(),
                   SyslogOutputs outputs = {}) {
    auto made = NewSyslogOriginator(std::move(config), writer, time, std::move(outputs));
    EXPECT_TRUE(made) << made.error().text();
    if (made)
      handler = *made;
  }
};

// Each case gives either the line returned and sent (empty when the event is skipped) together
// with its log, or a refusal error with its log. A skipped subtype is named Type_subtype.
// AuditKeyValues entries with a string Key become fields, and the later target wins. Entries
// without a string Key, or that are not objects, add nothing. null decodes as an event with no
// members. An array, string or number is a refusal.
TEST(SyslogHandler, HandleResultsAndLogLines) {
  struct Case {
    const char* name;
    std::string event;
    std::string line;   // returned and sent
    std::string error;  // returned error, empty for none
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"included", kLogin, kLoginLine, "", {}},
      {"audit list unfolded",
       R"({"metadata.eventType":"LoginEvent","AuditKeyValues":[{"Key":"target","ValueString":"x"},
           {"Key":3,"ValueString":"no"},{"ValueString":"no"},"junk",
           {"Key":"target","ValueString":"db01"}]})",
       "LOG:1|Acme|LoginEvent|target=db01 cat=auth",
       "",
       {}},
      {"type switched on only among subtypes",
       R"({"metadata.eventType":"SubOnly",
       "event.UserName":"eve"})",
       "LOG:1|Sub|suser=eve",
       "",
       {}},
      {"subtype switched on",
       R"({"metadata.eventType":"AuditEvent",
       "metadata.eventSubType":"login","event.UserName":"eve"})",
       "LOG:1|Acme|login|suser=eve",
       "",
       {}},
      {"subtype not switched on although its type is",
       R"({"metadata.eventType":"AuditEvent",
       "metadata.eventSubType":"logout"})",
       "",
       "",
       {R"(INFO[syslog]: Skipping event (sub)type: "AuditEvent_logout")"}},
      {"type not switched on",
       R"({"metadata.eventType":"Other"})",
       "",
       "",
       {R"(INFO[syslog]: Skipping event (sub)type: "Other")"}},
      {"no type member",
       R"({"a":"b"})",
       "",
       "",
       {R"(ERROR[syslog]: Unable to find eventType for event: "map[a:b]")",
        R"(WARN[syslog]: Missing event configuration/section key for event "map[a:b]")",
        R"(INFO[syslog]: Skipping event (sub)type: "")"}},
      {"null is an event without members",
       "null",
       "",
       "",
       {R"(ERROR[syslog]: Unable to find eventType for event: "map[]")",
        R"(WARN[syslog]: Missing event configuration/section key for event "map[]")",
        R"(INFO[syslog]: Skipping event (sub)type: "")"}},
      {"array",
       "[1,2]",
       "",
       "cannot decode event: a JSON array is not an object",
       {"ERROR[syslog]: Failure unmarshalling json: cannot decode event: a JSON array is not an "
        "object"}},
      {"text",
       R"("LoginEvent")",
       "",
       "cannot decode event: a JSON string is not an object",
       {"ERROR[syslog]: Failure unmarshalling json: cannot decode event: a JSON string is not an "
        "object"}},
      {"number",
       "42",
       "",
       "cannot decode event: a JSON number is not an object",
       {"ERROR[syslog]: Failure unmarshalling json: cannot decode event: a JSON number is not an "
        "object"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Fixture f(feedConfig());
    auto result = f.handler->Handle(c.event);
    // feedConfig does not send to a server, so every event that produces a line logs only the
    // "Syslog not configured" warning, in place of the case's own log.
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(*result, c.line);
      // Not sent to a server by default: each handled line says so.
      if (!c.line.empty())
        EXPECT_THAT(log.lines(), ElementsAre("WARN[syslog]: Syslog not configured"));
      else
        EXPECT_THAT(log.lines(), ElementsAreArray(c.log));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
      EXPECT_TRUE(result.error().isRefusal());
      EXPECT_THAT(log.lines(), ElementsAreArray(c.log));
    }
  }

  // Invalid JSON: the decoder's own error, logged and returned.
  LogCapture log;
  Fixture f(feedConfig());
  // A truncated object, trailing text, empty input and a lone surrogate escape all fail to decode.
  // Each is a refusal, and the last log line carries the unmarshalling prefix.
  for (const char* bad : {"{", "{\"a\":1} x", "", "{\"a\":\"\\ud800}"}) {
    auto result = f.handler->Handle(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_TRUE(result.error().isRefusal()) << bad;
    EXPECT_THAT(log.lines().back(),
                ::testing::StartsWith("ERROR[syslog]: Failure unmarshalling json: "));
  }
}

// The handler tells the stream which events it passed over on purpose, and
// adds where the stream read an event for a mapping that names it.
TEST(SyslogHandler, SkippedEventsAndTheStreamPosition) {
  namespace ts = testing_support;
  // externalId maps metadata.partitionOffset, built from the batch's partition and the event's
  // offset: partition "3" and offset 7 give "3-7". With an empty partition, both mapped fields
  // drop out and only the header is left. batch.skipped is set only for events whose type or
  // type_subtype is not switched on. AuditEvent without a subtype is one of these, since only its
  // login subtype is listed.
  const auto doc = ts::parse(ts::syslogSection() + R"(
[EventTypeCollection]
LoginEvent = true
[EventSubTypeCollection]
AuditEvent_login = true
[LoginEvent]
__header.0 = 'Acme'
externalId = metadata.partitionOffset
part = metadata.partition
[AuditEvent_login]
__header.0 = 'Audit'
suser = event.UserName
)");
  auto [config, errors] = loadSyslogConfig(doc.file, doc.order, false);
  ASSERT_NE(config, nullptr);
  const struct {
    const char* event;
    const char* partition;
    std::string line;
    bool skipped;
  } cases[] = {
      {R"({"metadata.eventType":"LoginEvent","metadata.offset":7})", "3",
       "LOG:1|Acme|externalId=3-7 part=3", false},
      {R"({"metadata.eventType":"LoginEvent","metadata.offset":7})", "", "LOG:1|Acme|", false},
      {R"({"metadata.eventType":"AuditEvent","metadata.eventSubType":"login","event.UserName":"x"})",
       "3", "LOG:1|Audit|suser=x", false},
      {R"({"metadata.eventType":"AuditEvent","metadata.eventSubType":"apiCall"})", "3", "", true},
      {R"({"metadata.eventType":"AuditEvent"})", "3", "", true},
      {R"({"metadata.eventType":"Other"})", "3", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    LogCapture quiet;
    Fixture f(config);
    pipeline::EventBatch batch;
    batch.partition = c.partition;
    auto line = f.handler->Handle(c.event, batch);
    ASSERT_TRUE(line) << line.error().text();
    EXPECT_EQ(*line, c.line);
    EXPECT_EQ(batch.skipped, c.skipped);
  }
}

// Every valid JSON text in validJsonCases must be accepted. Its decoded user name must appear in
// the line, escaped the same way as kLogin.
TEST(SyslogHandler, TakesEveryJsonText) {
  LogCapture log;
  Fixture f(feedConfig());
  for (const auto& c : testsupport::validJsonCases()) {
    SCOPED_TRACE(c.name);
    auto result = f.handler->Handle(c.event);
    ASSERT_TRUE(result) << result.error().text();
    // The fixture escapes a backslash in the body as two and "=" as "\=".
    std::string user;
    for (char ch : c.decoded)
      user += ch == '\\' ? "\\\\" : ch == '=' ? "\\=" : std::string(1, ch);
    EXPECT_EQ(*result, "LOG:1|Acme|LoginEvent|suser=" + user + " cat=auth");
  }
}

// With the header off, the writer's formatter is changed once, so the bare line is sent. The line
// goes to the writer and, with a line feed, to the copy file, and nothing is logged.
TEST(SyslogHandler, SendsToTheWriterAndCopiesOnce) {
  TempDir dir;
  auto config = feedConfig({{"send_to_syslog_server", "true"}});
  const auto copy = openCopy(dir.file("out.log"));
  LogCapture log;
  Fixture f(config, platform::realTimeSource(), {.copyFile = copy});
  EXPECT_EQ(f.writer->formatterChanges(), 1) << "no header: the bare line goes on the wire";

  auto result = f.handler->Handle(kLogin);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, kLoginLine);
  EXPECT_THAT(f.writer->sent(), ElementsAre(kLoginLine));
  EXPECT_EQ(slurp(dir.file("out.log")), std::string(kLoginLine) + "\n");
  EXPECT_THAT(log.lines(), IsEmpty());

  // A rotating copy takes the place of the output file.
  auto rotated = std::make_shared<std::ostringstream>();
  // A platform::Writer that appends to a shared string stream, so the test can read what the
  // rotating Logger wrote.
  struct StreamWriter : platform::Writer {
    explicit StreamWriter(std::shared_ptr<std::ostringstream> s) : out(std::move(s)) {}
    platform::Status write(std::string_view data) override {
      *out << data;
      return {};
    }
    std::shared_ptr<std::ostringstream> out;
  };
  Fixture g(config, platform::realTimeSource(),
            {.copyFile = copy,
             .rotatingCopy = std::make_shared<platform::Logger>(
                 std::make_shared<StreamWriter>(rotated), "", false)});
  ASSERT_TRUE(g.handler->Handle(kLogin));
  EXPECT_EQ(rotated->str(), std::string(kLoginLine) + "\n");
  // The file copy still holds only the first handler's line: when a rotating copy is given, it
  // receives the line instead of the file.
  EXPECT_EQ(slurp(dir.file("out.log")), std::string(kLoginLine) + "\n");
}

TEST(SyslogHandler, HeaderKeepsTheDefaultFormatter) {
  Fixture f(feedConfig(
      {{"send_to_syslog_server", "true"}, {"enable_syslog_header", "true"}, {"tag", "siemfeed"}}));
  EXPECT_EQ(f.writer->formatterChanges(), 0);
}

// A null writer means no server. Handle still returns the line, writes the copy and logs that
// syslog is not configured.
TEST(SyslogHandler, NoServerStillCopiesAndCountsAsHandled) {
  TempDir dir;
  auto config = feedConfig();
  LogCapture log;
  // Nothing to dial.
  auto made = NewSyslogOriginator(config, nullptr, platform::realTimeSource(),
                                  {.copyFile = openCopy(dir.file("out.log"))});
  ASSERT_TRUE(made) << made.error().text();
  auto result = (*made)->Handle(kLogin);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, kLoginLine);
  EXPECT_EQ(slurp(dir.file("out.log")), std::string(kLoginLine) + "\n");
  EXPECT_THAT(log.lines(), ElementsAre("WARN[syslog]: Syslog not configured"));
}

// A copy that fails (a closed file, a full disk behind the rotating output)
// beside a server is logged and counted, and the event still counts as
// handled: the server has it. Without a server the copy is the event's only
// destination: it holds the event and is retried until the handler stops.
TEST(SyslogHandler, FailedCopyIsLoggedBesideAServerAndRetriedWithout) {
  // closed is a copy whose file was closed before use, and full is a rotating Logger writing to
  // /dev/full. Both fail on write with the error texts built below.
  TempDir dir;
  const std::string closedFile = dir.file("out.log");
  auto closed = openCopy(closedFile);
  ASSERT_TRUE(closed->close());
  auto full = std::make_shared<platform::Logger>(
      std::make_shared<platform::RotatingWriter>(platform::RotatingWriterSettings{"/dev/full", 1}),
      "", false);
  const std::string closedError = "write " + closedFile + ": Bad file descriptor";
  const std::string fullError = "write /dev/full: No space left on device";
  struct Case {
    bool rotating, server;
    std::string file, error;
  };
  const Case cases[] = {
      {false, true, closedFile, closedError},
      {false, false, closedFile, closedError},
      {true, true, "/dev/full", fullError},
      {true, false, "/dev/full", fullError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("rotating {} server {}", c.rotating, c.server));
    auto config = feedConfig({{"send_to_syslog_server", c.server ? "true" : "false"}});
    LogCapture log;
    platform::ManualTimeSource time;
    Fixture f(config, time, {.copyFile = closed, .rotatingCopy = c.rotating ? full : nullptr});
    EXPECT_TRUE(f.handler->hasCopy());
    // The copy is the only destination exactly when no server is configured, which decides between
    // the two paths below.
    EXPECT_EQ(f.handler->copyIsOnlyDestination(), !c.server);
    auto pending = std::async(std::launch::async, [&] { return f.handler->Handle(kLogin); });
    if (c.server) {
      ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
      auto result = pending.get();
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, kLoginLine);
      EXPECT_THAT(f.writer->sent(), ElementsAre(kLoginLine));
      EXPECT_THAT(log.lines(),
                  ElementsAre(fmt::format(
                      "WARN[syslog]: Failed to write output={} to output file={} due to error=[{}]",
                      platform::quote(kLoginLine), platform::quote(c.file), c.error)));
      EXPECT_EQ(f.handler->copyMeters().failure, 1u);
      continue;
    }
    // Without a server, the failed copy arms a retry wait and counts one waiting record.
    // StopDelivery then ends Handle with a stopped error that reports one attempt.
    ASSERT_TRUE(time.waitForArmedTimers(1));
    EXPECT_EQ(f.handler->copyMeters().waiting, 1);
    f.handler->StopDelivery();
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().isStopped());
    EXPECT_EQ(result.error().text(),
              fmt::format("output file={}: 1 records not written before client shutdown after 1 "
                          "attempts with last error=[{}]",
                          platform::quote(c.file), c.error));
    EXPECT_THAT(log.lines(),
                ElementsAre("WARN[syslog]: Syslog not configured",
                            fmt::format("WARN[output]: Failed to write 1 records to output file={} "
                                        "due to error=[{}] but will retry every 10s until "
                                        "successful or client shuts down",
                                        platform::quote(c.file), c.error)));
  }
}

constexpr const char* kSecondLogin =
    R"({"metadata.eventType":"LoginEvent","event.UserName":"eve","metadata.offset":8})";
constexpr const char* kSecondLoginLine = "LOG:1|Acme|LoginEvent|suser=eve cat=auth";

// Handles both logins as one received buffer and ends it.
platform::Status handleBuffer(SyslogHandler& handler, pipeline::EventBatch& batch) {
  for (const char* event : {kLogin, kSecondLogin})
    EXPECT_TRUE(handler.Handle(event, batch));
  return batch.finish();
}
platform::Status handleBuffer(SyslogHandler& handler) {
  pipeline::EventBatch batch;
  return handleBuffer(handler, batch);
}

// The lines of one received buffer wait for its end and go out there in one
// run of the writer, then their copies in one piece.
TEST(SyslogHandler, BufferLinesLeaveInOneRunAtItsEndAndAreCopiedThen) {
  TempDir dir;
  auto config = feedConfig({{"send_to_syslog_server", "true"}});
  Fixture f(config, platform::realTimeSource(), {.copyFile = openCopy(dir.file("out.log"))});
  pipeline::EventBatch batch;
  ASSERT_TRUE(f.handler->Handle(kLogin, batch));
  ASSERT_TRUE(f.handler->Handle(kSecondLogin, batch));
  // Before finish, nothing has reached the writer or the copy file.
  EXPECT_THAT(f.writer->calls(), IsEmpty());
  EXPECT_EQ(slurp(dir.file("out.log")), "");
  ASSERT_TRUE(batch.finish());
  // done counts the bytes delivered, each line with its line feed: kLoginLine has 47 characters
  // and kSecondLoginLine 40, so done is 48 + 41 = 89.
  EXPECT_EQ(batch.done, fmt::format("{}\n{}\n", kLoginLine, kSecondLoginLine).size());
  EXPECT_THAT(f.writer->calls(), ElementsAre(fmt::format("{} + {}", kLoginLine, kSecondLoginLine)));
  EXPECT_EQ(slurp(dir.file("out.log")), fmt::format("{}\n{}\n", kLoginLine, kSecondLoginLine));
  // The next buffer starts empty.
  ASSERT_TRUE(handleBuffer(*f.handler, batch));
  EXPECT_EQ(f.writer->calls().size(), 2u);
  EXPECT_EQ(slurp(dir.file("out.log")),
            fmt::format("{0}\n{1}\n{0}\n{1}\n", kLoginLine, kSecondLoginLine));
}

// A line of a buffer that cannot be sent is retried with the lines after it.
// When the handler stops delivering while it waits, the batch says how much
// went out before it, and the copy holds exactly the lines that went: the
// rest are sent and copied after a restart.
TEST(SyslogHandler, ALineFailingInABufferIsRetriedAndOnlyTheLinesBeforeItCountAtStop) {
  TempDir dir;
  platform::ManualTimeSource time;
  auto config = feedConfig({{"send_to_syslog_server", "true"}});
  LogCapture log;
  Fixture f(config, time, {.copyFile = openCopy(dir.file("out.log"))});
  // The first call fails once and is retried after the 10s interval. calls then shows both lines
  // twice, while sent shows each line once.
  f.writer->failNext(1);
  pipeline::EventBatch batch;
  auto ended = std::async(std::launch::async, [&] { return handleBuffer(*f.handler, batch); });
  ASSERT_TRUE(time.waitForArmedTimers(1));
  time.advance(10s);
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(ended.get());
  const std::string both = fmt::format("{} + {}", kLoginLine, kSecondLoginLine);
  EXPECT_THAT(f.writer->calls(), ElementsAre(both, both));
  EXPECT_THAT(f.writer->sent(), ElementsAre(kLoginLine, kSecondLoginLine));

  // From here sends fail with "boom", yet as the checks below show, the first line of the buffer
  // gets through and the second keeps failing.
  f.writer->failNext(1000, "boom", 1);
  ended = std::async(std::launch::async, [&] { return handleBuffer(*f.handler, batch); });
  ASSERT_TRUE(time.waitForArmedTimers(1));
  f.handler->StopDelivery();
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  const auto result = ended.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().isStopped());
  EXPECT_EQ(result.error().text(),
            fmt::format("vt.quorlaneclient[sysloghandler]: failed to send this event output={} "
                        "to syslog server 1 times before client shutdown with last error=\"boom\"",
                        platform::quote(kSecondLoginLine)));
  // Only kLoginLine and its line feed went out before the stop: 47 + 1 = 48 bytes.
  EXPECT_EQ(batch.done, std::string(kLoginLine).size() + 1);
  EXPECT_EQ(log.linesStartingWith("ERROR[syslog]: Failure returned from send to syslog: ").size(),
            1u);
  // The copy holds both lines of the first buffer and only the first line of the second.
  EXPECT_EQ(slurp(dir.file("out.log")),
            fmt::format("{0}\n{1}\n{0}\n", kLoginLine, kSecondLoginLine));
}

// A buffer's copy that cannot be written names each of its lines; it fails
// the buffer's events only when the copy was their one destination.
TEST(SyslogHandler, FailedCopyOfABufferNamesEachLine) {
  TempDir dir;
  const std::string path = dir.file("out.log");
  auto closed = openCopy(path);
  ASSERT_TRUE(closed->close());
  const std::string error = "write " + path + ": Bad file descriptor";
  auto config = feedConfig({{"send_to_syslog_server", "true"}});
  LogCapture log;
  Fixture f(config, platform::realTimeSource(), {.copyFile = closed});
  EXPECT_TRUE(handleBuffer(*f.handler));
  std::vector<std::string> warnings;
  for (const char* line : {kLoginLine, kSecondLoginLine})
    warnings.push_back(
        fmt::format("WARN[syslog]: Failed to write output={} to output file={} due to error=[{}]",
                    platform::quote(line), platform::quote(path), error));
  EXPECT_THAT(log.linesStartingWith("WARN[syslog]: Failed"), ::testing::ElementsAreArray(warnings));
  EXPECT_EQ(f.handler->copyMeters().failure, 2u);
}

TEST(SyslogHandler, RetriesUntilDeliveredWithTheLogLines) {
  platform::ManualTimeSource time;
  auto& meters = syslogMeters();
  // syslogMeters() is read here and compared again at the end. Only the differences are checked,
  // so counts from other handlers do not change the result.
  const uint64_t attempts = meters.attempts(), successes = meters.success(),
                 failures = meters.failure();
  LogCapture log;
  Fixture f(feedConfig({{"send_to_syslog_server", "true"}}), time);
  // The first attempt and the first two retries fail; the third retry delivers.
  f.writer->failNext(3, "write tcp: broken pipe");

  auto pending = std::async(std::launch::async, [&] { return f.handler->sendToSyslog("L"); });
  const DeliveryMeters& delivery = f.handler->deliveryMeters();
  for (int retry = 1; retry <= 3; ++retry) {
    ASSERT_TRUE(time.waitForArmedTimers(1));
    EXPECT_EQ(delivery.waiting, 1);
    // At 9s no retry has happened yet: alerts still equals the number of sends made so far. The
    // extra 1s reaches the 10s interval and releases the next retry.
    time.advance(9s);
    EXPECT_EQ(f.writer->alerts(), retry) << "retried before the interval passed";
    time.advance(1s);
    // After the third retry the send succeeds, so instead of another log line the test waits for
    // pending to finish.
    if (retry < 3) {
      ASSERT_TRUE(log.waitForLine("INFO[syslog]: Retry attempt #", retry));
    }
  }
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(pending.get());
  EXPECT_THAT(f.writer->sent(), ElementsAre("L"));
  EXPECT_THAT(
      log.lines(),
      ElementsAre("WARN[syslog]: Failed to send event to syslog server due to error=\"write tcp: "
                  "broken pipe\" but will retry every 10s until successful or client shuts down",
                  "INFO[syslog]: Retry attempt #1 to send event to syslog server",
                  "INFO[syslog]: Retry attempt #2 to send event to syslog server",
                  "INFO[syslog]: Retry attempt #3 to send event to syslog server",
                  "INFO[syslog]: Communication to syslog server recovered and event sent on retry "
                  "attempt #3"));
  // Only first attempts count.
  EXPECT_EQ(meters.attempts() - attempts, 1u);
  EXPECT_EQ(meters.success() - successes, 0u);
  EXPECT_EQ(meters.failure() - failures, 1u);
  // The client's own counters also count the retries and the bytes delivered.
  EXPECT_EQ(delivery.success, 0u);
  EXPECT_EQ(delivery.failure, 1u);
  EXPECT_EQ(delivery.retries, 3u);
  // "L" plus its line feed makes 2 bytes.
  EXPECT_EQ(delivery.bytes, 2u);  // the line and its line feed
  EXPECT_EQ(delivery.waiting, 0);
}

// An interval too long for the clock waits for good (until Close) rather than
// wrap round into a deadline in the past and retry without pause.
TEST(SyslogHandler, HugeIntervalWaitsUntilClose) {
  platform::ManualTimeSource time;
  // The clock is moved off zero first, so the retry deadline is computed from a nonzero time.
  time.advance(1h);
  LogCapture log;
  Fixture f(feedConfig({{"send_to_syslog_server", "true"},
                        {"retry_interval_secs", "9223372036854775807"}}),
            time);
  // Every send fails, so the handler stays in its first retry wait.
  f.writer->failNext(1000);
  auto pending = std::async(std::launch::async, [&] { return f.handler->sendToSyslog("L"); });
  ASSERT_TRUE(time.waitForArmedTimers(1));
  // A hundred years is still short of the wait, which is held at the longest one.
  time.advance(24h * 365 * 100);
  // Still waiting: the timer is armed and was never armed again after a retry
  // (a retry sends before it arms the next wait, so read the timers first).
  EXPECT_EQ(time.armedTimers(), 1u);
  EXPECT_EQ(f.writer->alerts(), 1);
  // Close ends the wait. The send then fails without any retry having been made.
  f.handler->Close();
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(f.writer->alerts(), 1);
  EXPECT_THAT(log.linesStartingWith("INFO[syslog]: Retry attempt"), IsEmpty());
}

// A second Close only logs a warning, and the writer is closed once. After Close, every event is
// turned away before decoding, even the malformed "[", and the error is not a refusal.
TEST(SyslogHandler, CloseOnceThenRefuseEverything) {
  LogCapture log;
  Fixture f(feedConfig({{"send_to_syslog_server", "true"}}));
  f.writer->failCloseWith("close: bad");
  f.handler->Close();
  f.handler->Close();
  EXPECT_EQ(f.writer->closes(), 1);
  EXPECT_THAT(log.lines(),
              ElementsAre("ERROR[syslog]: Failed to close syslog writer due to error=[close: bad]",
                          "WARN[syslog]: Close called on already closed SyslogHandler"));
  log.clear();

  for (const std::string& event :
       {std::string(kLogin), std::string(R"({"a":1})"), std::string("[")}) {
    auto result = f.handler->Handle(event);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "vt.quorlaneclient[sysloghandler]: cannot call Handle(\u2026) on closed "
              "SyslogHandler");
    // The event is read again after a restart: no refusal.
    EXPECT_FALSE(result.error().isRefusal());
  }
  // A send that slipped past the closed check is not reported as delivered.
  auto late = f.handler->sendToSyslog("L");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(),
            "vt.quorlaneclient[sysloghandler]: failed to send this event output=\"L\" to syslog "
            "server 0 times before client shutdown with last error=\"SyslogHandler is closed\"");
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_THAT(f.writer->sent(), IsEmpty());
}

TEST(SyslogHandler, CorrelationIdsPerHandler) {
  const std::string event =
      R"({"metadata.eventType":"LoginEvent","event.UserName":"bob","metadata.correlationId":"c-1"})";
  Fixture with(feedConfig()), without(feedConfig());
  // Only this handler appends correlationId, at the end of the line. The other handler, built from
  // the same config, is unaffected.
  with.handler->SetCorrelationIDEnabled(true);
  LogCapture log;
  EXPECT_EQ(with.handler->Handle(event).value(),
            "LOG:1|Acme|LoginEvent|suser=bob cat=auth correlationId=c-1");
  EXPECT_EQ(without.handler->Handle(event).value(), "LOG:1|Acme|LoginEvent|suser=bob cat=auth");
}

TEST(SyslogHandler, VerboseLogNarratesTheSteps) {
  TempDir dir;
  // The second argument of feedConfig turns verbose on. IsSupersetOf lets other INFO lines appear
  // between the narrated steps.
  auto config = feedConfig({{"send_to_syslog_server", "true"}}, true);
  LogCapture log;
  Fixture f(config, platform::realTimeSource(), {.copyFile = openCopy(dir.file("out.log"))});
  ASSERT_TRUE(f.handler->Handle(kLogin));
  const std::string line = kLoginLine;
  EXPECT_THAT(
      log.linesStartingWith("INFO[syslog]: "),
      ::testing::IsSupersetOf(std::vector<std::string>{
          "INFO[syslog]: Handling message: " + platform::quote(kLogin),
          "INFO[syslog]: Sending alert : " + platform::quote(line),
          R"(INFO[syslog]: Alert transmission did not report errors: "")",
          "INFO[syslog]: Send transformed line to output fallback: " + platform::quote(line)}));
}

}  // namespace
}  // namespace quorlaneclient
