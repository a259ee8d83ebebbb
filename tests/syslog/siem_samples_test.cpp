// The bundled CEF and LEEF client files and the shipped configuration, read by
// the real loaders, format the simulated API's events, and the same events
// carrying hostile values, into lines that a SIEM reads back exactly: header
// fields split at unescaped pipes, then the key/value pairs. CEF lines are read
// twice: by the reader below, and by liblognorm's CEF parser.
#include <time.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "aurex-sim/event_generator.h"
#include "quorlaneclient/syslog/event_formatter.h"
#include "quorlaneclient/syslog/field_transform.h"
#include "syslog/settings_fixture.h"
#include "syslog/support/lognorm_cef.h"

namespace quorlaneclient {
namespace {

namespace json = boost::json;
using namespace std::string_literals;
using testing_support::CapturedLog;
using testing_support::TimeZone;

// A sample with its placeholders filled in.
std::string sampleText(const std::string& name) {
  std::ifstream in(std::string(QC_SOURCE_DIR "/samples/") + name);
  EXPECT_TRUE(in.is_open()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"@API_PORT@", "9"},
                                 {"@SYSLOG_PORT@", "514"},
                                 {"@WORK@", "/tmp"}}) {
    for (size_t at; (at = text.find(from)) != std::string::npos;)
      text.replace(at, from.size(), to);
  }
  return text;
}

// What a SIEM makes of one line.
struct Parsed {
  std::vector<std::string> header;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string error;  // empty when the line reads cleanly
};

// Header fields up to the n-th unescaped pipe, \\ and \| unescaped; returns
// where the body starts, or npos.
size_t readHeader(std::string_view line, size_t fields, Parsed& out) {
  std::string field;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\') {
      if (i + 1 == line.size() || (line[i + 1] != '\\' && line[i + 1] != '|')) {
        out.error = "stray backslash in header at " + std::to_string(i);
        return std::string_view::npos;
      }
      field += line[++i];
    } else if (c == '|') {
      out.header.push_back(field);
      field.clear();
      if (out.header.size() == fields)
        return i + 1;
    } else {
      field += c;
    }
  }
  out.error = "header ends early";
  return std::string_view::npos;
}

// CEF: seven header fields, then key=value pairs. Each unescaped "=" ends a
// key, which runs back to the blank before it; the value runs to the blank
// before the next key. Values unescape \\, \=, \n and \r; any other escape
// is an error.
Parsed parseCef(std::string_view line) {
  Parsed out;
  const size_t body = readHeader(line, 7, out);
  if (body == std::string_view::npos)
    return out;
  const std::string_view ext = line.substr(body);
  std::vector<size_t> equals;
  for (size_t i = 0; i < ext.size(); ++i) {
    if (ext[i] == '\\')
      ++i;
    else if (ext[i] == '=')
      equals.push_back(i);
  }
  std::vector<size_t> keyStarts;
  for (const size_t eq : equals) {
    const size_t blank = ext.rfind(' ', eq);
    const size_t start = blank == std::string_view::npos ? 0 : blank + 1;
    const std::string_view key = ext.substr(start, eq - start);
    if (key.empty() ||
        !std::all_of(key.begin(), key.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }) ||
        (!keyStarts.empty() && start <= equals[keyStarts.size() - 1])) {
      out.error = "malformed key before offset " + std::to_string(eq);
      return out;
    }
    keyStarts.push_back(start);
  }
  if (!ext.empty() && (keyStarts.empty() || keyStarts[0] != 0)) {
    out.error = "extension does not start with a key";
    return out;
  }
  for (size_t k = 0; k < equals.size(); ++k) {
    const size_t from = equals[k] + 1;
    const size_t to = k + 1 < equals.size() ? keyStarts[k + 1] - 1 : ext.size();
    std::string value;
    for (size_t i = from; i < to; ++i) {
      if (ext[i] != '\\') {
        value += ext[i];
        continue;
      }
      const char next = i + 1 < to ? ext[i + 1] : '\0';
      switch (next) {
        case '\\':
        case '=':
          value += next;
          break;
        case 'n':
          value += '\n';
          break;
        case 'r':
          value += '\r';
          break;
        default:
          out.error = "stray backslash in extension at " + std::to_string(i);
          return out;
      }
      ++i;
    }
    out.pairs.emplace_back(std::string(ext.substr(keyStarts[k], equals[k] - keyStarts[k])), value);
  }
  return out;
}

