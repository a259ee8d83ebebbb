#include "quorlaneclient/syslog/event_formatter.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "platform/text.h"
#include "quorlaneclient/syslog/field_transform.h"
#include "syslog/settings_fixture.h"

namespace quorlaneclient {
namespace {

using namespace testing_support;
namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kLine =
    R"(LOG:1|Acme|LoginEvent|5|rt=2024-03-07 08:05:01 suser=bob\=admin msg=password a cat=auth)";
constexpr const char* kEvent = R"({"metadata.eventType":"LoginEvent",
  "metadata.eventCreationTime":1709798701000, "event.UserName":"bob=admin",
  "event.Detail":"password accepted for bob", "event.Count":3})";
constexpr const char* kEventText =
    "map[event.Count:number(3) event.Detail:password accepted for bob event.UserName:bob=admin "
    "metadata.eventCreationTime:number(1709798701000) metadata.eventType:LoginEvent]";

std::string loginSection(const Overrides& overrides = {}) {
  return section("LoginEvent",
                 {
                     {"__header.0", "'Acme'"},
                     {"__header.1", "metadata.eventType"},
                     {"__header.2", "'5'"},
                     {"rt", "metadata.eventCreationTime"},
                     {"suser", "event.UserName"},
                     {"msg", "event.Detail;max_length=10"},
                     {"cat", "\"auth\""},
                 },
                 overrides);
}

std::unique_ptr<EventFormatter> formatter(const std::string& text, bool verbose = false) {
  const auto doc = parse(text);
  auto [config, errors] = loadSyslogConfig(doc.file, doc.order, verbose);
  EXPECT_THAT(errors, IsEmpty());
  return std::make_unique<EventFormatter>(config ? config : std::make_shared<SyslogConfig>());
}

std::unique_ptr<EventFormatter> workedFormatter(const Overrides& syslog = {},
                                                const Overrides& login = {}) {
  CapturedLog quiet;
  return formatter(syslogSection(syslog) + "[EventTypeCollection]\nLoginEvent = true\n" +
                   loginSection(login));
}

// The worked event with some members replaced or added.
json::object event(std::string_view changes = "{}") {
  json::object e = json::parse(kEvent).as_object();
  const json::value parsed = json::parse(changes);
  for (const auto& [k, v] : parsed.as_object())
    e.insert_or_assign(k, v);
  return e;
}

std::string line(const EventFormatter& f, const json::object& e, FormatFlags flags = {}) {
  auto r = f.process(e, flags);
  EXPECT_TRUE(r.has_value());
  return r.value_or("<error>");
}

