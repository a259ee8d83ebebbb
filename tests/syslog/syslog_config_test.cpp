/*
 * Checks how syslog settings are read from a parsed settings text. loadSyslogConfig gives either a
 * record or its error texts. readSyslogConfig gives a record together with located problems:
 * section, key, and whether each is only a warning. parseSyslogEscapes and selectiveUnquote are
 * checked on their own. Most texts come from syslogSection. Its overrides replace a key of a valid
 * baseline Syslog section, or remove the key when given nullopt. Some texts then add collection
 * and mapping sections. CapturedLog collects the WARN and ERROR lines so the tests can compare
 * them exactly.
 */
#include "quorlaneclient/syslog/syslog_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "syslog/settings_fixture.h"

namespace quorlaneclient {
namespace {

using namespace testing_support;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Keeps only the text of each error, in the same order, so expectations can be written as plain
// strings.
std::vector<std::string> errorTexts(const std::vector<platform::Error>& errors) {
  std::vector<std::string> texts;
  for (const auto& e : errors)
    texts.push_back(e.text());
  return texts;
}

// The two results of one load. load checks that exactly one of them carries something: a record,
// or at least one error text.
struct Loaded {
  std::shared_ptr<SyslogConfig> config;
  std::vector<std::string> errors;
};

// Parses the text and loads it. The EXPECT_NE checks that a record comes back exactly when the
// error list is empty, so every test that goes through load also checks that rule. verbose is
// handed to the loader unchanged.
Loaded load(const std::string& text, bool verbose = false) {
  const auto doc = parse(text);
  auto [config, errors] = loadSyslogConfig(doc.file, doc.order, verbose);
  EXPECT_NE(config == nullptr, errors.empty()) << "exactly one result";
  return {config, errorTexts(errors)};
}

// LoginEvent is switched on and Off is switched off. In the LoginEvent section, __header.N keys
// become header fields with their value kept as written, including single quotes. A double-quoted
// value becomes a label without its quotes. Any other value is a field specification, stored by
// spec with the output key as its value, with ";max_length=10" kept as part of the spec.
constexpr const char* kMappings = R"(
[EventTypeCollection]
LoginEvent = true
Off = false

[LoginEvent]
__header.0 = 'Acme'
__header.1 = metadata.eventType
rt = metadata.eventCreationTime
msg = event.Detail;max_length=10
cat = "auth"
)";

// With the baseline section plus kMappings, every field gets its value and nothing is logged. The
// String() comparison pins the exact summary text, spacing included, so any change to its format
// shows up here.
TEST(LoadSyslogConfig, ReadsEverySetting) {
  CapturedLog log;
  const auto [config, errors] = load(syslogSection() + kMappings);
  ASSERT_THAT(errors, IsEmpty());
  EXPECT_FALSE(config->SendToServer);
  EXPECT_EQ(config->Port, 514);
  EXPECT_EQ(config->Protocol, "udp");
  EXPECT_EQ(config->HeaderPrefix, "LOG:1");
  EXPECT_EQ(config->HeaderDelim, "|");
  EXPECT_EQ(config->FieldDelim, " ");
  EXPECT_EQ(config->ValueEnclosure, "");
  EXPECT_EQ(config->MaxLength, 1024);
  EXPECT_THAT(config->TimeFields, UnorderedElementsAre("rt"));
  EXPECT_EQ(config->TimeFormat.text(), "yyyy-MM-dd HH:mm:ss");
  EXPECT_TRUE(config->KeyOrder);
  EXPECT_EQ(config->RetryInterval, 10s);
  EXPECT_THAT(config->HeaderEscapeSeq, ElementsAre(Pair("|", "\\|")));
  EXPECT_THAT(config->ExtEscapeSeq, ElementsAre(Pair("\\", "\\\\"), Pair("=", "\\=")));
  // Off = false leaves no entry: only the types switched on make up the collection.
  EXPECT_THAT(config->EventTypeCollection, UnorderedElementsAre("LoginEvent"));
  EXPECT_THAT(config->EventSubTypeCollection, IsEmpty());
  EXPECT_THAT(
      config->HeaderFieldsBySection.at("LoginEvent"),
      UnorderedElementsAre(Pair("__header.0", "'Acme'"), Pair("__header.1", "metadata.eventType")));
  EXPECT_THAT(config->LabelsBySection.at("LoginEvent"), UnorderedElementsAre(Pair("cat", "auth")));
  EXPECT_THAT(config->FieldMapBySection.at("LoginEvent"),
              UnorderedElementsAre(Pair("metadata.eventCreationTime", "rt"),
                                   Pair("event.Detail;max_length=10", "msg")));
  // The whole ordered view, not only the mapping sections.
  EXPECT_THAT(config->OrderedKeys.at("LoginEvent"),
              ElementsAre("__header.0", "__header.1", "rt", "msg", "cat"));
  // OrderedKeys covers every section of the file, Syslog included, not only the mapping sections.
  EXPECT_TRUE(config->OrderedKeys.contains("Syslog"));
  EXPECT_THAT(log.lines(), IsEmpty());

  EXPECT_EQ(config->String(),
            "{Host: , Port: 514,Protocol: udp, Header: LOG:1, KeyValDelim: =, FieldDelim:  , "
            "MaxLength: 1024, TimeFields: Set{rt}, TimeFormat: yyyy-MM-dd HH:mm:ss, "
            "EventTypeField: metadata.eventType, EventSubTypeField: metadata.eventSubType, "
            "EventSubTypeCollection: Set{}, LabelsBySection: {LoginEvent:{cat:auth, } }, "
            "FieldMapBySection: {LoginEvent:{event.Detail;max_length=10:msg, "
            "metadata.eventCreationTime:rt, } }, SendToServer: false}");
}

// Error texts must come in the order of the keys they belong to. With no Syslog section at all,
// each required key gives its own message in the order of missingAll. The list ends with the
// header escape, ext escape and retry interval errors.
TEST(LoadSyslogConfig, ErrorListsInKeyOrder) {
  const std::string missingAll[] = {
      "missing send_to_syslog_server configuration",
      "unsupported protocol for Syslog. Supported protocols are udp, tcp or relp",
      "missing header_prefix configuration for Syslog",
      "missing header_delim configuration for Syslog",
      "missing key_val_delim configuration for Syslog",
      "missing field_delim configuration for Syslog",
      "missing val_enclosure configuration for Syslog",
      "missing time_fields configuration for Syslog",
      "missing event_type_field configuration for Syslog",
      "missing event_subtype_field configuration for Syslog",
      "missing max_length configuration for Syslog",
      "missing/invalid syslog header escape configuration",
      "missing/invalid syslog ext escape configuration",
      "missing/invalid syslog retry interval configuration",
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  // Each case changes one or a few keys of the baseline. protocol is reported as missing only when
  // send_to_syslog_server is true; otherwise its absence gives the unsupported-protocol text.
  // Number errors carry strconv-style parse texts. A collection entry with no mapping section is
  // its own error, placed before the escape error.
  const Case cases[] = {
      {"no section", "[Other]\na = b\n", {std::begin(missingAll), std::end(missingAll)}},
      {"empty send flag",
       syslogSection({{"send_to_syslog_server", ""}}),
       {"invalid send_to_syslog_server configuration value:  "}},
      {"sending without host, protocol, port",
       syslogSection({{"send_to_syslog_server", "true"}, {"protocol", std::nullopt}}),
       {"missing host configuration for Syslog", "missing protocol configuration for Syslog",
        "missing port configuration for Syslog"}},
      {"no protocol while not sending",
       syslogSection({{"protocol", std::nullopt}}),
       {"unsupported protocol for Syslog. Supported protocols are udp, tcp or relp"}},
      {"bad header flag, bad protocol, bad numbers",
       syslogSection({{"enable_syslog_header", "maybe"},
                      {"protocol", "tls"},
                      {"port", "5l4"},
                      {"max_length", "1k"}}),
       {"invalid syslog_header configuration value:  maybe",
        "unsupported protocol for Syslog. Supported protocols are udp, tcp or relp",
        "strconv.ParseInt: parsing \"5l4\": invalid syntax",
        "strconv.ParseInt: parsing \"1k\": invalid syntax"}},
      {"header without tag",
       syslogSection({{"enable_syslog_header", "true"}}),
       {"missing tag configuration for Syslog"}},
      {"collection entry not a boolean, before the escapes",
       syslogSection({{"escape_ext", std::nullopt}}) +
           "[EventTypeCollection]\nA = true\nB = maybe\n",
       {"strconv.ParseBool: parsing \"maybe\": invalid syntax",
        "[EventTypeCollection] A: switched on, but there is no mapping section [A]: its events "
        "give lines without fields",
        "missing/invalid syslog ext escape configuration"}},
      {"retry interval listed with the other errors",
       syslogSection({{"retry_interval_secs", std::nullopt}, {"header_prefix", std::nullopt}}),
       {"missing header_prefix configuration for Syslog",
        "missing/invalid syslog retry interval configuration"}},
      {"retry interval absent",
       syslogSection({{"retry_interval_secs", std::nullopt}}),
       {"missing/invalid syslog retry interval configuration"}},
      {"retry interval not a number",
       syslogSection({{"retry_interval_secs", "ten"}}),
       {"missing/invalid syslog retry interval configuration"}},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    EXPECT_THAT(load(c.text).errors, ElementsAreArray(c.want)) << c.name;
  }
}

// readSyslogConfig always returns a record, even when it has problems. Each problem names its
// section and key and says whether it is only a warning. On the same text, loadSyslogConfig must
// refuse exactly when some problem is not a warning, and give one error text per such problem.
TEST(LoadSyslogConfig, ProblemsNameTheKeyOfEachErrorAndWarning) {
  using Where = std::tuple<std::string, std::string, bool>;  // section, key, warning
  struct Case {
    const char* name;
    std::string text;
    std::vector<Where> want;  // each problem, in order
  };
  // In the collection case, B's bad boolean is reported before A's missing mapping section,
  // although A comes first in the file. A framing key under RELP is only a warning. In the last
  // case, a type switched on only for its subtypes is a warning, and the one escape_ext value
  // gives two problems.
  const Case cases[] = {
      {"bad values",
       syslogSection({{"enable_syslog_header", "maybe"},
                      {"protocol", "tls"},
                      {"port", "5l4"},
                      {"max_length", "1k"}}),
       {{"Syslog", "enable_syslog_header", false},
        {"Syslog", "protocol", false},
        {"Syslog", "port", false},
        {"Syslog", "max_length", false}}},
      {"collection entry, type without a section, missing escapes",
       syslogSection({{"escape_ext", std::nullopt}}) +
           "[EventTypeCollection]\nA = true\nB = maybe\n",
       {{"EventTypeCollection", "B", false},
        {"EventTypeCollection", "A", false},
        {"Syslog", "escape_ext", false}}},
      {"framing has nothing to frame over RELP",
       syslogSection({{"protocol", "relp"}, {"framing", "octet-counting"}}),
       {{"Syslog", "framing", true}}},
      {"the retry interval is listed beside the other errors",
       syslogSection({{"retry_interval_secs", "0"}, {"header_prefix", std::nullopt}}),
       {{"Syslog", "header_prefix", false}, {"Syslog", "retry_interval_secs", false}}},
      // A stray pattern letter and a malformed escape print wrong lines; a
      // type switched on for its subtypes misses only events without one.
      {"values the readers once let pass",
       syslogSection({{"time_format", "HH:mm:s"},
                      {"keys_ordered", "maybe"},
                      {"escape_ext", R"("\q":"x",oops)"}}) +
           "[EventTypeCollection]\nAudit = true\n[EventSubTypeCollection]\nAudit_login = "
           "true\n[Audit_login]\nmsg = event.Detail\n",
       {{"Syslog", "time_format", false},
        {"Syslog", "keys_ordered", false},
        {"EventTypeCollection", "Audit", true},
        {"Syslog", "escape_ext", false},
        {"Syslog", "escape_ext", false}}},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    // The text is parsed here directly, because readSyslogConfig needs the problems list that load
    // does not expose.
    const auto doc = parse(c.text);
    ini::Problems problems;
    const auto config = readSyslogConfig(doc.file, doc.order, false, problems);
    EXPECT_NE(config, nullptr) << c.name << ": the record comes with the problems";
    std::vector<Where> where;
    for (const auto& p : problems)
      where.emplace_back(p.section, p.key, p.warning);
    EXPECT_THAT(where, ElementsAreArray(c.want)) << c.name;
    // A start refuses the file with the texts of its errors, and only then.
    const auto [plain, errors] = loadSyslogConfig(doc.file, doc.order, false);
    EXPECT_EQ(plain == nullptr, !errors.empty()) << c.name;
    EXPECT_EQ(errors.size(),
              static_cast<size_t>(std::count_if(problems.begin(), problems.end(),
                                                [](const ini::Problem& p) { return !p.warning; })))
        << c.name;
  }
}

// Values that are accepted but reshaped on the way. protocol keeps its case. relp_window defaults
// to 512. An empty port means 514, and a leading + is accepted. Three blanks in header_delim come
// back as one. A written \t becomes a tab. time_fields splits on the comma and drops the blank. An
// empty time_fields is a set holding one empty name. An empty time_format gives the default. tag
// is kept only when the header is on.
TEST(LoadSyslogConfig, ValueRules) {
  CapturedLog log;
  // Loads the overrides plus an optional extra text and expects no errors. On failure it returns
  // an empty default record, so the member read chained on the result stays valid after a failed
  // expectation.
  auto ok = [](const Overrides& o, const std::string& extra = "") {
    auto loaded = load(syslogSection(o) + extra);
    EXPECT_THAT(loaded.errors, IsEmpty());
    return loaded.config ? loaded.config : std::make_shared<SyslogConfig>();
  };
  EXPECT_EQ(ok({{"protocol", "UDP"}})->Protocol, "UDP");
  EXPECT_EQ(ok({{"protocol", "Relp"}})->Protocol, "Relp");
  EXPECT_EQ(ok({{"protocol", "relp"}})->RelpWindow, 512);
  EXPECT_EQ(ok({{"protocol", "relp"}, {"relp_window", "64"}})->RelpWindow, 64);
  EXPECT_EQ(ok({{"port", ""}})->Port, 514);
  EXPECT_EQ(ok({{"port", "+1514"}})->Port, 1514);
  EXPECT_EQ(ok({{"header_delim", "   "}})->HeaderDelim, " ");
  EXPECT_EQ(ok({{"field_delim", "\\t"}})->FieldDelim, "\t");
  EXPECT_THAT(ok({{"time_fields", "rt, end"}})->TimeFields, UnorderedElementsAre("rt", "end"));
  EXPECT_THAT(ok({{"time_fields", ""}})->TimeFields, UnorderedElementsAre(""));
  EXPECT_EQ(ok({{"time_format", ""}})->TimeFormat.text(), "yyyy-MM-dd HH:mm:ss");
  EXPECT_EQ(ok({{"tag", "qc"}})->Tag, "");
  EXPECT_EQ(ok({{"tag", "qc"}, {"enable_syslog_header", "True"}})->Tag, "qc");
  EXPECT_TRUE(ok({}, "[EventTypeCollection]\nListed = true\n[Listed]\nmsg = event.Detail\n")
                  ->EventTypeCollection.contains("Listed"));
}

// A value of use_tls that is not a boolean stops the start instead of sending
// in plain text; empty or absent is the default, plain text.
TEST(LoadSyslogConfig, UseTlsMustBeABoolean) {
  // Each use_tls value with the UseTLS it must give, or nullopt where it must be refused: "1" and
  // "True" are taken, "yes" and "on" are refused.
  const std::pair<std::optional<std::string>, std::optional<bool>> cases[] = {
      {"true", true},          {"1", true},           {"True", true},
      {"false", false},        {"0", false},          {"", false},
      {std::nullopt, false},   {"yes", std::nullopt}, {"on", std::nullopt},
      {"maybe", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    CapturedLog log;
    const auto loaded = load(syslogSection({{"use_tls", value}}));
    if (want) {
      EXPECT_THAT(loaded.errors, IsEmpty()) << value.value_or("(absent)");
      ASSERT_NE(loaded.config, nullptr);
      EXPECT_EQ(loaded.config->UseTLS, *want) << value.value_or("(absent)");
    } else {
      // The message puts two blanks before the raw value, the same form as the other invalid-value
      // messages.
      EXPECT_THAT(loaded.errors, ElementsAre("invalid use_tls configuration value:  " + *value));
    }
  }
}

// A certificate or key named while TLS is off is not used: said once.
TEST(LoadSyslogConfig, CertificateWithoutTlsIsWarned) {
  const std::string warning =
      "WARN[config]: cert_path or key_path is set but use_tls is not true: syslog is sent "
      "without TLS";
  // The warning is expected exactly once when cert_path or key_path has a value and use_tls is
  // false or absent. Empty paths, or a ca_path alone, give no warning.
  const struct {
    Overrides keys;
    bool warned;
  } cases[] = {
      {{{"use_tls", "false"}, {"cert_path", "/etc/c.pem"}}, true},
      {{{"use_tls", "false"}, {"key_path", "/etc/k.pem"}}, true},
      {{{"use_tls", std::nullopt}, {"cert_path", "/etc/c.pem"}, {"key_path", "/etc/k.pem"}}, true},
      {{{"use_tls", "true"}, {"cert_path", "/etc/c.pem"}, {"key_path", "/etc/k.pem"}}, false},
      {{{"use_tls", "false"}, {"cert_path", ""}, {"key_path", ""}, {"ca_path", "/etc/ca.pem"}},
       false},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    ASSERT_THAT(load(syslogSection(c.keys)).errors, IsEmpty());
    const auto lines = log.lines();
    // The warning lines are counted rather than the whole log compared, so other lines may appear
    // around them.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), c.warned ? 1 : 0)
        << ::testing::PrintToString(lines);
  }
}

// An interval of no time would retry in a busy loop: refused like a value that
// is not a number. One too long for the clock is held at the longest wait.
TEST(LoadSyslogConfig, RetryIntervalMustBePositive) {
  // Seconds are turned into nanoseconds. 9223372036 s is 9223372036000000000 ns, which still fits
  // below the signed 64-bit limit of 9223372036854775807. One second more does not fit, so it is
  // held at nanoseconds::max(). Zero, "-0" and every negative value are refused with the
  // retry-interval error.
  const std::pair<const char*, std::optional<std::chrono::nanoseconds>> cases[] = {
      {"1", 1s},
      {"10", 10s},
      {"9223372036", 9223372036s},
      {"9223372037", std::chrono::nanoseconds::max()},
      {"9223372036854775807", std::chrono::nanoseconds::max()},
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {"-5", std::nullopt},
      {"-9223372036854775808", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    CapturedLog log;
    const auto loaded = load(syslogSection({{"retry_interval_secs", value}}));
    if (want) {
      ASSERT_TRUE(loaded.config) << value;
      EXPECT_EQ(loaded.config->RetryInterval, *want) << value;
    } else {
      EXPECT_FALSE(loaded.config) << value;
      EXPECT_THAT(loaded.errors, ElementsAre("missing/invalid syslog retry interval configuration"))
          << value;
    }
  }
}

// Absent or empty is false with a WARN line; a value that is no boolean is an
// error of its key rather than a silent false.
TEST(LoadSyslogConfig, KeysOrdered) {
  const std::string notFound =
      "WARN[config]: The keys_ordered configuration property was not found using default value "
      "false";
  // Both an absent key and an empty value give false and exactly one WARN line.
  for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    CapturedLog log;
    const auto loaded = load(syslogSection({{"keys_ordered", value}}));
    ASSERT_TRUE(loaded.config);
    EXPECT_FALSE(loaded.config->KeyOrder);
    EXPECT_THAT(log.lines(), ElementsAre(notFound));
  }
  CapturedLog log;
  // A non-boolean value is checked through readSyslogConfig, where it becomes a single problem
  // whose error text names the section, the key and the value.
  const auto doc = parse(syslogSection({{"keys_ordered", "yes"}}));
  ini::Problems problems;
  (void)readSyslogConfig(doc.file, doc.order, false, problems);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].errorText(), "[Syslog] keys_ordered: invalid value \"yes\": not a boolean");
}

// Shows how mapping values are sorted. The __header key goes to the header fields. "Acme" in
// double quotes and '' become labels, the quotes stripped. A bare "" value, an empty value and a
// lone quote stay field specifications exactly as written.
TEST(LoadSyslogConfig, SortsMappingEntries) {
  const auto [config, errors] = load(syslogSection() + R"(
[EventTypeCollection]
Mapped = true
[Mapped]
__header.0 = metadata.eventType
vendor = "Acme"
empty = ''
twoDouble = ""
src = event.LocalIP
blank =
quote = '
)");
  ASSERT_THAT(errors, IsEmpty());
  EXPECT_THAT(config->HeaderFieldsBySection.at("Mapped"),
              ElementsAre(Pair("__header.0", "metadata.eventType")));
  EXPECT_THAT(config->LabelsBySection.at("Mapped"),
              UnorderedElementsAre(Pair("vendor", "Acme"), Pair("empty", "")));
  EXPECT_THAT(config->FieldMapBySection.at("Mapped"),
              UnorderedElementsAre(Pair("\"\"", "twoDouble"), Pair("event.LocalIP", "src"),
                                   Pair("", "blank"), Pair("'", "quote")));
}

// Two output keys naming the same spec collide, because FieldMapBySection is keyed by spec; the
// later entry in the file wins. A non-verbose load logs nothing. A verbose load logs the override
// lines below in that order. The section Twice is switched on by both the type collection and the
// subtype collection.
TEST(LoadSyslogConfig, CollisionsAndOverrideWarnings) {
  const std::string text = syslogSection() + R"(
[EventTypeCollection]
Twice = true
[EventSubTypeCollection]
Twice = 1
[Twice]
first = event.Same
second = event.Same
)";
  {
    CapturedLog log;
    const auto loaded = load(text, false);
    ASSERT_TRUE(loaded.config);
    // One field specification keeps one output key: the later entry in the file.
    EXPECT_THAT(loaded.config->FieldMapBySection.at("Twice"),
                ElementsAre(Pair("event.Same", "second")));
    EXPECT_THAT(log.lines(), IsEmpty());
  }
  CapturedLog log;
  load(text, true);
  const std::string collide =
      "WARN[config]: Overriding config key: event.Same, value: 'first' -> 'second'";
  const std::string again =
      "WARN[config]: Overriding config key: event.Same, value: 'second' -> 'first'";
  // Sorted once per collection that switches the section on.
  EXPECT_THAT(log.lines(), ElementsAre(collide, again, collide));
}

