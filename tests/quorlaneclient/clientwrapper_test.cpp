#include "quorlaneclient/clientwrapper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <unordered_set>

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>

#include "quorlaneclient/client_file.h"
#include "quorlaneclient/config/client_config.h"
#include "quorlaneclient/log_capture.h"
#include "quorlaneclient/rejected_events.h"
#include "settings/ini.h"
#include "support/valid_json_cases.h"

namespace quorlaneclient {
namespace {

TEST(DeriveClientPaths, NamesFollowTheFileNameInBothModes) {
  BasicProperties multi{.clientConfigPath = "/etc/clients",
                        .clientOutputPath = "/out",
                        .clientOutputFileName = "output.txt",
                        .clientOffsetPath = "/off",
                        .multiClientMode = true};
  struct Case {
    std::string config, base, output, offsets, log;
  };
  const Case cases[] = {
      {"/etc/clients/alpha.cfg", "alpha", "/out/alpha_output.txt", "/off/alpha_stream_offsets",
       "/logs/alpha.log"},
      {"/etc/clients/a.b.cfg", "a.b", "/out/a.b_output.txt", "/off/a.b_stream_offsets",
       "/logs/a.b.log"},
      {"/etc/clients/nodot", "nodot", "/out/nodot_output.txt", "/off/nodot_stream_offsets",
       "/logs/nodot.log"},
      {"/etc/clients/.cfg", "", "/out/_output.txt", "/off/_stream_offsets", "/logs/.log"},
  };
  for (const auto& c : cases) {
    const ClientPaths paths = deriveClientPaths(c.config, multi, "/logs");
    EXPECT_EQ(paths.baseName, c.base) << c.config;
    EXPECT_EQ(paths.outputPath, c.output) << c.config;
    EXPECT_EQ(paths.offsetsPath, c.offsets) << c.config;
    EXPECT_EQ(paths.logPath, c.log) << c.config;
    EXPECT_EQ(paths.rejectedEventsPath, c.log.substr(0, c.log.size() - 4) + "_rejected_events.log")
        << c.config;
  }

  // One client: the settings' own paths as they stand, the log named after the file.
  BasicProperties single{.clientOutputPath = "/data/out.txt", .clientOffsetPath = "/data/offsets"};
  const ClientPaths paths = deriveClientPaths("/etc/vt.quorlaneclient_daemon.cfg", single, "/logs");
  EXPECT_EQ(paths.outputPath, "/data/out.txt");
  EXPECT_EQ(paths.offsetsPath, "/data/offsets");
  EXPECT_EQ(paths.logPath, "/logs/vt.quorlaneclient_daemon.log");
  EXPECT_EQ(paths.rejectedEventsPath, "/logs/vt.quorlaneclient_daemon_rejected_events.log");
}

TEST(StatsInterval, WholeSecondsUpToADayZeroTurnsItOff) {
  // An invalid value is a problem of its key, and the default stands.
  const std::vector<std::tuple<std::string, int64_t, bool>> cases{
      {"", 300, false},
      {"statistics_interval_secs=60\n", 60, false},
      {"statistics_interval_secs=0\n", 0, false},
      {"statistics_interval_secs=86400\n", 86400, false},
      {"statistics_interval_secs=86401\n", 300, true},
      {"statistics_interval_secs=-5\n", 300, true},
      {"statistics_interval_secs=5m\n", 300, true},
      {"statistics_interval_secs=\n", 300, true},
  };
  for (const auto& [settings, want, invalid] : cases) {
    ini::File file;
    ini::OrderedSection order;
    std::istringstream in("[Settings]\n" + settings);
    ASSERT_TRUE(file.load(in, order));
    ini::Problems problems;
    EXPECT_EQ(statsInterval(file, problems).count(), want) << settings;
    ASSERT_EQ(problems.size(), invalid ? 1u : 0u) << settings;
    if (invalid) {
      EXPECT_EQ(problems[0].key, "statistics_interval_secs");
    }
  }
}

TEST(RejectedEvents, OneLinePerEventWithTheEventWhole) {
  using std::chrono::milliseconds;
  const platform::SystemTime t{milliseconds(1709802301250)};  // 2024-03-07 09:05:01.250 UTC
  struct Case {
    quorlaneapi::RejectedEvent rejected;
    std::string line;
  } cases[] = {
      {{t, "0", 12, "not json", "cannot decode event: syntax error"},
       "2024-03-07T09:05:01.250Z partition=0 offset=12 reason=\"cannot decode event: syntax "
       "error\" event=not json\n"},
      // The event as it came: quotes, control characters and odd bytes untouched.
      {{t + milliseconds(5), "3", std::nullopt, "{\"a\":\"\x01\r\xff\"", "a \"b\"\n"},
       "2024-03-07T09:05:01.255Z partition=3 reason=\"a \\\"b\\\"\\n\" "
       "event={\"a\":\"\x01\r\xff\"\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rejectedEventLine(c.rejected), c.line);

  struct Memory : platform::Writer {
    platform::Status write(std::string_view data) override {
      if (full)
        return platform::fail("no space");
      text.append(data);
      return {};
    }
    bool full = false;
    std::string text;
  };
  auto out = std::make_shared<Memory>();
  auto sink = rejectedEventsFile(out, "/logs/c1_rejected_events.log");
  EXPECT_EQ(sink(cases[0].rejected).value(), "/logs/c1_rejected_events.log");
  EXPECT_EQ(out->text, cases[0].line);
  out->full = true;
  EXPECT_EQ(sink(cases[1].rejected).error().text(), "no space");
}

TEST(IndentJson, KeepsTokensByteForByte) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1,"b":[]})", "{\n    \"a\": 1,\n    \"b\": []\n}"},
      {R"( {"n":9007199254740993,"f":1.50E+00,"s":"x\"y, {z}","o":{}} )",
       "{\n    \"n\": 9007199254740993,\n    \"f\": 1.50E+00,\n    \"s\": \"x\\\"y, {z}\",\n"
       "    \"o\": {}\n} "},  // leading blanks go, trailing ones stay
      {R"([1,{"a":[true,null]}])",
       "[\n    1,\n    {\n        \"a\": [\n            true,\n            null\n        ]\n    "
       "}\n]"},
  };
  for (const auto& [in, want] : cases) {
    auto out = indentJson(in);
    ASSERT_TRUE(out) << in;
    EXPECT_EQ(*out, want) << in;
  }
  for (const char* bad : {"", "{", "{\"a\":1} x", "not json"}) {
    auto out = indentJson(bad);
    ASSERT_FALSE(out) << bad;
    EXPECT_TRUE(out.error().isRefusal()) << bad;
  }
}