// LEEF 2.0: six header fields, the last naming the delimiter (one character,
// or its code in hex after x or 0x); attributes split at the delimiter, each at
// its first "="; nothing unescaped.
Parsed parseLeef(std::string_view line) {
  Parsed out;
  const size_t body = readHeader(line, 6, out);
  if (body == std::string_view::npos)
    return out;
  std::string_view name = out.header[5];
  char delimiter = name.empty() ? '\0' : name[0];
  if (name.starts_with("0x") || name.starts_with("x")) {
    name.remove_prefix(name.starts_with("0x") ? 2 : 1);
    delimiter = static_cast<char>(std::stoi(std::string(name), nullptr, 16));
  } else if (name.size() != 1) {
    out.error = "bad delimiter " + std::string(name);
    return out;
  }
  std::string_view rest = line.substr(body);
  while (!rest.empty()) {
    const size_t end = std::min(rest.find(delimiter), rest.size());
    const std::string_view attribute = rest.substr(0, end);
    const size_t eq = attribute.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      out.error = "attribute without key: " + std::string(attribute);
      return out;
    }
    out.pairs.emplace_back(std::string(attribute.substr(0, eq)),
                           std::string(attribute.substr(eq + 1)));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return out;
}

// A member's value as the API meant it.
std::string memberText(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return std::string(v.get_string());
    case json::kind::int64:
      return std::to_string(v.get_int64());
    case json::kind::uint64:
      return std::to_string(v.get_uint64());
    case json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case json::kind::null:
      return "";
    default:
      ADD_FAILURE() << "unexpected member kind: " << json::serialize(v);
      return "";
  }
}

// A NUL as the line carries it: no format has an escape for it, so every
// value shows U+FFFD in its place.
std::string shown(std::string text) {
  for (size_t at; (at = text.find('\0')) != std::string::npos;)
    text.replace(at, 1, "\xEF\xBF\xBD");
  return text;
}

// CR LF, LF and CR each as one blank, as both samples write line breaks in
// the header.
std::string blankedBreaks(std::string text) {
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;)
    text.replace(at, 2, " ");
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

// LEEF has no escapes: the sample replaces the tab and line breaks by a blank.
std::string leefReplaced(std::string text) {
  text = blankedBreaks(std::move(text));
  std::replace(text.begin(), text.end(), '\t', ' ');
  return text;
}

// The seconds a LEEF devTime stands for, read with the pattern it names
// (MMM dd yyyy HH:mm:ss Z); -1 when it does not read.
int64_t leefSeconds(const std::string& text) {
  struct tm tm {};
  const char* end = ::strptime(text.c_str(), "%b %d %Y %H:%M:%S %z", &tm);
  if (end == nullptr || *end != '\0')
    return -1;
  const long offset = tm.tm_gmtoff;
  return static_cast<int64_t>(::timegm(&tm)) - offset;
}

struct Sample {
  const char* name;
  const char* file;
  bool cef;
};
void PrintTo(const Sample& sample, std::ostream* os) {
  *os << sample.file;
}
const Sample kSamples[] = {{"Cef", "vt.quorlaneclient_cef.cfg", true},
                           {"ShippedCef", "vt.quorlaneclient_daemon.cfg", true},
                           {"RelpCef", "vt.quorlaneclient_relp.cfg", true},
                           {"Leef", "vt.quorlaneclient_leef.cfg", false}};

// Every section a sample maps: the simulated types and audit subtypes, and an
// audit event without a subtype.
const std::set<std::string> kSections = {"LoginEvent",
                                         "DetectionSummaryEvent",
                                         "AuditEvent",
                                         "AuditEvent_login",
                                         "AuditEvent_userAction",
                                         "AuditEvent_apiCall",
                                         "AuditEvent_policyChange"};

// The partition the events below come from.
constexpr int kPartition = 2;

// Events of every section in the flat form a syslog client receives, from the
// simulated API's own generator, AuditKeyValues unfolded and the stream
// position added as the handler does; one per section.
std::map<std::string, json::object> simulatedEvents() {
  const aurexsim::EventGenerator generator({"LoginEvent", "AuditEvent", "DetectionSummaryEvent"},
                                           0);
  std::map<std::string, json::object> events;
  for (uint64_t offset = 0; offset < 200 && events.size() + 1 < kSections.size(); ++offset) {
    std::string text;
    generator.append(text, kPartition, offset, aurexsim::EventFormat::FlatJson);
    json::object event = json::parse(text).as_object();
    unfoldAuditKeyValues(event);
    for (const auto& member : streamPosition(event, std::to_string(kPartition)))
      event.insert(member);
    std::string key(event.at("metadata.eventType").as_string());
    if (const auto* sub = event.if_contains("metadata.eventSubType"))
      key += "_" + std::string(sub->as_string());
    events.emplace(key, std::move(event));
  }
  json::object bare = events.at("AuditEvent_login");
  bare.erase("metadata.eventSubType");
  events.emplace("AuditEvent", std::move(bare));
  return events;
}