TEST(EventFormatter, WorkedExampleAndVariants) {
  TimeZone utc("UTC");
  struct Case {
    const char* name;
    Overrides syslog, login;
    const char* changes;
    FormatFlags flags;
    std::string want;
  };
  const std::string body = R"(rt=2024-03-07 08:05:01 suser=bob\=admin msg=password a cat=auth)";
  const Case cases[] = {
      {"worked example", {}, {}, "{}", {}, kLine},
      {"max_length 75 skips msg, keeps cat",
       {{"max_length", "75"}},
       {},
       "{}",
       {},
       R"(LOG:1|Acme|LoginEvent|5|rt=2024-03-07 08:05:01 suser=bob\=admin cat=auth)"},
      {"max_length 0 leaves the header",
       {{"max_length", "0"}},
       {},
       "{}",
       {},
       "LOG:1|Acme|LoginEvent|5|"},
      {"unordered", {{"keys_ordered", "false"}}, {}, "{}", {}, kLine},
      {"unordered keeps an empty value",
       {{"keys_ordered", "false"}},
       {},
       R"({"event.UserName":""})",
       {},
       "LOG:1|Acme|LoginEvent|5|rt=2024-03-07 08:05:01 suser= msg=password a cat=auth"},
      {"ordered skips an empty value",
       {},
       {},
       R"({"event.UserName":""})",
       {},
       "LOG:1|Acme|LoginEvent|5|rt=2024-03-07 08:05:01 msg=password a cat=auth"},
      {"ordered skips null",
       {},
       {},
       R"({"event.UserName":null})",
       {},
       "LOG:1|Acme|LoginEvent|5|rt=2024-03-07 08:05:01 msg=password a cat=auth"},
      {"blank header delimiter is trimmed off",
       {{"header_delim", ""}},
       {},
       "{}",
       {},
       "LOG:1 Acme LoginEvent 5" + body},
      {"empty prefix", {{"header_prefix", ""}}, {}, "{}", {}, "|Acme|LoginEvent|5|" + body},
      {"prefix ending in the delimiter", {{"header_prefix", "LOG:1|"}}, {}, "{}", {}, kLine},
      {"header numbering stops at the gap",
       {},
       {{"__header.1", std::nullopt}},
       "{}",
       {},
       "LOG:1|Acme|" + body},
      {"blank header value adds nothing",
       {},
       {{"__header.1", ""}},
       "{}",
       {},
       "LOG:1|Acme|5|" + body},
      {"absent header member adds an empty element",
       {},
       {{"__header.1", "metadata.missing"}},
       "{}",
       {},
       "LOG:1|Acme||5|" + body},
      {"header values take the header escapes, body values the others",
       {},
       {{"__header.1", "event.UserName"}},
       R"({"event.UserName":"a|b=c"})",
       {},
       R"(LOG:1|Acme|a\|b=c|5|rt=2024-03-07 08:05:01 suser=a|b\=c msg=password a cat=auth)"},
      {"keys are not escaped",
       {},
       {{"suser", std::nullopt}, {"us\\er", "event.UserName"}},
       "{}",
       {},
       R"(LOG:1|Acme|LoginEvent|5|rt=2024-03-07 08:05:01 msg=password a cat=auth us\er=bob\=admin)"},
      {"transform name in any case", {}, {{"msg", "event.Detail; MAX_LENGTH=10"}}, "{}", {}, kLine},
      {"transform cuts before a character it would split",
       {},
       {},
       R"({"event.Detail":"passwords\u00e9t\u00e9"})",
       {},
       R"(LOG:1|Acme|LoginEvent|5|rt=2024-03-07 08:05:01 suser=bob\=admin msg=passwords cat=auth)"},
      {"transform with blanks around = does nothing",
       {},
       {{"msg", "event.Detail;max_length = 10"}},
       "{}",
       {},
       R"(LOG:1|Acme|LoginEvent|5|rt=2024-03-07 08:05:01 suser=bob\=admin msg=password accepted for bob cat=auth)"},
      {"missing member is left out",
       {},
       {{"suser", "event.Missing"}},
       "{}",
       {},
       "LOG:1|Acme|LoginEvent|5|rt=2024-03-07 08:05:01 msg=password a cat=auth"},
      {"enclosure and tab delimiter",
       {{"val_enclosure", "'"}, {"field_delim", "\\t"}, {"header_delim", ";"}},
       {{"__header.1", std::nullopt}, {"msg", std::nullopt}, {"rt", std::nullopt}},
       "{}",
       {},
       "LOG:1;Acme;suser='bob\\=admin'\tcat='auth'"},
      {"scientific floats",
       {},
       {{"count", "event.Count"}},
       R"({"event.Count":2.5})",
       {.formatFloatsEnabled = true},
       kLine + std::string(" count=2.5E+00")},
      {"fixed floats",
       {},
       {{"count", "event.Count"}},
       R"({"event.Count":2.5})",
       {},
       kLine + std::string(" count=2.500000")},
      {"correlation id last",
       {},
       {},
       R"({"metadata.correlationId":"c-1"})",
       {.correlationIDEnabled = true},
       kLine + std::string(" correlationId=c-1")},
      {"correlation mapping replaces one of the same specification",
       {},
       {{"cid", "metadata.correlationId"}},
       R"({"metadata.correlationId":"c-1"})",
       {.correlationIDEnabled = true},
       kLine + std::string(" correlationId=c-1")},
      {"correlation member ignored without the flag",
       {},
       {},
       R"({"metadata.correlationId":"c-1"})",
       {},
       kLine},
      // One event, one record: LF and CR that the escape lists leave raw are
      // written as \n and \r, a NUL as U+FFFD (no format has an escape for
      // it), in header and body values alike; pairs that cover them still
      // decide first.
      {"line breaks in header and body values",
       {},
       {{"__header.1", "event.UserName"}},
       R"({"event.UserName":"Exploit\nCEF:0|x=y"})",
       {},
       R"(LOG:1|Acme|Exploit\nCEF:0\|x=y|5|rt=2024-03-07 08:05:01 suser=Exploit\nCEF:0|x\=y )"
       R"(msg=password a cat=auth)"},
      {"CR, LF and NUL, short and long values",
       {},
       {{"__header.1", "event.UserName"}, {"msg", "event.Detail"}},
       R"({"event.UserName":"a\r\nb\u0000c","event.Detail":"user admin\r\nsu root\u0000x"})",
       {},
       R"(LOG:1|Acme|a\r\nb)"
       "\xEF\xBF\xBD"
       R"(c|5|rt=2024-03-07 08:05:01 suser=a\r\nb)"
       "\xEF\xBF\xBD"
       R"(c )"
       R"(msg=user admin\r\nsu root)"
       "\xEF\xBF\xBD"
       R"(x cat=auth)"},
      {"escapes that cover line breaks win",
       {{"escape_header", R"("|":"\\|","\n":"<LF>")"},
        {"escape_ext", R"("\\":"\\\\","=":"\\=","\n":" ")"}},
       {{"__header.1", "event.UserName"}},
       R"({"event.UserName":"a\nb\rc"})",
       {},
       R"(LOG:1|Acme|a<LF>b\rc|5|rt=2024-03-07 08:05:01 suser=a b\rc msg=password a cat=auth)"},
      {"line breaks that the escapes write",
       {{"escape_header", R"("|":"\n")"}, {"escape_ext", R"("=":"\r")"}},
       {{"__header.0", "'Ac|me'"}},
       "{}",
       {},
       R"(LOG:1|Ac\nme|LoginEvent|5|rt=2024-03-07 08:05:01 suser=bob\radmin msg=password a )"
       R"(cat=auth)"},
      {"max_length counts the escaped form",
       {{"max_length", "73"}},
       {},
       R"({"event.Detail":"\n\n\n\n"})",
       {},
       R"(LOG:1|Acme|LoginEvent|5|rt=2024-03-07 08:05:01 suser=bob\=admin cat=auth)"},
  };
  for (const auto& c : cases) {
    const auto f = workedFormatter(c.syslog, c.login);
    CapturedLog log;
    const auto e = event(c.changes);
    EXPECT_EQ(line(*f, e, c.flags), c.want) << c.name;
    // Only a pair that did not fit is worth a log line here.
    const bool cut = c.syslog.size() == 1 && c.syslog[0].first == "max_length";
    if (cut) {
      EXPECT_THAT(log.lines(),
                  ElementsAre("WARN[syslog]: Syslog maximum length is exceeded for event: " +
                              platform::quote(genericRendering(e))))
          << c.name;
    } else {
      EXPECT_THAT(log.lines(), IsEmpty()) << c.name;
    }
  }
}