TEST(IndentJson, TakesEveryJsonText) {
  for (const auto& c : testsupport::validJsonCases()) {
    SCOPED_TRACE(c.name);
    auto out = indentJson(c.event);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(out->starts_with(
        "{\n    \"metadata.eventType\": \"LoginEvent\",\n    \"event.UserName\": " + c.printed))
        << *out;
  }
}

// One client configuration file in a scratch directory, from the bundled
// sample, with an API and a syslog server that nothing answers at.
class ClientStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the program, the termination signals are blocked in every thread a
    // client starts (some live on, process-wide), so that a signal another test
    // sends its own process reaches the thread that waits for it.
    sigset_t termination;
    sigemptyset(&termination);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
      sigaddset(&termination, sig);
    pthread_sigmask(SIG_BLOCK, &termination, &savedMask_);
    char tmpl[] = "/tmp/clientwrapper_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = testing::LogCapture::install();
  }
  void TearDown() override {
    log_->restore();
    std::filesystem::remove_all(dir_);
    pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The sample with every placeholder and each (from, to) of the test replaced.
  std::string writeConfig(const std::vector<std::pair<std::string, std::string>>& changes,
                          const std::string& sample = "vt.quorlaneclient_daemon.cfg") {
    std::string text = read(QC_SOURCE_DIR "/samples/" + sample);
    auto replace = [&](const std::string& from, const std::string& to) {
      size_t count = 0;
      for (size_t at = text.find(from); at != std::string::npos;
           at = text.find(from, at + to.size()), ++count) {
        text.replace(at, from.size(), to);
      }
      return count;
    };
    replace("@API_PORT@", "9");
    replace("@SYSLOG_PORT@", "9");
    replace("@KAFKA_PORT@", "9");
    EXPECT_GT(replace("@WORK@", dir_), 0u);
    for (const auto& [from, to] : changes)
      EXPECT_GT(replace(from, to), 0u) << from;
    const std::string path = dir_ + "/client.cfg";
    std::ofstream(path) << text;
    return path;
  }
  BasicProperties props(const std::string& outputPath) const {
    return {.clientOutputPath = outputPath, .clientOffsetPath = dir_ + "/offsets"};
  }

  std::string dir_;
  std::shared_ptr<testing::LogCapture> log_;
  sigset_t savedMask_;
};

