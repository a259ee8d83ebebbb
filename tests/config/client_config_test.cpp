/*
 * Checks loadClientConfig, readClientConfig, cleartextProblems and initOffset against INI text and
 * an offsets file kept in a temporary directory made for each test. The fixture sends the process
 * log into a LineCapture, so every case compares the returned ConnectorConfig or error list
 * together with the exact log lines it produced. Taking those lines clears the capture for the
 * next case. Table-driven cases fix the order and text of errors, defaults and their warnings,
 * partition and time-out parsing, proxy handling, plain-HTTP warnings, and which offsets files are
 * accepted.
 */
#include "quorlaneclient/config/client_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/logger.h"
#include "quorlaneapi/oauth2_credentials.h"

#include "config/config_test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace quorlaneclient {
namespace {

using testing::LineCapture;
using testing::parseIni;

using Lines = std::vector<std::string>;

// Keeps only the messages, so that error lists compare as plain strings, in order.
Lines texts(const std::vector<platform::Error>& errors) {
  Lines out;
  for (const auto& e : errors)
    out.push_back(e.text());
  return out;
}

// A process environment variable put back as it was when the test ends.
class SavedEnv {
 public:
  // An unset variable stays nullopt, which keeps it apart from one set to an empty string.
  explicit SavedEnv(const char* name) : name_(name) {
    if (const char* value = ::getenv(name))
      value_ = value;
  }
  // A variable that was unset before is removed again rather than left set to an empty string.
  ~SavedEnv() {
    if (value_)
      ::setenv(name_, value_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> value_;
};

// Every required key of each credential kind, and the optional keys whose
// absence is logged, so that cases can add or override single keys.
const std::string kOAuth2 =
    "version=3\napi_url=https://api.test/discover\nclient_id=cid\nclient_secret=csecret\n"
    "request_token_url=https://api.test/token\n";
// Its first ten characters are "version=1\n", which one case cuts off with substr(10) so that it
// can supply a version of its own.
const std::string kBasic = "version=1\napi_url=http://api.test/d\napi_username=u\napi_password=p\n";
// Sets the three optional keys whose absence would log a warning, so that a load using it logs
// only the summary and offsets lines.
const std::string kQuiet =
    "app_id=myapp\nenable_correlation_id=false\nformat_floats_as_scientific=true\n";

class ClientConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so after the call tmpl holds the name of the directory
    // it created.
    char tmpl[] = "/tmp/client_config_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    offsets_ = dir_ + "/client.offsets";
    // The previous output is restored in TearDown, so that lines logged after this test do not
    // land in this capture.
    saved_ = platform::processLog().output();
    platform::processLog().setOutput(log_);
  }
  void TearDown() override {
    platform::processLog().setOutput(saved_);
    fs::remove_all(dir_);
  }

  // Always uses the fixture's offsets path, which the summary log lines then name as the client.
  auto load(const std::string& text, bool verbose = false) {
    return loadClientConfig(parseIni(text), offsets_, verbose);
  }
  // Loads a file that must be accepted; records a failure with the errors otherwise.
  std::shared_ptr<quorlaneapi::ConnectorConfig> loadOk(const std::string& text) {
    // The streamed message is built only when the expectation fails, so errors.front() is read
    // only when errors is not empty.
    auto [config, errors] = load(text);
    EXPECT_TRUE(errors.empty()) << text << "\nfirst error: " << errors.front().text();
    EXPECT_NE(config, nullptr);
    return config;
  }
  void writeOffsets(const std::string& content) {
    // Overwrites the file; empty content leaves an empty file, which is not the same case as no
    // file at all.
    std::ofstream(offsets_, std::ios::binary) << content;
  }