// Event text in log lines is quoted, so that an event cannot forge log lines.
TEST(EventFormatter, LogLinesShowEventTextEscaped) {
  TimeZone utc("UTC");
  struct Case {
    const char* name;
    Overrides syslog;
    const char* event;
    std::vector<std::string> log;
  };
  const std::string header = R"(INFO[syslog]: Generated header: "LOG:1|Acme|LoginEvent|5|")";
  const Case cases[] = {
      {"no event type",
       {},
       R"({"a":"x\nERROR[main]: forged"})",
       {R"(ERROR[syslog]: Unable to find eventType for event: "map[a:x\nERROR[main]: forged]")",
        R"(WARN[syslog]: Missing event configuration/section key for event )"
        R"("map[a:x\nERROR[main]: forged]")",
        R"(INFO[syslog]: Skipping event (sub)type: "")"}},
      {"event type not wanted",
       {},
       R"({"metadata.eventType":"Other\r\nINFO[main]: forged"})",
       {R"(INFO[syslog]: Skipping event (sub)type: "Other\r\nINFO[main]: forged")"}},
      {"time field that is no number",
       {},
       R"({"metadata.eventType":"LoginEvent","metadata.eventCreationTime":"x\ny"})",
       {R"(ERROR[syslog]: Unable to parse "x\ny" as time with format(yyyy-MM-dd HH:mm:ss))",
        header}},
      {"array value",
       {},
       R"({"metadata.eventType":"LoginEvent","event.UserName":["a\nb"]})",
       {R"(ERROR[syslog]: Unexpected JSON value in array format from key: event.UserName, )"
        R"(value: "[a\nb]")",
        header}},
      {"line too long",
       {{"max_length", "30"}},
       R"({"metadata.eventType":"LoginEvent","event.Detail":"a\u0000b"})",
       {header,
        R"(WARN[syslog]: Syslog maximum length is exceeded for event: "map[event.Detail:a\x00b )"
        R"(metadata.eventType:LoginEvent]")"}},
  };
  for (const auto& c : cases) {
    std::unique_ptr<EventFormatter> f;
    {
      CapturedLog quiet;
      f = formatter(
          syslogSection(c.syslog) + "[EventTypeCollection]\nLoginEvent = true\n" + loginSection(),
          true);
    }
    CapturedLog log;
    const auto e = json::parse(c.event).as_object();
    const auto [included, key] = isEventIncluded(*f, e);
    std::string out;
    if (included)
      f->processInto(e, key, {}, out);
    std::vector<std::string> lines;
    for (const auto& l : log.lines()) {
      if (!l.starts_with("WARN[syslog]: Missing field name: "))
        lines.push_back(l);
    }
    EXPECT_EQ(lines, c.log) << c.name;
  }
}

TEST(EventFormatter, SectionKeysAndIncludedEvents) {
  CapturedLog quiet;
  const auto f = formatter(syslogSection() + R"(
[EventTypeCollection]
AuditEvent = true
LoginEvent = false
[EventSubTypeCollection]
SubOnly = true
[AuditEvent]
msg = event.Detail
[SubOnly]
msg = event.Detail
)");
  struct Case {
    const char* event;
    bool included;
    std::string key;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {R"({"metadata.eventType":"AuditEvent"})", true, "AuditEvent", {}},
      {R"({"metadata.eventType":"SubOnly","metadata.eventSubType":""})", true, "SubOnly", {}},
      {R"({"metadata.eventType":"AuditEvent","metadata.eventSubType":"login"})",
       false,
       "AuditEvent_login",
       {R"(INFO[syslog]: Skipping event (sub)type: "AuditEvent_login")"}},
      {R"({"metadata.eventType":"LoginEvent"})",
       false,
       "LoginEvent",
       {R"(INFO[syslog]: Skipping event (sub)type: "LoginEvent")"}},
      {R"({"metadata.eventType":"","a":[1,"x"]})",
       false,
       "",
       {R"(ERROR[syslog]: Unable to find eventType for event: "map[a:[number(1) x] )"
        R"(metadata.eventType:]")",
        R"(WARN[syslog]: Missing event configuration/section key for event "map[a:[number(1) x] )"
        R"(metadata.eventType:]")",
        R"(INFO[syslog]: Skipping event (sub)type: "")"}},
      {"{}",
       false,
       "",
       {R"(ERROR[syslog]: Unable to find eventType for event: "map[]")",
        R"(WARN[syslog]: Missing event configuration/section key for event "map[]")",
        R"(INFO[syslog]: Skipping event (sub)type: "")"}},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    const auto [included, key] = isEventIncluded(*f, json::parse(c.event).as_object());
    EXPECT_EQ(included, c.included) << c.event;
    EXPECT_EQ(key, c.key) << c.event;
    EXPECT_EQ(log.lines(), c.log) << c.event;
  }

  CapturedLog log;
  const auto r = f->process(json::parse(R"({"x":"y"})").as_object(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().text(),
      R"(vt.quorlaneclient[sysloghandler]: unable to obtain section key for event: "map[x:y]")");
}