TEST_F(ClientStart, JsonOutputKeepsWhatEarlierRunsWrote) {
  const std::string config = writeConfig({{"output_format=syslog", "output_format=json"}});
  const std::string out = dir_ + "/out.txt";
  for (const char* event : {R"({"run":1})", R"({"run":2})"}) {
    ClientWrapper client(config, dir_);
    ASSERT_TRUE(client.Start(props(out))) << log_->text();
    ASSERT_TRUE(client.printFeedToStdOut(event));
    client.Stop();
  }
  EXPECT_EQ(read(out), "{\n    \"run\": 1\n}\n{\n    \"run\": 2\n}\n");
}

// The client's own log tells that its URLs send credentials in clear text.
TEST_F(ClientStart, PlainHttpUrlsAreWarnedOfInTheClientLog) {
  const std::string config = writeConfig({{"output_format=syslog", "output_format=json"}});
  ClientWrapper client(config, dir_);
  ASSERT_TRUE(client.Start(props(dir_ + "/out.txt"))) << log_->text();
  client.Stop();
  std::vector<std::string> warnings;
  std::istringstream lines(read(dir_ + "/client.log"));
  for (std::string line; std::getline(lines, line);) {
    if (const size_t at = line.find("WARN[config]: "); at != std::string::npos)
      warnings.push_back(line.substr(at));
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "WARN[config]: [Settings] api_url: uses http://: credentials and events cross "
                "the network unencrypted",
                "WARN[config]: [Settings] request_token_url: uses http://: credentials cross the "
                "network unencrypted"}));
}

// The JSON formats write their events only to the output file: a client whose
// file cannot be opened does not start. A syslog client starts without its copy.
TEST_F(ClientStart, OutputFileThatCannotBeOpenedStopsAClientThatWritesOnlyThere) {
  const std::string out = dir_ + "/missing/out.txt";
  // A syslog client with a server still starts: its lines reach the server.
  // (UDP, so that starting needs no listener.)
  const struct {
    std::string format;
    std::string server;
    bool starts;
  } cases[] = {
      {"json", "false", false},
      {"syslog", "false", false},
      {"syslog", "true", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " server=" + c.server);
    const std::string config =
        writeConfig({{"output_format=syslog", "output_format=" + c.format},
                     {"send_to_syslog_server=true", "send_to_syslog_server=" + c.server},
                     {"protocol=tcp", "protocol=udp"}});
    ClientWrapper client(config, dir_);
    const auto started = client.Start(props(out));
    if (!c.starts) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().text(),
                "unable to open output file: open " + out + ": No such file or directory");
    } else {
      EXPECT_TRUE(started) << started.error().text();
      client.Stop();
    }
  }
}

// A JSON event that cannot be written is refused, rotated output or not.
// The output file is a JSON client's only destination: a write that fails,
// to either writer, holds the event and is retried until it goes or the
// client stops, and the stop leaves it unhandled, to be read again.
TEST_F(ClientStart, JsonPrinterRetriesAFailedWriteOfEitherOutputUntilTheStop) {
  for (const std::string rotate : {"false", "true"}) {
    SCOPED_TRACE(rotate);
    const std::string config = writeConfig({{"output_format=syslog", "output_format=json"},
                                            {"rotate_file=false", "rotate_file=" + rotate}});
    ClientWrapper client(config, dir_);
    ASSERT_TRUE(client.Start(props("/dev/full"))) << log_->text();
    auto printed =
        std::async(std::launch::async, [&] { return client.printFeedToStdOut(R"({"a":1})"); });
    ASSERT_TRUE(log_->waitFor(
        "WARN[output]: Failed to write 1 records to output file=\"/dev/full\" due to "
        "error=[write /dev/full: No space left on device] but will retry every 10s until "
        "successful or client shuts down"))
        << log_->text();
    client.Stop();
    ASSERT_EQ(printed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto result = printed.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().isStopped()) << result.error().text();
  }
}

// Every bundled sample is a complete client file: it starts as the daemon's
// only client and as one client of a directory, with its output where each
// mode puts it.
TEST_F(ClientStart, EverySampleStartsAloneAndInADirectory) {
  size_t samples = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QC_SOURCE_DIR "/samples")) {
    const std::string name = entry.path().filename();
    SCOPED_TRACE(name);
    ++samples;
#ifdef QC_TSAN_BUILD
    // librdkafka starts its threads with C11 thrd_create, which this
    // compiler's ThreadSanitizer does not intercept: its client crashes there.
    if (name.find("kafka") != std::string::npos)
      continue;
#endif
    // UDP, so that starting needs no listener.
    std::vector<std::pair<std::string, std::string>> changes;
    for (const std::string protocol : {"protocol=tcp", "protocol=relp"})
      if (read(entry.path()).find(protocol) != std::string::npos)
        changes.emplace_back(protocol, "protocol=udp");
    const std::string config = writeConfig(changes, name);
    const BasicProperties inDirectory{.clientOutputPath = dir_,
                                      .clientOutputFileName = "out.txt",
                                      .clientOffsetPath = dir_,
                                      .multiClientMode = true};
    for (const auto& [props, output] : {std::pair{props(dir_ + "/alone.txt"), dir_ + "/alone.txt"},
                                        std::pair{inDirectory, dir_ + "/client_out.txt"}}) {
      ClientWrapper client(config, dir_);
      const auto started = client.Start(props);
      ASSERT_TRUE(started) << started.error().text() << log_->text();
      client.Stop();
      EXPECT_TRUE(std::filesystem::exists(output)) << output;
      std::filesystem::remove(output);
    }
  }
  EXPECT_GE(samples, 4u);
}