  std::string dir_;
  std::string offsets_;
  std::shared_ptr<LineCapture> log_ = std::make_shared<LineCapture>();
  std::shared_ptr<platform::Writer> saved_;
};

// The OAuth2 case sets every key. "+7" gives a 7 s connection time-out and 30 gives 30 s, "0, 2"
// selects partitions 0 and 2, syslog becomes flatjson, F turns floats off, and only event types
// set to true form the filter. The basic case shows the defaults: 5 s and 8 s, json, every
// partition, correlation off, floats on. Each default of an optional key is warned of, and the
// URL's user information is masked in the log but kept in AppURL.
TEST_F(ClientConfigTest, CompleteFilesGiveTheWholeRecordAndTheirLogLines) {
  struct Case {
    std::string name;
    std::string text;
    bool verbose;
    std::string offsetsFile;
    bool oauth2;
    std::string appId;
    std::string url;
    std::string format;
    std::chrono::nanoseconds connect, read;
    std::map<std::string, uint64_t> offsets;
    bool correlation, floats;
    Lines logs;
  };
  // A copy of the offsets path, used to build the expected log lines.
  const std::string path = offsets_;
  const std::vector<Case> cases = {
      {"oauth2 with every key",
       "[Settings]\n" + kOAuth2 +
           "app_id=myapp\nread_timeout=30\nconnection_timeout=+7\npartition=0, 2\n"
           "output_format=syslog\nenable_correlation_id=true\nformat_floats_as_scientific=F\n"
           "[EventTypeCollection]\nDetectionSummaryEvent=true\nAuthActivityAuditEvent=false\n",
       true,
       R"({"0":1234})",
       true,
       "myapp",
       "https://api.test/discover",
       "flatjson",
       7s,
       30s,
       {{"0", 1234}},
       true,
       false,
       {"INFO[config]: Version 3: using OAuth2 Authentication to stream events from "
        "https://api.test/discover to Output format: flatjson for client " +
            path + " with refresher: true",
        "INFO[config]: Restarting with offsets: [0:1234] for client " + path}},
      {"basic with only the required keys, user information in the URL",
       "[Settings]\n" + kBasic + "api_url=http://u:pw@api.test/d\n",
       false,
       "",
       false,
       "quorlaneclient",
       "http://u:pw@api.test/d",
       "json",
       5s,
       8s,
       {},
       false,
       true,
       {"WARN[config]: app_id setting was not configured, using 'quorlaneclient' as app id",
        "WARN[config]: correlationIdEnabled setting was not configured, defaulting to false",
        "WARN[config]: formatFloatsAsSciNotationEnabled setting was not configured, defaulting "
        "to true",
        "INFO[config]: Version 1: using Basic Authentication to stream events from "
        "http://***@api.test/d to Output format: json for client " +
            path + " with refresher: false",
        "INFO[config]: No saved offsets found for client: " + path}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes its own offsets file; empty content gives no offsets and the "No saved
    // offsets" line.
    writeOffsets(c.offsetsFile);
    auto [config, errors] = load(c.text, c.verbose);
    // The streamed error is built only on failure, when errors is not empty.
    ASSERT_TRUE(errors.empty()) << errors.front().text();
    ASSERT_NE(config, nullptr);
    if (c.oauth2) {
      auto credentials =
          std::dynamic_pointer_cast<quorlaneapi::OAuth2Credentials>(config->Credentials);
      ASSERT_NE(credentials, nullptr);
      EXPECT_EQ(credentials->ClientID, "cid");
      EXPECT_EQ(credentials->RequestTokenURL, "https://api.test/token");
      EXPECT_EQ(config->EventTypeFilter,
                (std::unordered_set<std::string>{"DetectionSummaryEvent"}));
      EXPECT_EQ(config->Partitions->Len(), 2u);
      EXPECT_TRUE(config->Partitions->Contains(0));
      EXPECT_TRUE(config->Partitions->Contains(2));
    } else {
      auto credentials =
          std::dynamic_pointer_cast<quorlaneapi::BasicCredentials>(config->Credentials);
      ASSERT_NE(credentials, nullptr);
      EXPECT_EQ(credentials->Username, "u");
      EXPECT_EQ(credentials->Password, "p");
      EXPECT_TRUE(config->EventTypeFilter.empty());
      EXPECT_EQ(config->Partitions->Len(), 1u);
      // With no partition key the set holds only -1, the same set that "all" gives.
      EXPECT_TRUE(config->Partitions->Contains(-1));
    }
    EXPECT_EQ(config->AppID, c.appId);
    EXPECT_EQ(config->AppURL, c.url);
    EXPECT_EQ(config->Format, c.format);
    EXPECT_EQ(config->ConnectionTimeout, c.connect);
    EXPECT_EQ(config->ReadTimeout, c.read);
    // No key sets the keep-alive time-out, so it stays zero for both kinds.
    EXPECT_EQ(config->KeepAliveTimeout, 0ns);
    EXPECT_EQ(config->VerboseLog, c.verbose);
    EXPECT_EQ(config->Offsets, c.offsets);
    // The refresher follows the credential kind: on for OAuth2, off for basic, as the summary log
    // line also shows.
    EXPECT_EQ(config->UseRefresher, c.oauth2);
    EXPECT_EQ(config->CorrelationIDEnabled, c.correlation);
    EXPECT_EQ(config->FormatFloatsEnabled, c.floats);
    // take returns the captured lines and clears them, so the comparison covers this case alone
    // and its whole order.
    EXPECT_EQ(log_->take(), c.logs);
  }
}

// A Settings section that is absent, matched exactly so [settings] does not count, or empty gives
// that one error whatever other sections hold. Otherwise errors come in a fixed order: version
// required, api_url required, invalid version, then read time-out before connection time-out, one
// error per bad partition element, and the two flags. An empty value counts as missing for
// required keys. Credential keys are checked only for a valid version, and only those of its kind.
TEST_F(ClientConfigTest, ErrorsComeInKeyOrderWithTheirExactTexts) {
  struct Case {
    std::string name;
    std::string text;
    Lines errors;
  };
  const std::vector<Case> cases = {
      {"no Settings section, however many others",
       "[Logging]\nverbose_log=true\n[EventTypeCollection]\nA=true\n[settings]\nversion=1\n",
       {"missing [Settings] section in configuration file"}},
      {"an empty Settings section",
       "[Settings]\n[Other]\nversion=3\n",
       {"missing [Settings] section in configuration file"}},
      {"every kind of error at once",
       "[Settings]\napi_url=\nconnection_timeout=abc\nread_timeout=abc\n"
       "partition=1,x,,2,y\nenable_correlation_id=on\nformat_floats_as_scientific=\n",
       {"version setting is required", "api_url setting is required",
        "version=\"\" setting is invalid. Valid versions: 1, 2, or 3",
        "invalid read_timeout configuration value: abc",
        "invalid connection_timeout configuration value: abc",
        "invalid partition configuration value: 1,x,,2,y",
        "invalid partition configuration value: 1,x,,2,y",
        "invalid partition configuration value: 1,x,,2,y",
        "invalid correlationIdEnabled configuration value: on",
        "invalid formatFloatsAsSciNotationEnabled configuration value: "}},
      {"only the version missing",
       "[Settings]\napi_url=http://a\napi_username=u\napi_password=p\n" + kQuiet,
       {"version setting is required",
        "version=\"\" setting is invalid. Valid versions: 1, 2, or 3"}},
      {"a version that selects nothing, quoted with escapes",
       "[Settings]\nversion=2 \"b\"\napi_url=http://a\n" + kQuiet,
       {"version=\"2 \\\"b\\\"\" setting is invalid. Valid versions: 1, 2, or 3"}},
      {"version 3 without secret and token URL; basic keys are not examined",
       "[Settings]\nversion=3\napi_url=http://a\nclient_id=c\nclient_secret=\n" + kQuiet,
       {"client_secret setting is required", "request_token_url setting is required"}},
      {"version 3 without any credential",
       "[Settings]\nversion=3\napi_url=http://a\napi_username=u\napi_password=p\n" + kQuiet,
       {"client_id setting is required", "client_secret setting is required",
        "request_token_url setting is required"}},
      {"version 1 with empty credentials; OAuth2 keys are not examined",
       "[Settings]\nversion=1\napi_url=http://a\napi_username=\napi_password=\n" + kQuiet,
       {"api_username setting is required", "api_password setting is required"}},
      {"a version compared exactly",
       "[Settings]\nversion=01\n" + kBasic.substr(10) + kQuiet,
       {"version=\"01\" setting is invalid. Valid versions: 1, 2, or 3"}},
      {"a connection time-out that is not a whole number",
       "[Settings]\n" + kBasic + kQuiet + "connection_timeout=1.5\n",
       {"invalid connection_timeout configuration value: 1.5"}},
      {"read time-outs that are not whole numbers of seconds",
       "[Settings]\n" + kBasic + kQuiet + "read_timeout=8s\n",
       {"invalid read_timeout configuration value: 8s"}},
      {"a read time-out beyond 64 bits",
       "[Settings]\n" + kBasic + kQuiet + "read_timeout=99999999999999999999\n",
       {"invalid read_timeout configuration value: 99999999999999999999"}},
      {"a connection time-out beyond 64 bits",
       "[Settings]\n" + kBasic + kQuiet + "connection_timeout=9223372036854775808\n",
       {"invalid connection_timeout configuration value: 9223372036854775808"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid offsets file is present, so any offsets line in the log would show that a failed
    // load read it.
    writeOffsets(R"({"0":5})");
    auto [config, errors] = load(c.text);
    EXPECT_EQ(config, nullptr);
    EXPECT_EQ(texts(errors), c.errors);
    // A failed load reads no offsets and announces nothing.
    for (const auto& line : log_->take()) {
      EXPECT_EQ(line.find("offsets"), std::string::npos) << line;
      EXPECT_FALSE(line.starts_with("INFO")) << line;
    }
  }
}

// A missing key, an empty value or the exact word all selects every partition (-1). Spaces after
// commas are allowed, duplicates merge, and leading zeros read as decimal. Each bad element adds
// one error quoting the whole value: "," has two empty elements, so it gives two errors, and
// "x,1,y" also gives two. Signs, inner blanks and decimals are refused. The largest unsigned
// 64-bit value is accepted, and one more is refused.
TEST_F(ClientConfigTest, PartitionSelection) {
  struct Case {
    std::optional<std::string> value;
    std::vector<int64_t> members;  // when accepted
    size_t errors;                 // identical errors naming the whole value
  };
  const std::vector<Case> cases = {
      {std::nullopt, {-1}, 0},
      {"", {-1}, 0},
      {"all", {-1}, 0},
      {"0,2", {0, 2}, 0},
      {"1, 3,   5", {1, 3, 5}, 0},
      {"3,3, 3", {3}, 0},
      {"007", {7}, 0},
      {"18446744073709551615", {}, 0},  // checked by text below
      {"All", {}, 1},
      {"ALL", {}, 1},
      {"all,1", {}, 1},
      {"1,,2", {}, 1},
      {"1,2,", {}, 1},
      {",", {}, 2},
      {"x,1,y", {}, 2},
      {"-1", {}, 1},
      {"+1", {}, 1},
      {"1 2", {}, 1},
      {"1.0", {}, 1},
      {"18446744073709551616", {}, 1},
  };
  for (const auto& c : cases) {
    const std::string shown = c.value.value_or("<missing>");
    SCOPED_TRACE(shown);
    const std::string text =
        "[Settings]\n" + kBasic + kQuiet + (c.value ? "partition=" + *c.value + "\n" : "");
    auto [config, errors] = load(text);
    // One identical error per bad element, so the count alone says how many elements failed.
    if (c.errors > 0) {
      EXPECT_EQ(config, nullptr);
      EXPECT_EQ(texts(errors), Lines(c.errors, "invalid partition configuration value: " + shown));
      continue;
    }
    ASSERT_NE(config, nullptr) << errors.front().text();
    // The one accepted value with no members listed is the unsigned 64-bit maximum, which lies
    // beyond int64_t, so it is checked through String() instead of Contains.
    if (c.members.empty()) {
      EXPECT_EQ(config->Partitions->String(), "{\"18446744073709551615\"}");
      continue;
    }
    EXPECT_EQ(config->Partitions->Len(), c.members.size());
    for (int64_t member : c.members)
      EXPECT_TRUE(config->Partitions->Contains(member)) << member;
  }
}

// The value is compared as it stands: no case folding and no stripping of quotes. Even flatjson
// itself selects json.
TEST_F(ClientConfigTest, OnlyTheExactWordSyslogSelectsFlatJson) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"syslog", "flatjson"}, {std::nullopt, "json"}, {"", "json"},
      {"Syslog", "json"},     {"SYSLOG", "json"},     {"syslog2", "json"},
      {"json", "json"},       {"flatjson", "json"},   {"\"syslog\"", "json"},
  };
  for (const auto& [value, format] : cases) {
    SCOPED_TRACE(value.value_or("<missing>"));
    auto config =
        loadOk("[Settings]\n" + kBasic + kQuiet + (value ? "output_format=" + *value + "\n" : ""));
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->Format, format);
  }
}