TEST(EventFormatter, LabelOnlySectionsAndVerboseLines) {
  TimeZone utc("UTC");
  CapturedLog log;
  const auto f = formatter(syslogSection() + R"(
[EventTypeCollection]
Labels = true
LoginEvent = true
[Labels]
vendor = "Acme"
)" + loginSection({{"suser", "event.Missing"}}),
                           true);
  const auto labels = json::parse(R"({"metadata.eventType":"Labels",
      "metadata.correlationId":"c-1"})")
                          .as_object();
  // A section without field mappings gains no correlation pair.
  EXPECT_EQ(line(*f, labels, {.correlationIDEnabled = true}), "LOG:1|vendor=Acme");
  EXPECT_EQ(line(*f, event()),
            "LOG:1|Acme|LoginEvent|5|rt=2024-03-07 08:05:01 msg=password a cat=auth");
  EXPECT_THAT(
      log.lines(),
      ElementsAre(
          R"(WARN[syslog]: No field mapping for "Labels")",
          R"(INFO[syslog]: Generated header: "LOG:1|")",
          R"(WARN[syslog]: Missing field name: event.Missing in the feed type: "LoginEvent")",
          R"(INFO[syslog]: Generated header: "LOG:1|Acme|LoginEvent|5|")"));
}

TEST(EventFormatter, TimeFields) {
  TimeZone utc("UTC");
  const auto f = workedFormatter();
  const std::string na =
      "ERROR[syslog]: Unable to parse {} as time with format(yyyy-MM-dd HH:mm:ss)";
  const std::pair<const char*, const char*> cases[] = {
      {"1709798701", "2024-03-07 08:05:01"},
      {"1709798701000", "2024-03-07 08:05:01"},
      {"1709798701999", "2024-03-07 08:05:01"},
      {"1709798701000000", "2024-03-07 08:05:01"},
      {"1709798701000000000", "2024-03-07 08:05:01"},
      {"1709798701.9", "2024-03-07 08:05:01"},
      {"1.709798701e12", "2024-03-07 08:05:01"},
      {"100000000000", "5138-11-16 09:46:40"},
      {"18446744073709551615", "2554-07-21 23:34:33"},
      {"-5", "1969-12-31 23:59:55"},
      {"\"2024-03-07\"", "n/a"},
      {"true", "n/a"},
      {"null", "n/a"},
  };
  for (const auto& [value, want] : cases) {
    CapturedLog log;
    const auto e = json::parse(std::string(R"({"metadata.eventType":"LoginEvent",)") +
                               R"("metadata.eventCreationTime":)" + value + "}")
                       .as_object();
    EXPECT_EQ(line(*f, e), fmt::format("LOG:1|Acme|LoginEvent|5|rt={} cat=auth", want)) << value;
    if (std::string_view(want) == "n/a") {
      EXPECT_THAT(log.lines(),
                  ElementsAre(fmt::format(fmt::runtime(na),
                                          platform::quote(genericRendering(json::parse(value))))))
          << value;
    }
  }
}

