#include <gtest/gtest.h>

#include <regex>

#include "quorlaneapi/event_json.h"
#include "quorlaneapi/logging.h"
#include "quorlaneapi/offsets.h"
#include "quorlaneapi/records.h"
#include "quorlaneapi/util.h"
#include "quorlaneapi/workers.h"
#include "support/valid_json_cases.h"
#include "test_support.h"

namespace quorlaneapi {
namespace {

using namespace std::chrono_literals;

TEST(PartitionSet, IntegersAndTextsAreOneMember) {
  PartitionSet set;
  EXPECT_FALSE(set.Contains(-1));
  EXPECT_EQ(set.String(), "{}");
  EXPECT_FALSE(set.Add(int64_t{3}));
  EXPECT_TRUE(set.Add("3"));
  EXPECT_TRUE(set.Add(uint64_t{3}));
  EXPECT_TRUE(set.Add(3u));
  EXPECT_EQ(set.Len(), 1u);
  EXPECT_TRUE(set.Contains(std::string("3")));
  EXPECT_FALSE(set.Contains(-1));
  EXPECT_EQ(set.String(), "{\"3\"}");
  EXPECT_EQ(partitionString(nullptr), "");
  EXPECT_EQ(partitionString(std::optional<int>()), "");
  EXPECT_EQ(partitionString(-1), "-1");
}

TEST(Records, TextFormsNeverShowSecrets) {
  ConnectorConfig config;
  config.Credentials = std::make_shared<BasicCredentials>("user", "hunter2");
  config.AppID = "app";
  config.AppURL = "https://user:hunter2@x/d";
  config.EventTypeFilter = {"A"};
  config.Format = "json";
  config.Partitions->Add(-1);
  config.ConnectionTimeout = 5s;
  config.ReadTimeout = 90s;
  config.Offsets = {{"0", 77}};
  EXPECT_EQ(
      config.String(),
      "{AppId:\"app\", BaseUrl:\"https://***@x/d\", EventTypeFilter:\"Set{A}\", Format: \"json\", "
      "Partitions: {\"-1\"}, ConnectionTimeout: \"5s\", ReadTimeout: \"1m30s\", "
      "KeepAliveTimeout: \"0s\", VerboseLog: false }");

  AvailableStream stream;
  stream.DataFeedURL = "https://feed:pw@x/feed/1?a=b";
  stream.Session = std::make_shared<SessionToken>(
      SessionToken{"secret-token", parseRfc3339("2024-03-07T10:00:00.25Z").value()});
  stream.RefreshActiveSessionURL = "https://refresh:pw@x/r";
  stream.RefreshActiveSessionInterval = 1800;
  EXPECT_EQ(stream.String(),
            "{\"DataFeedURL\":\"https://***@x/feed/1?a=b\", \"Token\":\"[REDACTED]\", "
            "\"Expiration\":\"2024-03-07 10:00:00.25 +0000 UTC\", "
            "\"SessionRefreshURL\":\"https://***@x/r\", \"SessionRefreshSeconds\":1800}");

  DiscoveryWork work;
  work.config = std::make_shared<ConnectorConfig>(config);
  work.retryCount = 4;
  EXPECT_EQ(work.String(), "{Config:" + config.String() + ", RetryAttempts:4}");
  work.error = platform::Error("boom");
  work.streamPartition = 2;
  EXPECT_EQ(work.String(),
            "{Config:" + config.String() + ", RetryAttempts:4, error:[boom], StreamPartition: 2}");
}

TEST(Rfc3339, ParsesAndPrintsWithItsZone) {
  const std::pair<const char*, const char*> good[] = {
      {"2024-03-07T10:00:00Z", "2024-03-07 10:00:00 +0000 UTC"},
      {"2024-03-07T10:00:00.123456789+02:00", "2024-03-07 10:00:00.123456789 +0200 +0200"},
      {"2024-02-29T23:59:59-05:30", "2024-02-29 23:59:59 -0530 -0530"},
  };
  for (const auto& [in, want] : good)
    EXPECT_EQ(parseRfc3339(in).value().String(), want) << in;
  for (const char* bad : {"", "2024-03-07", "2024-03-07 10:00:00Z", "2023-02-29T00:00:00Z",
                          "2024-13-01T00:00:00Z", "2024-03-07T10:00:00", "2024-03-07T10:00:00.Z"})
    EXPECT_FALSE(parseRfc3339(bad)) << bad;
}

TEST(Util, FormEscapingAndBase64) {
  EXPECT_EQ(queryEscape("two words"), "two+words");
  EXPECT_EQ(queryEscape("a-b_c.d~e/f&g=h%"), "a-b_c.d~e%2Ff%26g%3Dh%25");
  EXPECT_EQ(queryEscape("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(base64Encode("user:pass"), "dXNlcjpwYXNz");
  EXPECT_EQ(base64Encode("ab"), "YWI=");
  EXPECT_EQ(base64Encode("a"), "YQ==");
  EXPECT_TRUE(std::regex_match(
      newUuid(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(newUuid(), newUuid());
}

// A discovery answer of an https API may not send a stream to plain http.
TEST(Util, UrlsThatLeaveTls) {
  const struct {
    const char* api;
    const char* url;
    bool leaves;
  } cases[] = {
      {"https://api.example/discover", "https://api.example/feed/0", false},
      {"HTTPS://api.example/discover", "https://other.example/feed/0", false},
      {"https://api.example/discover", "http://api.example/feed/0", true},
      {"https://api.example/discover", "ftp://api.example/feed/0", true},
      {"http://api.example/discover", "http://api.example/feed/0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(leavesTls(c.api, c.url), c.leaves) << c.api << " " << c.url;
}

TEST(LogWrapper, CallSiteLevelsAndVerbosity) {
  testing::LogCapture quiet;
  LogWrapper log(quiet.logger, false);
  // clang-format off
  const int line = __LINE__; log.Infof("100% done");
  // clang-format on
  log.Warnf("w {}", 1);
  log.Errorf("e");
  log.Tracef("hidden {}", 2);
  const auto lines = quiet.writer->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], fmt::format("records_test.cpp:{}: INFO: 100% done", line));
  EXPECT_TRUE(lines[1].ends_with(": WARN: w 1"));
  EXPECT_TRUE(lines[2].ends_with(": ERROR: e"));

  testing::LogCapture verbose;
  LogWrapper loud(verbose.logger, true);
  loud.Tracef("shown {}", 2);
  EXPECT_TRUE(verbose.writer->text().ends_with(": TRACE: shown 2\n"));
}

TEST(CorrelationId, ReencodesSortedWithEscapesAndExactIntegers) {
  EXPECT_EQ(addCorrelationID("{\"b\":1}", false).value(), "{\"b\":1}");
  const std::regex uuid("[0-9a-f-]{36}");
  struct Case {
    std::string in, wantPrefix;
  } cases[] = {
      {R"({"b":1,"a":"x<y"})", R"({"a":"x\u003cy","b":1,)"},
      {R"({"n":18446744073709551615,"m":-9007199254740993,"f":1.5,"g":1e21,"h":1e-7,"i":3.0})",
       R"({"f":1.5,"g":1e+21,"h":1e-7,"i":3,"m":-9007199254740993,)"},
      {"{\"s\":\"\\u2028&>\\b\\u0001\xff\",\"o\":{\"z\":[],\"a\":null}}",
       R"({"metadata.correlationId":)"},
      {R"({"metadata":{"offset":1},"metadata.correlationId":"old"})",
       R"({"metadata":{"offset":1},)"},
  };
  for (const auto& c : cases) {
    auto out = addCorrelationID(c.in, true);
    ASSERT_TRUE(out) << c.in;
    EXPECT_TRUE(out->starts_with(c.wantPrefix)) << *out;
    EXPECT_TRUE(std::regex_search(*out, std::regex(R"("metadata\.correlationId":"[0-9a-f-]{36}")")))
        << *out;
    EXPECT_EQ(out->find("old"), std::string::npos);
  }
  EXPECT_EQ(addCorrelationID(cases[1].in, true)->find("18446744073709551615") != std::string::npos,
            true);
  const std::string escaped = addCorrelationID(cases[2].in, true).value();
  EXPECT_NE(escaped.find(R"("o":{"a":null,"z":[]},"s":"\u2028\u0026\u003e\b\u0001\ufffd")"),
            std::string::npos)
      << escaped;
  // Not an object; numbers out of range, which the reader gives as an
  // infinity or (0e400) NaN and JSON cannot hold.
  for (const char* refused : {"[1,2]", R"({"g":1e400})", R"({"g":[-1e999]})", R"({"g":0e400})"})
    EXPECT_FALSE(addCorrelationID(refused, true)) << refused;
  EXPECT_FALSE(addCorrelationID("not json", true));
}

TEST(EventJson, TakesEveryJsonText) {
  for (const auto& c : testsupport::validJsonCases()) {
    SCOPED_TRACE(c.name);
    auto doc = parseEventJson(c.event);
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(doc->at("event.UserName").as_string(), c.decoded);
  }
  // The offset of such an event is read, so that it is stored once taken.
  EXPECT_EQ(eventOffset(R"({"metadata.offset":5,"s":"\udfff"})", "flatjson").value(), 5u);
  // What is not JSON stays refused.
  for (const char* bad : {R"({"a":"\ud800})", R"({"a":"\ud80"})", R"({"a":\ud800})", "{"})
    EXPECT_FALSE(parseEventJson(bad)) << bad;
}

}  // namespace
}  // namespace quorlaneapi