// Time-outs are whole seconds; an empty value takes the default (8 s read, 5 s connect). Zero,
// negative values and a leading + are accepted, and the int64 extremes saturate to the ends of the
// nanoseconds range.
TEST_F(ClientConfigTest, TimeOutsAcceptAnyWholeNumber) {
  using std::chrono::nanoseconds;
  constexpr auto kMax = nanoseconds::max();
  constexpr auto kMin = nanoseconds::min();
  struct Case {
    std::string keys;
    nanoseconds read, connect;
    Lines logs;
  };
  const std::vector<Case> cases = {
      {"", 8s, 5s, {}},
      {"read_timeout=\nconnection_timeout=\n", 8s, 5s, {}},
      {"read_timeout=0\nconnection_timeout=0\n", 0s, 0s, {}},
      {"read_timeout=-5\nconnection_timeout=-1\n", -5s, -1s, {}},
      {"read_timeout=+90\nconnection_timeout=3600\n", 90s, 3600s, {}},
      // Whole numbers beyond what nanoseconds hold stay at the far end of the range.
      {"read_timeout=9223372036854775807\nconnection_timeout=-9223372036854775808\n",
       kMax,
       kMin,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    auto config = loadOk("[Settings]\n" + kBasic + kQuiet + c.keys);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->ReadTimeout, c.read);
    EXPECT_EQ(config->ConnectionTimeout, c.connect);
    // The last two lines are the same in every case and are dropped, so only the extra lines
    // remain to compare.
    Lines logs = log_->take();
    logs.resize(logs.size() - 2);  // the closing summary and offsets lines
    EXPECT_EQ(logs, c.logs);
  }
}