TEST(ValueText, Kinds) {
  struct Case {
    const char* json;
    const char* sci;
    const char* fixed;
  };
  const Case cases[] = {
      {"2.5", "2.5E+00", "2.500000"},
      {"0.1", "1E-01", "0.100000"},
      {"123.456", "1.23456E+02", "123.456000"},
      {"1e20", "1E+20", "100000000000000000000.000000"},
      {"-1.5e-7", "-1.5E-07", "-0.000000"},
      {"42", "42", "42"},
      {"3.0", "3", "3"},
      {"-0.0", "0", "0"},
      {"1709798701000", "1709798701000", "1709798701000"},
      {"9007199254740993", "9007199254740993", "9007199254740993"},
      {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
      {"true", "true", "true"},
      {"false", "false", "false"},
      {"null", "", ""},
      {"\"text\"", "text", "text"},
  };
  for (const auto& c : cases) {
    const auto v = json::parse(c.json);
    EXPECT_EQ(jsonValueToString("k", v, true), c.sci) << c.json;
    EXPECT_EQ(jsonValueToString("k", v, false), c.fixed) << c.json;
  }
}

TEST(ValueText, ArraysAndObjectsAreRenderedAndLogged) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(["a","b"])", "[a b]"},
      {R"({"b":"x","a":null})", "map[a:<nil> b:x]"},
      {R"([])", "[]"},
      {R"({"z":[1,2.5,true,{"y":null}],"a":"x"})",
       "map[a:x z:[number(1) number(2.5) bool(true) map[y:<nil>]]]"},
  };
  for (const auto& [text, want] : cases) {
    CapturedLog log;
    const auto v = json::parse(text);
    EXPECT_EQ(jsonValueToString("f", v, false), want);
    EXPECT_THAT(log.lines(),
                ElementsAre(fmt::format("ERROR[syslog]: Unexpected JSON value in {} format from "
                                        "key: f, value: {}",
                                        v.is_array() ? "array" : "object", platform::quote(want))));
  }
}