// An event whose record Kafka would refuse at every attempt is refused at
// once, and kept, rather than holding its partition for ever.
TEST_F(ClientStart, AnEventTooLargeForAKafkaRecordIsRefusedNotHeld) {
#ifdef QC_TSAN_BUILD
  GTEST_SKIP() << "librdkafka's thrd_create threads are invisible to this ThreadSanitizer";
#endif
  const std::string config =
      writeConfig({{"max_in_flight=10000", "max_in_flight=10000\nmessage_max_bytes=1000"}},
                  "vt.quorlaneclient_kafka.cfg");
  ClientWrapper client(config, dir_);
  ASSERT_TRUE(client.Start(props(dir_ + "/out.txt"))) << log_->text();
  pipeline::EventBatch batch;
  batch.partition = "0";
  const auto large =
      client.printFeedToStdOut(R"({"a": ")" + std::string(900, 'x') + R"("})", batch);
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().isRefusal()) << large.error().text();
  EXPECT_NE(large.error().text().find("larger than message_max_bytes allows (872 bytes"),
            std::string::npos)
      << large.error().text();
  EXPECT_TRUE(batch.recordEnds.empty());
  EXPECT_TRUE(client.printFeedToStdOut(R"({"a": 1})", batch));
  EXPECT_EQ(batch.recordEnds.size(), 1u);
  client.Stop();
}

// The JSON sample asks the API for the simulated types and writes each event
// as JSON that reads back to the event, hostile texts and large integers
// included.
TEST_F(ClientStart, JsonSampleWritesEventsThatReadBack) {
  const std::string config = writeConfig({}, "vt.quorlaneclient_json.cfg");
  auto doc = ini::LoadFile(config);
  ASSERT_TRUE(doc);
  const auto [settings, errors] = loadClientConfig(doc->file, dir_ + "/offsets", false);
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->Format, "json");
  EXPECT_EQ(settings->EventTypeFilter,
            (std::unordered_set<std::string>{"LoginEvent", "AuditEvent", "DetectionSummaryEvent"}));

  const std::string events[] = {
      R"({"metadata":{"offset":7,"eventType":"LoginEvent","eventCreationTime":1709798701000},)"
      R"("event":{"UserName":"Zo\u00eb \"x\" a|b=c\\d\t\r\n","ProcessId":9007199254740993,)"
      R"("Success":false,"Detail":"RDP session opened key=value|pipe"}})",
      R"({"metadata":{"offset":8,"eventType":"AuditEvent","eventSubType":"login"},)"
      R"("event":{"UserName":"ACME\\dave","Severity":3},)"
      R"("AuditKeyValues":[{"Key":"scope","ValueString":"read:events write:hosts"}]})",
      R"({"metadata":{"offset":9,"eventType":"DetectionSummaryEvent"},"event":{"FilePath":)"
      R"("C:\\Users\\Public\\","CommandLine":"\"C:\\x.exe\" <a> & b","Severity":5}})",
  };
  const std::string out = dir_ + "/out.txt";
  ClientWrapper client(config, dir_);
  ASSERT_TRUE(client.Start(props(out))) << log_->text();
  for (const auto& event : events)
    ASSERT_TRUE(client.printFeedToStdOut(event));
  client.Stop();

  const std::string written = read(out);
  boost::json::stream_parser parser;
  size_t at = 0;
  for (const auto& event : events) {
    boost::system::error_code ec;
    at += parser.write_some(written.data() + at, written.size() - at, ec);
    ASSERT_FALSE(ec) << ec.message() << " at " << at;
    ASSERT_TRUE(parser.done());
    EXPECT_EQ(parser.release(), boost::json::parse(event));
    parser.reset();
  }
  EXPECT_EQ(written.find_first_not_of(" \n", at), std::string::npos);
}

}  // namespace
}  // namespace quorlaneclient