// Booleans accept forms such as T, 0, False and TRUE. An empty app_id counts as unset and is
// warned of. A flag that does not parse adds an error and logs which default it would have used. A
// failed load logs only those warnings, with no summary or offsets lines.
TEST_F(ClientConfigTest, FlagsAppIdAndTheirWarnings) {
  struct Case {
    std::string keys;
    std::string appId;
    bool correlation, floats;
    Lines errors;
    Lines warnings;
  };
  const std::string noAppId =
      "WARN[config]: app_id setting was not configured, using 'quorlaneclient' as app id";
  const std::string noCorrelation =
      "WARN[config]: correlationIdEnabled setting was not configured, defaulting to false";
  const std::string noFloats =
      "WARN[config]: formatFloatsAsSciNotationEnabled setting was not configured, defaulting to "
      "true";
  const std::vector<Case> cases = {
      {"app_id=a b\nenable_correlation_id=T\nformat_floats_as_scientific=0\n",
       "a b",
       true,
       false,
       {},
       {}},
      {"app_id=\nenable_correlation_id=False\nformat_floats_as_scientific=TRUE\n",
       "quorlaneclient",
       false,
       true,
       {},
       {noAppId}},
      {"", "quorlaneclient", false, true, {}, {noAppId, noCorrelation, noFloats}},
      // An empty flag is present, and not a boolean.
      {"app_id=x\nenable_correlation_id=\nformat_floats_as_scientific=yes\n",
       "x",
       false,
       true,
       {"invalid correlationIdEnabled configuration value: ",
        "invalid formatFloatsAsSciNotationEnabled configuration value: yes"},
       {"WARN[config]: Failure parsing correlationIdEnabled, using false",
        "WARN[config]: Failure parsing formatFloatsAsSciNotationEnabled, using true"}},
      {"app_id=x\nenable_correlation_id=on\nformat_floats_as_scientific=true\n",
       "x",
       false,
       true,
       {"invalid correlationIdEnabled configuration value: on"},
       {"WARN[config]: Failure parsing correlationIdEnabled, using false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    // Uses kBasic without kQuiet, so each case decides on its own which optional keys are present.
    auto [config, errors] = load("[Settings]\n" + kBasic + c.keys);
    Lines logs = log_->take();
    EXPECT_EQ(texts(errors), c.errors);
    if (c.errors.empty()) {
      ASSERT_NE(config, nullptr);
      EXPECT_EQ(config->AppID, c.appId);
      EXPECT_EQ(config->CorrelationIDEnabled, c.correlation);
      EXPECT_EQ(config->FormatFloatsEnabled, c.floats);
      // Only a successful load ends with the summary and offsets lines, so only then are they cut
      // off.
      logs.resize(logs.size() - 2);  // the closing summary and offsets lines
    }
    EXPECT_EQ(logs, c.warnings);
  }
}

// A type enters the filter only when its value parses as true (true, 1, T). Values such as yes,
// false, an empty value or on just leave it out, with no error or warning.
TEST_F(ClientConfigTest, OnlyTrueBooleansOfTheEventTypeSectionFilter) {
  auto config = loadOk("[Settings]\n" + kBasic + kQuiet +
                       "[EventTypeCollection]\nA=true\nB=yes\nC=false\nD=1\nE=T\nF=\nG=on\n");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->EventTypeFilter, (std::unordered_set<std::string>{"A", "D", "E"}));
  for (const auto& line : log_->take())
    EXPECT_FALSE(line.starts_with("WARN") || line.starts_with("ERROR")) << line;
}

// The proxy is the client's own, for its token requests as for the rest; the
// process environment is left as it is.
TEST_F(ClientConfigTest, ProxySettingIsTheClientsOwn) {
  // Both variables are restored when the test ends, because each case overwrites them.
  SavedEnv http("HTTP_PROXY"), https("HTTPS_PROXY");
  struct Case {
    std::string keys;
    std::optional<std::string> expected;  // nullopt: none, the environment's apply
  };
  const std::vector<Case> cases = {
      {"http_proxy=http://proxy:3128\n", "http://proxy:3128"},
      {"http_proxy=\n", ""},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    ::setenv("HTTP_PROXY", "before", 1);
    ::setenv("HTTPS_PROXY", "before", 1);
    auto config = loadOk("[Settings]\n" + kOAuth2 + kQuiet + c.keys);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->Proxy, c.expected);
    // The cast to a reference throws if the credentials are not OAuth2, which fails the test.
    const auto& oauth2 = dynamic_cast<const quorlaneapi::OAuth2Credentials&>(*config->Credentials);
    // The token credentials carry the same proxy. An empty http_proxy gives an empty string, which
    // is not the same as nullopt.
    EXPECT_EQ(oauth2.Proxy, c.expected);
    EXPECT_STREQ(::getenv("HTTP_PROXY"), "before");
    EXPECT_STREQ(::getenv("HTTPS_PROXY"), "before");
  }
}