TEST(Escaping, SplitRule) {
  const EscapeList ext = {{"\\", "\\\\"}, {"=", "\\="}};
  struct Case {
    std::string text;
    EscapeList pairs;
    std::string want;
  };
  const Case cases[] = {
      {R"(a=b\c)", ext, R"(a\=b\\c)"},
      {R"(\=)", ext, R"(\\\=)"},
      // Inserted text is never escaped again by a later pair.
      {"ab", {{"a", "b"}, {"b", "c"}}, "bc"},
      {"aXa", {{"a", "aa"}}, "aaXaa"},
      {"", ext, ""},
      {"plain", {}, "plain"},
      {"plain", ext, "plain"},
      // An empty from-text goes between characters, UTF-8 sequences whole.
      {"abc", {{"", "-"}}, "a-b-c"},
      {"a\xC3\xA9z", {{"", "-"}}, "a-\xC3\xA9-z"},
      {"a\xFF", {{"", "-"}}, "a-\xFF"},
      {"ab", {{"", "-"}, {"a", "A"}}, "A-b"},
      {"x", {{"", "-"}}, "x"},
      {"a=b", {{"", "|"}, {"=", "\\="}}, "a|\\=|b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(escapeWithConfig(c.text, c.pairs), c.want) << c.text;
}

// The shipped configuration's own escape lists already keep line breaks out of
// header and body values, before the formatter's last resort: a blank in the
// header, where CEF has no escape for them, \n and \r in the body.
TEST(Escaping, SampleCoversLineBreaksInHeaderAndBody) {
  std::ifstream in(QC_SOURCE_DIR "/samples/vt.quorlaneclient_daemon.cfg");
  ASSERT_TRUE(in.is_open());
  std::stringstream text;
  text << in.rdbuf();
  std::string sample = text.str();
  const std::string port = "@SYSLOG_PORT@";
  sample.replace(sample.find(port), port.size(), "514");
  const auto doc = parse(sample);
  CapturedLog quiet;
  auto [config, errors] = loadSyslogConfig(doc.file, doc.order, false);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(escapeWithConfig("a\\b|c=d\ne\rf\r\ng", config->HeaderEscapeSeq), R"(a\\b\|c=d e f g)");
  EXPECT_EQ(escapeWithConfig("a\\b|c=d\ne\rf", config->ExtEscapeSeq), R"(a\\b|c\=d\ne\rf)");
}

TEST(Transforms, MaxLength) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"f", "abcdef", "abcdef"},
      {"f;max_length=3", "abcdef", "abc"},
      {"f; Max_Length=3", "abcdef", "abc"},
      {"f;max_length=3 ", "abcdef", "abcdef"},
      {"f;max_length=+3", "abcdef", "abc"},
      {"f;max_length=10", "abcdef", "abcdef"},
      {"f;max_length=0", "abcdef", ""},
      {"f;max_length=4;max_length=2", "abcdef", "ab"},
      {"f;max_length = 3", "abcdef", "abcdef"},
      {"f;max_length=-1", "abcdef", "abcdef"},
      {"f;max_length=3=4", "abcdef", "abcdef"},
      {"f;max_len=3", "abcdef", "abcdef"},
      {"f;upper;max_length=2", "abcdef", "ab"},
      {"f;max_length=2", "\xC3\xA9t\xC3\xA9", "\xC3\xA9"},
      // Never inside a UTF-8 character; bytes that are not UTF-8 stand alone.
      {"f;max_length=1", "\xC3\xA9", ""},
      {"f;max_length=4", "caf\xC3\xA9s\xC3\xA9", "caf"},
      {"f;max_length=7", "caf\xC3\xA9s\xC3\xA9", "caf\xC3\xA9s"},
      {"f;max_length=3", "ab\xF0\x9F\x98\x80", "ab"},
      {"f;max_length=2", "a\xFF\xFE", "a\xFF"},
  };
  for (const auto& [spec, text, want] : cases)
    EXPECT_EQ(applyTransforms(spec, text), want) << spec;
  EXPECT_EQ(applyMaxLength("max_length=4", "caf\xC3\xA9"), "caf");
  EXPECT_EQ(normalizeTimestampToSeconds(100000000000), 100000000000);
  EXPECT_EQ(normalizeTimestampToSeconds(100000000001), 100000000);
  EXPECT_EQ(normalizeTimestampToSeconds(-1709798701000), -1709798701000);
}