// Values that would forge a key, a header field or a record if a sample let
// them through, and others a SIEM must see unchanged.
const std::string kHostile[] = {
    "a|b|c",
    "k=v",
    "msg=forged suser=root",
    "cs1Label=x\tsev=10",
    "ends with\\",
    "\\=",
    "\\|",
    "\\\\n",
    "a\\nb",
    "tab\there",
    "line1\nline2",
    "cr\rcr",
    "crlf\r\nnext",
    "\r\n",
    "=",
    "|",
    "\\",
    "Zo\xC3\xAB \xE6\x9D\xB1\xE4\xBA\xAC \xE2\x9C\x93",
    " padded  both ",
    "CEF:0|a|b|c|d|e|10|",
    "LEEF:2.0|a|b|c|d|x09|",
    "x=\\|y=\\=",
    "",
    // CEF has no escape for NUL: it must neither cut the value nor make the
    // line unreadable.
    "nul\0inside"s,
    "\0"s,
    "\0|\0=\0\\\0"s,
    "adm\0in\r\n\0"s,
};

// The event with every text member but the type and subtype, and the
// severity the header shows, set to the hostile value.
json::object hostile(json::object event, const std::string& value) {
  for (auto& member : event) {
    if (member.key() != "metadata.eventType" && member.key() != "metadata.eventSubType" &&
        (member.value().is_string() || member.key() == "event.Severity")) {
      member.value() = json::string(value);
    }
  }
  return event;
}

class SiemSamples : public ::testing::TestWithParam<Sample> {
 protected:
  void SetUp() override {
    const std::string text = sampleText(GetParam().file);
    doc_ = testing_support::parse(text);
    auto [config, errors] = loadSyslogConfig(doc_.file, doc_.order, false);
    for (const auto& e : errors)
      ADD_FAILURE() << e.text();
    ASSERT_NE(config, nullptr);
    config_ = config;
    formatter_ = std::make_unique<EventFormatter>(config_);
  }

  // Formats the event and reads the line back as a SIEM would; every value must
  // come back as the event held it. Returns the pairs read.
  std::map<std::string, std::string> checkRoundTrip(const json::object& event,
                                                    const std::string& wantSection) {
    std::map<std::string, std::string> got;
    roundTrip(event, wantSection, got);
    return got;
  }
  void roundTrip(const json::object& event, const std::string& wantSection,
                 std::map<std::string, std::string>& got) {
    const bool cef = GetParam().cef;
    const auto [included, key] = isEventIncluded(*formatter_, event);
    ASSERT_TRUE(included) << key;
    ASSERT_EQ(key, wantSection);
    auto line = formatter_->process(event, FormatFlags{false, true});
    ASSERT_TRUE(line) << line.error().text();
    SCOPED_TRACE(*line);
    ASSERT_EQ(line->find_first_of(std::string("\n\r\0", 3)), std::string::npos) << "not one record";

    // Header: the format's version, then vendor, product and version, then the
    // section's class id, stable per type.
    auto headerMember = [&](const char* member) {
      const auto* v = event.if_contains(member);
      return v ? memberText(*v) : std::string();
    };
    std::vector<std::string> wantHeader;
    if (cef) {
      const auto& names = config_->HeaderFieldsBySection.at(key);
      wantHeader = {"CEF:0",
                    "Vantorel",
                    "Quorlane",
                    "1.0",
                    key,
                    names.at("__header.4").substr(1, names.at("__header.4").size() - 2),
                    headerMember("event.Severity")};
      for (auto& field : wantHeader)
        field = blankedBreaks(shown(field));
    } else {
      wantHeader = {"LEEF:2.0", "Vantorel", "Quorlane", "1.0", key, "x09"};
    }

    // Body: exactly the mapped members the event holds with a value, and the
    // constants; no key twice, none extra.
    std::map<std::string, std::string> want;
    for (const auto& [label, text] : config_->LabelsBySection.at(key))
      want[label] = text;
    for (const auto& [mapping, outputKey] : config_->FieldMapBySection.at(key)) {
      const auto* v = event.if_contains(FieldTransforms::memberName(mapping));
      if (v == nullptr)
        continue;
      const std::string text(FieldTransforms::parse(mapping).apply(memberText(*v)));
      if (!text.empty())
        want[outputKey] = cef ? shown(text) : leefReplaced(shown(text));
    }
    // liblognorm reads the line later, whatever the reader here makes of it.
    if (cef)
      toLognorm_.push_back({*line, {wantHeader.begin() + 1, wantHeader.end()}, want});

    const Parsed parsed = cef ? parseCef(*line) : parseLeef(*line);
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.header, wantHeader);
    for (const auto& [k, v] : parsed.pairs)
      EXPECT_TRUE(got.emplace(k, v).second) << "twice: " << k;