TEST_F(ClientConfigTest, PlainHttpUrlsAreWarnedOfOncePerUrl) {
  const ini::Problem api{"Settings", "api_url",
                         "uses http://: credentials and events cross the network unencrypted",
                         true};
  const ini::Problem token{"Settings", "request_token_url",
                           "uses http://: credentials cross the network unencrypted", true};
  struct Case {
    std::string keys;
    std::vector<ini::Problem> warnings;
  };
  const std::vector<Case> cases = {
      {kOAuth2, {}},
      {kOAuth2 + "api_url=http://api.test/discover\n", {api}},
      {kOAuth2 + "request_token_url=HTTP://127.0.0.1/token\n", {token}},
      {kOAuth2 + "api_url=http://a/d\nrequest_token_url=http://a/t\n", {api, token}},
      {kBasic, {api}},
      {kBasic + "api_url=https://api.test/d\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    ini::Problems problems;
    const auto settings =
        readClientConfig(parseIni("[Settings]\n" + c.keys + kQuiet), false, problems);
    // The file itself must raise no problems, so that only cleartextProblems' warnings are
    // compared.
    ASSERT_TRUE(problems.empty());
    std::vector<std::string> got, want;
    for (const auto& p : cleartextProblems(settings))
      got.push_back(p.errorText() + (p.warning ? " (warning)" : ""));
    for (const auto& p : c.warnings)
      want.push_back(p.errorText() + " (warning)");
    EXPECT_EQ(got, want);
  }
}

// Offsets are accepted only from one whole JSON object whose every value is an unsigned 64-bit
// integer. A single bad value (negative, fractional, exponent, string, null, too large) discards
// the whole file, as does trailing text or a missing file. Whitespace is allowed. Every call logs
// exactly one line.
TEST_F(ClientConfigTest, InitOffsetReadsOnlyAWholeObjectOfUnsignedOffsets) {
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    std::map<std::string, uint64_t> offsets;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"", {}},
      {"{}", {}},
      {R"({"0":1234,"1":987})", {{"0", 1234}, {"1", 987}}},
      {"{\"10\": 9,\n \"2\": 7}\n", {{"10", 9}, {"2", 7}}},
      {R"({"0":18446744073709551615})", {{"0", 18446744073709551615ull}}},
      {R"({"0":0})", {{"0", 0}}},
      {R"({"0":18446744073709551616})", {}},
      {R"({"0":-1})", {}},
      {R"({"0":1,"1":-1})", {}},
      {R"({"0":1.5})", {}},
      {R"({"0":1e3})", {}},
      {R"({"0":"5"})", {}},
      {R"({"0":null})", {}},
      {R"({"0":1)", {}},
      {R"([1,2])", {}},
      {"42", {}},
      {"not json", {}},
      {R"({"0":1} trailing)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<no file>"));
    // Removed first so that the nullopt case really has no file.
    fs::remove(offsets_);
    if (c.content)
      writeOffsets(*c.content);
    EXPECT_EQ(initOffset(offsets_), c.offsets);
    const Lines logs = log_->take();
    ASSERT_EQ(logs.size(), 1u);
    if (c.offsets.empty())
      EXPECT_EQ(logs[0], "INFO[config]: No saved offsets found for client: " + offsets_);
    else
      EXPECT_TRUE(logs[0].starts_with("INFO[config]: Restarting with offsets: [")) << logs[0];
  }

  // A path that cannot be read as a file gives no offsets either.
  EXPECT_TRUE(initOffset(dir_).empty());
  // The directory path is named in the line like a missing file.
  EXPECT_EQ(log_->take(), Lines{"INFO[config]: No saved offsets found for client: " + dir_});

  // After all the failures a valid file is read again, which shows that nothing is carried over
  // from one call to the next; the log lists offsets as key:value in brackets.
  writeOffsets(R"({"3":77})");
  EXPECT_EQ(initOffset(offsets_), (std::map<std::string, uint64_t>{{"3", 77}}));
  EXPECT_EQ(log_->take(),
            Lines{"INFO[config]: Restarting with offsets: [3:77] for client " + offsets_});
}

}  // namespace
}  // namespace quorlaneclient