// Each value is a comma-separated list of from:to pieces. Double-quoted parts are unescaped, and
// \x escapes work without quotes too. Valid input logs nothing.
TEST(ParseSyslogEscapes, Pieces) {
  const std::pair<std::string, EscapeList> cases[] = {
      {R"("\\":"\\\\")", {{"\\", "\\\\"}}},
      {R"("=":"\\=")", {{"=", "\\="}}},
      {R"("\n":"\\n")", {{"\n", "\\n"}}},
      {R"(\x3a:\x2c)", {{":", ","}}},
      {R"("|":"\\|")", {{"|", "\\|"}}},
      {R"("\\":"\\\\","=":"\\=")", {{"\\", "\\\\"}, {"=", "\\="}}},
      // No blanks are trimmed; quotes go only at the ends.
      {R"( a :b""")", {{" a ", "b"}}},
      {"\"\":x", {{"", "x"}}},
  };
  for (const auto& [value, want] : cases) {
    CapturedLog log;
    EXPECT_EQ(parseSyslogEscapes(value), want) << value;
    EXPECT_THAT(log.lines(), IsEmpty()) << value;
  }
}

// A piece that does not split into exactly one from and one to is logged as an ERROR and dropped,
// while the good pieces around it are kept. An empty value is logged as one empty piece and gives
// an empty list.
TEST(ParseSyslogEscapes, MalformedPiecesAreLoggedAndSkipped) {
  CapturedLog log;
  EXPECT_EQ(parseSyslogEscapes("a:b,c,d:e:f,g:h"), (EscapeList{{"a", "b"}, {"g", "h"}}));
  EXPECT_EQ(parseSyslogEscapes(""), EscapeList{});
  EXPECT_THAT(log.lines(),
              ElementsAre("ERROR[config]: Malformed syslog escape configuration: c",
                          "ERROR[config]: Malformed syslog escape configuration: d:e:f",
                          "ERROR[config]: Malformed syslog escape configuration: "));
}

TEST(SelectiveUnquote, ValidBodiesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(\a\b\f\n\r\t\v)", "\a\b\f\n\r\t\v"},
      {R"(\"\\)", "\"\\"},
      {R"(\101\x42)", "AB"},
      {R"(\u00e9\U0001F600)", "\xC3\xA9\xF0\x9F\x98\x80"},
      {R"(\xff)", "\xff"},
      // Invalid bodies stay exactly as written.
      {R"(\400)", R"(\400)"},
      {R"(\q)", R"(\q)"},
      {R"(\'x)", R"(\'x)"},
      {R"(\x4)", R"(\x4)"},
      {R"(\uD800)", R"(\uD800)"},
      {"a\"b", "a\"b"},
      {"a\nb", "a\nb"},
      {"ab\\", "ab\\"},
      {"\\", "\\"},
      {"", ""},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(selectiveUnquote(in), want) << in;
}

}  // namespace
}  // namespace quorlaneclient