TEST(TimePattern, Tokens) {
  TimeZone zone("Etc/GMT-1");          // one hour east of UTC
  const int64_t morning = 1709798701;  // 2024-03-07 08:05:01 UTC
  struct Case {
    const char* format;
    int64_t when;
    const char* want;
  };
  const Case cases[] = {
      {"yyyy-MM-dd'T'HH:mm:ssZZ", morning, "2024-03-07'T'09:05:01+01:00"},
      {"dddd, MMM d yyyy", morning, "Thursday, Mar 7 2024"},
      {"MMMM M YY yy YYYY DDDD DDD ddd DD D", morning, "March 3 24 24 2024 Thursday Thu Thu 07 7"},
      {"hh H h pm ZZZZ ZZZ", morning, "09 09 09 AM +0100 +01"},
      {"h:mm pm", 1709830800, "06:00 PM"},
      {"HH h pm", 1709766000, "00 12 AM"},
      // Leftovers of longer runs stay literal, and so do single m and s.
      {"mmm sss yyyyy m s", morning, "05m 01s 2024y m s"},
      // At least four digits, however far the year is from this one.
      {"yyyy yy", -30628670400, "0999 99"},
      {"yyyy M/d", 327403377000, "12344 12/31"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TimePattern::replace(c.format).format(c.when), c.want) << c.format;
  EXPECT_EQ(TimePattern().format(morning), "2024-03-07 09:05:01");
  EXPECT_EQ(TimePattern::replace("dddd, MMM d yyyy").text(), "dddd, MMM d yyyy");
  TimeZone utc("UTC");
  EXPECT_EQ(TimePattern::replace("ZZ ZZZZ").format(morning), "Z +0000");
}

// What a pattern prints that its operator most likely did not mean.
TEST(TimePattern, ProblemsOfPatterns) {
  struct Case {
    const char* format;
    const char* want;  // empty: no problem
    bool warning;
  };
  const Case cases[] = {
      {"yyyy-MM-dd HH:mm:ss", "", false},
      {"MMM dd yyyy HH:mm:ss ZZ", "", false},
      {"h:mm pm", "", false},
      {"MMM d H:mm:ss", "12-hour hours (H, h) without an AM/PM marker", false},
      {"yyyy-MM-dd'T'HH:mm:ssZ", "a literal 'Z' marks the time as UTC", true},
      {"yyyy-MM-dd HH:mm:s", "the letter 's' is no element", false},
      {"UTC", "no date or time element", false},
  };
  for (const auto& c : cases) {
    const auto problem = TimePattern::replace(c.format).problem();
    if (*c.want == '\0') {
      EXPECT_FALSE(problem.has_value()) << c.format << ": " << problem->text;
      continue;
    }
    ASSERT_TRUE(problem.has_value()) << c.format;
    EXPECT_NE(problem->text.find(c.want), std::string::npos) << c.format << ": " << problem->text;
    EXPECT_EQ(problem->warning, c.warning) << c.format;
  }
}

TEST(AuditKeyValues, Unfolding) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"AuditKeyValues":[{"Key":"a","ValueString":"x"},{"Key":"b","ValueString":"y"}],"k":1})",
       R"({"AuditKeyValues.a":"x","AuditKeyValues.b":"y","k":1})"},
      {R"({"AuditKeyValues":[{"ValueString":"x"},{"Key":5,"ValueString":"y"},"z",null,
          {"Key":"a","ValueString":"x"},{"Key":"a","ValueString":"w"},{"Key":"n"}]})",
       R"({"AuditKeyValues.a":"w","AuditKeyValues.n":null})"},
      {R"({"AuditKeyValues.a":"old","AuditKeyValues":[{"Key":"a","ValueString":"new"}]})",
       R"({"AuditKeyValues.a":"new"})"},
      {R"({"AuditKeyValues":[]})", R"({})"},
      {R"({"AuditKeyValues":"kept"})", R"({"AuditKeyValues":"kept"})"},
      {R"({"other":1})", R"({"other":1})"},
  };
  for (const auto& [in, want] : cases) {
    json::object e = json::parse(in).as_object();
    unfoldAuditKeyValues(e);
    EXPECT_EQ(json::value(e), json::parse(want)) << in;
  }
}