    // The event time, in the form the SIEM expects.
    const int64_t millis = event.at("metadata.eventCreationTime").to_number<int64_t>();
    if (cef) {
      EXPECT_EQ(got["rt"], std::to_string(millis));
    } else {
      EXPECT_EQ(got["devTimeFormat"], "MMM dd yyyy HH:mm:ss Z");
      EXPECT_EQ(leefSeconds(got["devTime"]), millis / 1000) << got["devTime"];
      want["devTime"] = got["devTime"];
    }
    EXPECT_EQ(got, want);
  }

  // Reads every CEF line formatted so far with liblognorm: each must parse,
  // and parse back to the same header fields and pairs.
  void readBackWithLognorm() {
    if (toLognorm_.empty())
      return;
    std::vector<std::string> lines;
    for (const auto& sent : toLognorm_)
      lines.push_back(sent.line);
    const auto read = testsupport::readCefWithLognorm(lines);
    for (size_t i = 0; i < std::min(read.size(), toLognorm_.size()); ++i) {
      SCOPED_TRACE(toLognorm_[i].line);
      EXPECT_EQ(read[i].error, "");
      if (!read[i].error.empty())
        continue;
      EXPECT_EQ(read[i].header, toLognorm_[i].header);
      EXPECT_EQ(read[i].extension, toLognorm_[i].pairs);
    }
    toLognorm_.clear();
  }

  ini::Document doc_;
  std::shared_ptr<SyslogConfig> config_;
  std::unique_ptr<EventFormatter> formatter_;
  // CEF lines with what they must read back to.
  struct Sent {
    std::string line;
    std::vector<std::string> header;  // without the version
    std::map<std::string, std::string> pairs;
  };
  std::vector<Sent> toLognorm_;
};

TEST_P(SiemSamples, SimulatedEventsOfEveryTypeReadBackExactly) {
  TimeZone zone("Asia/Kolkata");  // half an hour in the offset
  CapturedLog log;
  const auto events = simulatedEvents();
  // The keys a SIEM normalises, in every line.
  const std::vector<std::string> standard =
      GetParam().cef
          ? std::vector<std::string>{"rt", "cat", "suser", "src", "msg", "externalId"}
          : std::vector<std::string>{"devTime", "devTimeFormat", "cat", "sev", "usrName", "src"};
  std::set<std::string> covered;
  for (const auto& [section, event] : events) {
    SCOPED_TRACE(section);
    const auto got = checkRoundTrip(event, section);
    for (const auto& key : standard)
      EXPECT_TRUE(got.contains(key)) << key;
    covered.insert(section);
  }
  EXPECT_EQ(covered, kSections);
  // No pair left out for length, no value that failed to print as time.
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  readBackWithLognorm();
  // externalId tells events of different partitions apart.
  if (GetParam().cef) {
    for (const auto& [section, event] : events) {
      auto line = formatter_->process(event, FormatFlags{false, true});
      ASSERT_TRUE(line);
      EXPECT_NE(line->find(fmt::format(" externalId={}-{}", kPartition,
                                       event.at("metadata.offset").to_number<uint64_t>())),
                std::string::npos)
          << *line;
    }
  }
}

TEST_P(SiemSamples, HostileValuesForgeNoKeyFieldOrRecord) {
  CapturedLog log;
  for (const auto& [section, event] : simulatedEvents()) {
    for (const std::string& value : kHostile) {
      SCOPED_TRACE(section + " with " + json::serialize(json::value(value)));
      checkRoundTrip(hostile(event, value), section);
    }
  }
  readBackWithLognorm();
  // The header escapes hold for a header field taken from the event too.
  for (const std::string& value : kHostile) {
    Parsed parsed;
    const std::string field = escapeWithConfig(value, config_->HeaderEscapeSeq) + "|";
    ASSERT_EQ(readHeader(field, 1, parsed), field.size()) << parsed.error;
    EXPECT_EQ(parsed.header[0], blankedBreaks(value));
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

// A long value full of what needs escaping, in one mapped member at a time:
// cut where the mapping says (never inside a character or an escape), the
// other values unchanged.
TEST_P(SiemSamples, LongHostileValuesInEachMemberReadBackExactly) {
  CapturedLog log;
  std::string longValue;
  while (longValue.size() < 1500)
    longValue += "a|b=c\\d\n\r\t\0e \xC3\xAB\xE6\x9D\xB1 CEF:0|x|y|z|1|n|5| k=v "s;
  for (const auto& [section, event] : simulatedEvents()) {
    for (const auto& [mapping, outputKey] : config_->FieldMapBySection.at(section)) {
      const std::string member(FieldTransforms::memberName(mapping));
      if (!event.contains(member) || member == "metadata.eventCreationTime")
        continue;
      SCOPED_TRACE(section + " " + member);
      json::object changed = event;
      changed[member] = json::string(longValue);
      checkRoundTrip(changed, section);
    }
  }
  readBackWithLognorm();
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Formats, SiemSamples, ::testing::ValuesIn(kSamples),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorlaneclient
