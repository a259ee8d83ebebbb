#include "quorlaneclient/clientwrapper.h"

#include <gtest/gtest.h>

#include <string>

#include "quorlaneclient/rejected_events.h"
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

}  // namespace
}  // namespace quorlaneclient