// Where the stream read an event, for an id unique per event: the offset
// alone repeats across partitions.
TEST(StreamPosition, PartitionAndOffset) {
  const struct {
    const char* event;
    const char* partition;
    const char* want;
  } cases[] = {
      {R"({"metadata.offset":4711})", "2",
       R"({"metadata.partition":2,"metadata.partitionOffset":"2-4711"})"},
      {R"({"metadata.offset":18446744073709551615})", "0",
       R"({"metadata.partition":0,"metadata.partitionOffset":"0-18446744073709551615"})"},
      // A partition key that is no number stays text.
      {R"({"metadata.offset":7})", "eu-1",
       R"({"metadata.partition":"eu-1","metadata.partitionOffset":"eu-1-7"})"},
      // No whole offset: no pair.
      {R"({})", "3", R"({"metadata.partition":3})"},
      {R"({"metadata.offset":"7"})", "3", R"({"metadata.partition":3})"},
      {R"({"metadata.offset":-1})", "3", R"({"metadata.partition":3})"},
      // What the event holds already is its own.
      {R"({"metadata.offset":7,"metadata.partition":"x","metadata.partitionOffset":"y"})", "3",
       R"({})"},
      // An unknown partition gives nothing.
      {R"({"metadata.offset":7})", "", R"({})"},
  };
  for (const auto& c : cases) {
    const json::object e = json::parse(c.event).as_object();
    EXPECT_EQ(json::value(streamPosition(e, c.partition)), json::parse(c.want))
        << c.event << " " << c.partition;
  }
  // Only a client that maps one of them has them added.
  EXPECT_FALSE(workedFormatter()->mapsStreamPosition());
  EXPECT_TRUE(
      workedFormatter({}, {{"externalId", "metadata.partitionOffset"}})->mapsStreamPosition());
  EXPECT_TRUE(workedFormatter({}, {{"__header.1", "metadata.partition"}})->mapsStreamPosition());
}

}  // namespace
}  // namespace quorlaneclient
