#include "quorlaneclient/syslog/event_formatter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "platform/logger.h"
#include "platform/text.h"
#include "quorlaneclient/syslog/field_transform.h"

namespace quorlaneclient {

namespace json = boost::json;

namespace {

constexpr std::string_view kCorrelationSpec = "metadata.correlationId";
constexpr std::string_view kCorrelationKey = "correlationId";
constexpr int32_t kNoSlot = -1;

struct HeaderElement {
  bool literal;      // a quoted constant, escaped once at load time
  std::string text;  // the escaped constant, or the member name
};

struct FieldPlan {
  std::string member;
  std::string specification;  // for the missing-field log line
  FieldTransforms transforms;
  int32_t slot;
  bool isTime;
};

// One mapping section, ready to run. Output keys are numbered ("slots") so
// that an event's values live in a vector instead of a map of strings.
struct SectionPlan {
  std::vector<HeaderElement> header;
  std::vector<std::string> slotKeys;
  std::vector<std::pair<int32_t, std::string>> labels;
  std::vector<FieldPlan> fields;
  std::vector<FieldPlan> correlatedFields;  // fields with the correlation mapping
  std::vector<int32_t> ordered;             // slots in file order; kNoSlot for keys without one
  int32_t correlationSlot = kNoSlot;
};

// ---- value texts --------------------------------------------------------

void appendInteger(std::string& out, auto v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The integer a double holds exactly, when it is integral and fits 64 bits.
std::optional<int64_t> exactInteger(double d) {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
    return std::nullopt;
  const auto i = static_cast<int64_t>(d);
  if (static_cast<double>(i) != d)
    return std::nullopt;
  return i;
}

void appendDouble(std::string& out, double d, bool sciFloats) {
  if (const auto i = exactInteger(d)) {
    appendInteger(out, *i);
    return;
  }
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (!sciFloats) {
    fmt::format_to(std::back_inserter(out), "{:.6f}", d);
    return;
  }
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::replace(buf, r.ptr, 'e', 'E');
  out.append(buf, r.ptr);
}

void appendGeneric(std::string& out, const json::value& v);

void appendGenericObject(std::string& out, const json::object& o) {
  std::vector<const json::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& m : o)
    members.push_back(&m);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  out += "map[";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0)
      out += ' ';
    out += members[i]->key();
    out += ':';
    appendGeneric(out, members[i]->value());
  }
  out += ']';
}

// Texts as they are, null as <nil>, numbers and booleans marked with their kind.
void appendGeneric(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "<nil>";
      break;
    case json::kind::string:
      out += v.get_string();
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "bool(true)" : "bool(false)";
      break;
    case json::kind::int64:
      out += "number(";
      appendInteger(out, v.get_int64());
      out += ')';
      break;
    case json::kind::uint64:
      out += "number(";
      appendInteger(out, v.get_uint64());
      out += ')';
      break;
    case json::kind::double_: {
      out += "number(";
      const double d = v.get_double();
      if (const auto i = exactInteger(d)) {
        appendInteger(out, *i);
      } else if (std::isfinite(d)) {
        char buf[40];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
      } else {
        appendDouble(out, d, false);
      }
      out += ')';
      break;
    }
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first)
          out += ' ';
        first = false;
        appendGeneric(out, e);
      }
      out += ']';
      break;
    }
    case json::kind::object:
      appendGenericObject(out, v.get_object());
      break;
  }
}

// The value text of jsonValueToString, appended. Texts are best taken as views
// by the caller; this serves every other kind.
void appendValueText(std::string& out, std::string_view fieldName, const json::value& v,
                     bool sciFloats) {
  switch (v.kind()) {
    case json::kind::null:
      break;
    case json::kind::string:
      out += v.get_string();
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      appendInteger(out, v.get_int64());
      break;
    case json::kind::uint64:
      appendInteger(out, v.get_uint64());
      break;
    case json::kind::double_:
      appendDouble(out, v.get_double(), sciFloats);
      break;
    case json::kind::array:
    case json::kind::object: {
      const size_t start = out.size();
      appendGeneric(out, v);
      platform::logf("ERROR[syslog]: Unexpected JSON value in {} format from key: {}, value: {}",
                     v.is_array() ? "array" : "object", fieldName,
                     platform::quote(std::string_view(out).substr(start)));
      break;
    }
  }
}

// The seconds a numeric timestamp stands for, or none for NaN.
std::optional<int64_t> timestampSeconds(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      return normalizeTimestampToSeconds(v.get_int64());
    case json::kind::uint64: {
      // Beyond int64 only as nanoseconds and the like: divide down without rounding.
      uint64_t u = v.get_uint64();
      while (u > 100000000000ULL)
        u /= 1000;
      return static_cast<int64_t>(u);
    }
    case json::kind::double_: {
      const double d = std::trunc(v.get_double());
      if (std::isnan(d))
        return std::nullopt;
      if (d >= 9223372036854775808.0)
        return normalizeTimestampToSeconds(std::numeric_limits<int64_t>::max());
      if (d < -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
      return normalizeTimestampToSeconds(static_cast<int64_t>(d));
    }
    default:
      return std::nullopt;
  }
}

// ---- escaping -----------------------------------------------------------

// The split rule, appending to out as it goes instead of building pieces.
void escapeFrom(std::string& out, std::string_view text, const EscapeList& pairs, size_t first) {
  if (text.empty())
    return;
  for (size_t i = first; i < pairs.size(); ++i) {
    const auto& [from, to] = pairs[i];
    if (from.empty()) {
      for (size_t pos = 0; pos < text.size();) {
        // A byte that starts no valid sequence stands alone.
        char32_t cp = 0;
        const size_t len = std::max<size_t>(1, platform::utf8SequenceLength(text.substr(pos), cp));
        if (pos > 0)
          out += to;
        escapeFrom(out, text.substr(pos, len), pairs, i + 1);
        pos += len;
      }
      return;
    }
    size_t at = text.find(from);
    if (at == std::string_view::npos)
      continue;
    size_t start = 0;
    do {
      escapeFrom(out, text.substr(start, at - start), pairs, i + 1);
      out += to;
      start = at + from.size();
      at = text.find(from, start);
    } while (at != std::string_view::npos);
    escapeFrom(out, text.substr(start), pairs, i + 1);
    return;
  }
  out += text;
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Over TCP and TLS a line feed ends the message and a NUL may too, and a
// carriage return starts a new line in many viewers: a value that still holds
// one of them after its configured escapes would let an event forge records.
bool breaksRecord(char c) {
  return c == '\n' || c == '\r' || c == '\0';
}

// Whether text holds a byte below 0x0E, which takes in LF, CR and NUL. Eight
// bytes at a time: this runs over every value of every event, and values
// almost never hold one.
bool mayBreakRecord(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (((word - kOnes * 0x0E) & ~word & kHighBits) != 0)
      return true;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x0E)
      return true;
  }
  return false;
}

// Writes the LF and CR of out from `from` on as \n and \r, and each NUL as
// U+FFFD, the replacement character. No format the lines are read in has an
// escape for NUL (a "\0" makes a CEF reader drop the whole line), while every
// one takes UTF-8; the mark still shows that a character was there, so that
// "adm\0in" does not arrive as "admin".
void escapeRecordBreaks(std::string& out, size_t from) {
  if (!mayBreakRecord(std::string_view(out).substr(from)))
    return;
  const auto first =
      std::find_if(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), breaksRecord);
  if (first == out.end())
    return;
  const std::string tail(first, out.end());
  out.erase(first, out.end());
  for (const char c : tail) {
    if (!breaksRecord(c)) {
      out += c;
      continue;
    }
    if (c == '\0') {
      out += kReplacementCharacter;
      continue;
    }
    out += '\\';
    out += c == '\n' ? 'n' : 'r';
  }
}

// The bytes at which a value may need work: the first byte of each escape's
// from-text and the record breaks. A value holding none of them goes into the
// line as it is, which is what almost every value does, so it is scanned once
// instead of once per escape.
class EscapeScan {
 public:
  explicit EscapeScan(const EscapeList& pairs) {
    for (const char c : {'\n', '\r', '\0'})
      stops_[static_cast<unsigned char>(c)] = true;
    for (const auto& [from, to] : pairs) {
      if (from.empty())
        splitsAll_ = true;  // every character is a piece
      else
        stops_[static_cast<unsigned char>(from.front())] = true;
    }
  }

  bool unchanged(std::string_view text) const {
    if (splitsAll_)
      return false;
    for (const char c : text) {
      if (stops_[static_cast<unsigned char>(c)])
        return false;
    }
    return true;
  }

 private:
  std::array<bool, 256> stops_{};
  bool splitsAll_ = false;
};

// A header or body value as it goes into the line: the configured escapes
// first, so that they win where they cover a line break, then whatever line
// break they left raw.
void appendValue(std::string& out, std::string_view text, const EscapeList& pairs,
                 const EscapeScan& scan) {
  if (scan.unchanged(text)) {
    out += text;
    return;
  }
  const size_t start = out.size();
  escapeFrom(out, text, pairs, 0);
  escapeRecordBreaks(out, start);
}

}  // namespace

// ---- the compiled plan ----------------------------------------------------

class FormatPlan {
 public:
  explicit FormatPlan(const SyslogConfig& config)
      : headerScan(config.HeaderEscapeSeq), extScan(config.ExtEscapeSeq) {
    headerStart = config.HeaderPrefix;
    if (!headerStart.ends_with(config.HeaderDelim))
      headerStart += config.HeaderDelim;
    auto compileKey = [&](const std::string& key) {
      if (!sections.contains(key))
        sections.emplace(key, compile(config, key));
    };
    for (const auto* maps :
         {&config.LabelsBySection, &config.FieldMapBySection, &config.HeaderFieldsBySection}) {
      for (const auto& [key, entries] : *maps)
        compileKey(key);
    }
    for (const auto* set : {&config.EventTypeCollection, &config.EventSubTypeCollection}) {
      for (const auto& key : *set)
        compileKey(key);
    }
  }

  static SectionPlan compile(const SyslogConfig& config, std::string_view key) {
    SectionPlan plan;
    const TextMap* labels = find(config.LabelsBySection, key);
    const TextMap* fields = find(config.FieldMapBySection, key);
    const TextMap* headers = find(config.HeaderFieldsBySection, key);
    const auto orderIt = config.OrderedKeys.find(key);
    const std::vector<std::string> noKeys;
    const auto& ordered = orderIt != config.OrderedKeys.end() ? orderIt->second : noKeys;

    // Slots in file order, so that unordered lines come out stable too.
    TextMap::size_type count = 0;
    std::unordered_map<std::string, int32_t, ini::StringHash, std::equal_to<>> slots;
    auto slotOf = [&](std::string_view outputKey) {
      auto it = slots.find(outputKey);
      if (it == slots.end()) {
        it = slots.emplace(std::string(outputKey), static_cast<int32_t>(count++)).first;
        plan.slotKeys.emplace_back(outputKey);
      }
      return it->second;
    };
    TextSet outputKeys;
    if (labels) {
      for (const auto& [outputKey, text] : *labels)
        outputKeys.insert(outputKey);
    }
    if (fields) {
      for (const auto& [spec, outputKey] : *fields)
        outputKeys.insert(outputKey);
    }
    for (const auto& k : ordered) {
      if (outputKeys.contains(k))
        slotOf(k);
    }
    std::vector<std::string_view> rest;
    for (const auto& k : outputKeys) {
      if (!slots.contains(k))
        rest.push_back(k);
    }
    std::sort(rest.begin(), rest.end());
    for (auto k : rest)
      slotOf(k);
    plan.correlationSlot = slotOf(kCorrelationKey);

    if (labels) {
      for (const auto& [outputKey, text] : *labels)
        plan.labels.emplace_back(slotOf(outputKey), text);
      std::sort(plan.labels.begin(), plan.labels.end());
    }
    if (fields) {
      for (const auto& [spec, outputKey] : *fields) {
        plan.fields.push_back({std::string(FieldTransforms::memberName(spec)), spec,
                               FieldTransforms::parse(spec), slotOf(outputKey),
                               config.TimeFields.contains(outputKey)});
      }
      std::sort(plan.fields.begin(), plan.fields.end(),
                [](const auto& a, const auto& b) { return a.slot < b.slot; });
    }
    if (!plan.fields.empty()) {
      for (const auto& f : plan.fields) {
        if (f.specification != kCorrelationSpec)
          plan.correlatedFields.push_back(f);
      }
      plan.correlatedFields.push_back({std::string(kCorrelationSpec),
                                       std::string(kCorrelationSpec),
                                       {},
                                       plan.correlationSlot,
                                       config.TimeFields.contains(kCorrelationKey)});
    }
    for (const auto& k : ordered) {
      const auto it = slots.find(k);
      plan.ordered.push_back(it == slots.end() ? kNoSlot : it->second);
    }

    if (headers) {
      for (int n = 0;; ++n) {
        const auto it = headers->find(fmt::format("__header.{}", n));
        if (it == headers->end())
          break;
        const std::string& value = it->second;
        if (platform::trimSpace(value).empty())
          continue;
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
          std::string text;
          appendValue(text, std::string_view(value).substr(1, value.size() - 2),
                      config.HeaderEscapeSeq, EscapeScan(config.HeaderEscapeSeq));
          plan.header.push_back({true, std::move(text)});
        } else {
          plan.header.push_back({false, value});
        }
      }
    }
    return plan;
  }

  static const TextMap* find(const SectionMaps& maps, std::string_view key) {
    const auto it = maps.find(key);
    return it == maps.end() ? nullptr : &it->second;
  }

  std::string headerStart;  // prefix with its delimiter
  EscapeScan headerScan;
  EscapeScan extScan;
  std::unordered_map<std::string, SectionPlan, ini::StringHash, std::equal_to<>> sections;
};

// ---- the formatter --------------------------------------------------------

EventFormatter::EventFormatter(std::shared_ptr<const SyslogConfig> config)
    : config_(std::move(config)), plan_(std::make_unique<FormatPlan>(*config_)) {
  auto isPosition = [](std::string_view member) {
    return member == kPartitionMember || member == kPartitionOffsetMember;
  };
  for (const auto& [key, fields] : config_->FieldMapBySection)
    for (const auto& [spec, outputKey] : fields)
      mapsStreamPosition_ = mapsStreamPosition_ || isPosition(FieldTransforms::memberName(spec));
  for (const auto& [key, headers] : config_->HeaderFieldsBySection)
    for (const auto& [name, value] : headers)
      mapsStreamPosition_ = mapsStreamPosition_ || isPosition(value);
}

EventFormatter::~EventFormatter() = default;

void EventFormatter::verboseLog(std::string_view label, std::string_view text) const {
  if (config_->VerboseLog)
    platform::logf("INFO[syslog]: {}: {}", label, platform::quote(text));
}

std::string EventFormatter::mapSectionKey(const json::object& event) const {
  auto textOf = [&](const std::string& name, std::string& out) {
    if (const auto* v = event.if_contains(name))
      appendValueText(out, name, *v, false);
  };
  std::string key;
  textOf(config_->EventTypeField, key);
  if (key.empty()) {
    platform::logf("ERROR[syslog]: Unable to find eventType for event: {}",
                   platform::quote(genericRendering(event)));
    return key;
  }
  const size_t typeLength = key.size();
  key += '_';
  textOf(config_->EventSubTypeField, key);
  if (key.size() == typeLength + 1)
    key.resize(typeLength);
  return key;
}

platform::Result<std::string> EventFormatter::process(const json::object& event,
                                                      FormatFlags flags) const {
  const std::string key = mapSectionKey(event);
  if (key.empty()) {
    return platform::fail(platform::Error::withStack(
        fmt::format("vt.quorlaneclient[sysloghandler]: unable to obtain section key for event: {}",
                    platform::quote(genericRendering(event)))));
  }
  std::string line;
  processInto(event, key, flags, line);
  return line;
}

void EventFormatter::processInto(const json::object& event, std::string_view sectionKey,
                                 FormatFlags flags, std::string& out,
                                 const json::object* position) const {
  out.clear();
  // A member of the event, else of its stream position.
  auto member = [&](std::string_view name) -> const json::value* {
    if (const json::value* v = event.if_contains(name))
      return v;
    return position != nullptr ? position->if_contains(name) : nullptr;
  };
  if (sectionKey.empty())
    return;
  const SyslogConfig& config = *config_;
  std::optional<SectionPlan> adHoc;
  const SectionPlan* plan;
  if (const auto it = plan_->sections.find(sectionKey); it != plan_->sections.end()) {
    plan = &it->second;
  } else {
    // A section no collection names: not reached through the pipeline, which
    // skips such events, so compiling it per call costs nothing in practice.
    adHoc = FormatPlan::compile(config, sectionKey);
    plan = &*adHoc;
  }
  const auto& fields = flags.correlationIDEnabled ? plan->correlatedFields : plan->fields;
  if (fields.empty())
    platform::logf("WARN[syslog]: No field mapping for {}", platform::quote(sectionKey));

  // Values: a view into the event or the plan, or a range of `scratch`.
  struct Value {
    std::string_view view;  // when not in scratch
    size_t at = 0, size = 0;
    bool inScratch = false;
    bool present = false;
  };
  std::vector<Value> values(plan->slotKeys.size());
  std::string scratch;
  scratch.reserve(128);  // the times and numbers of most events
  for (const auto& [slot, text] : plan->labels)
    values[slot] = {text, 0, 0, false, true};
  for (const auto& field : fields) {
    const json::value* v = member(field.member);
    if (v == nullptr) {
      if (config.VerboseLog) {
        platform::logf("WARN[syslog]: Missing field name: {} in the feed type: {}",
                       field.specification, platform::quote(sectionKey));
      }
      continue;
    }
    Value& value = values[field.slot];
    value.present = true;
    if (field.isTime) {
      const size_t start = scratch.size();
      const auto seconds = timestampSeconds(*v);
      if (!seconds || !config.TimeFormat.append(scratch, *seconds)) {
        platform::logf("ERROR[syslog]: Unable to parse {} as time with format({})",
                       platform::quote(genericRendering(*v)), config.TimeFormat.text());
        scratch.resize(start);
        scratch += "n/a";
      }
      value.inScratch = true;
      value.at = start;
      value.size = scratch.size() - start;
    } else if (v->is_string()) {
      value.view = field.transforms.apply(v->get_string());
      value.inScratch = false;
    } else {
      const size_t start = scratch.size();
      appendValueText(scratch, field.member, *v, flags.formatFloatsEnabled);
      value.inScratch = true;
      value.at = start;
      value.size = field.transforms.apply(std::string_view(scratch).substr(start)).size();
    }
  }
  auto textOf = [&](const Value& v) {
    return v.inScratch ? std::string_view(scratch).substr(v.at, v.size) : v.view;
  };

  // The line in one allocation: room for every value and key as they stand,
  // the header and the delimiters; escapes rarely add more.
  size_t estimate = plan_->headerStart.size() + 64 * plan->header.size();
  for (size_t slot = 0; slot < values.size(); ++slot) {
    if (values[slot].present)
      estimate += plan->slotKeys[slot].size() + textOf(values[slot]).size() + 8;
  }
  // A line never keeps much more than MaxLength: no more room than that.
  out.reserve(std::min<size_t>(estimate,
                               static_cast<size_t>(std::max<int64_t>(config.MaxLength, 0)) + 1024));

  // Header.
  out += plan_->headerStart;
  std::string memberText;
  for (const auto& element : plan->header) {
    if (element.literal) {
      out += element.text;
    } else if (const json::value* v = member(element.text)) {
      if (v->is_string()) {
        appendValue(out, v->get_string(), config.HeaderEscapeSeq, plan_->headerScan);
      } else {
        memberText.clear();
        appendValueText(memberText, element.text, *v, flags.formatFloatsEnabled);
        appendValue(out, memberText, config.HeaderEscapeSeq, plan_->headerScan);
      }
    }
    out += config.HeaderDelim;
  }
  verboseLog("Generated header", out);
  const std::string_view trimmed = platform::trimSpace(out);
  const size_t lead = trimmed.empty() ? 0 : static_cast<size_t>(trimmed.data() - out.data());
  out.resize(lead + trimmed.size());
  out.erase(0, lead);

  // Body: each pair is appended, and taken back when it pushes the line past MaxLength.
  size_t considered = 0;
  bool leftOut = false;
  auto addPair = [&](std::string_view key, std::string_view text) {
    const size_t mark = out.size();
    if (considered++ > 0)
      out += config.FieldDelim;
    out += key;
    out += config.KeyValDelim;
    out += config.ValueEnclosure;
    appendValue(out, text, config.ExtEscapeSeq, plan_->extScan);
    out += config.ValueEnclosure;
    if (static_cast<int64_t>(out.size()) > config.MaxLength) {
      out.resize(mark);
      leftOut = true;
    }
  };
  if (config.KeyOrder) {
    auto emit = [&](int32_t slot) {
      if (slot == kNoSlot || !values[slot].present)
        return;
      const auto text = textOf(values[slot]);
      if (!text.empty())
        addPair(plan->slotKeys[slot], text);
    };
    for (const int32_t slot : plan->ordered)
      emit(slot);
    if (flags.correlationIDEnabled)
      emit(plan->correlationSlot);
  } else {
    for (size_t slot = 0; slot < values.size(); ++slot) {
      if (values[slot].present)
        addPair(plan->slotKeys[slot], textOf(values[slot]));
    }
  }
  if (leftOut) {
    platform::logf("WARN[syslog]: Syslog maximum length is exceeded for event: {}",
                   platform::quote(genericRendering(event)));
  }
}

// ---- free functions -------------------------------------------------------

std::string jsonValueToString(std::string_view fieldName, const json::value& v, bool sciFloats) {
  std::string out;
  appendValueText(out, fieldName, v, sciFloats);
  return out;
}

std::string genericRendering(const json::value& v) {
  std::string out;
  appendGeneric(out, v);
  return out;
}

std::string genericRendering(const json::object& o) {
  std::string out;
  appendGenericObject(out, o);
  return out;
}

std::string escapeWithConfig(std::string_view text, const EscapeList& pairs) {
  std::string out;
  out.reserve(text.size());
  escapeFrom(out, text, pairs, 0);
  return out;
}

void unfoldAuditKeyValues(json::object& event) {
  const auto it = event.find("AuditKeyValues");
  if (it == event.end() || !it->value().is_array())
    return;
  const json::array list = std::move(it->value().get_array());
  event.erase(it);
  std::string name;
  for (const auto& element : list) {
    const auto* entry = element.if_object();
    if (entry == nullptr)
      continue;
    const auto* key = entry->if_contains("Key");
    if (key == nullptr || !key->is_string())
      continue;
    name = "AuditKeyValues.";
    name += key->get_string();
    const auto* value = entry->if_contains("ValueString");
    event.insert_or_assign(name, value ? *value : json::value(nullptr));
  }
}

json::object streamPosition(const json::object& event, std::string_view partition,
                            json::storage_ptr memory) {
  json::object position(2, std::move(memory));
  if (partition.empty())
    return position;
  int64_t number = 0;
  const auto [end, ec] =
      std::from_chars(partition.data(), partition.data() + partition.size(), number);
  const bool numeric = ec == std::errc() && end == partition.data() + partition.size();
  if (!event.contains(kPartitionMember)) {
    if (numeric)
      position.emplace(kPartitionMember, number);
    else
      position.emplace(kPartitionMember, partition);
  }
  const json::value* offset = event.if_contains("metadata.offset");
  if (offset == nullptr || event.contains(kPartitionOffsetMember))
    return position;
  char digits[24];
  std::to_chars_result written{};
  if (offset->is_uint64())
    written = std::to_chars(std::begin(digits), std::end(digits), offset->get_uint64());
  else if (offset->is_int64() && offset->get_int64() >= 0)
    written = std::to_chars(std::begin(digits), std::end(digits), offset->get_int64());
  else
    return position;
  json::string text(position.storage());
  text.reserve(partition.size() + 1 + static_cast<size_t>(written.ptr - digits));
  text.append(partition);
  text.push_back('-');
  text.append(std::string_view(digits, written.ptr - digits));
  position.emplace(kPartitionOffsetMember, std::move(text));
  return position;
}

std::pair<bool, std::string> isEventIncluded(const EventFormatter& formatter,
                                             const json::object& event) {
  std::string key = formatter.mapSectionKey(event);
  bool included = false;
  if (key.empty()) {
    platform::logf("WARN[syslog]: Missing event configuration/section key for event {}",
                   platform::quote(genericRendering(event)));
  } else {
    const auto& config = formatter.config();
    included =
        config.EventTypeCollection.contains(key) || config.EventSubTypeCollection.contains(key);
  }
  if (!included)
    platform::logf("INFO[syslog]: Skipping event (sub)type: {}", platform::quote(key));
  return {included, std::move(key)};
}

}  // namespace quorlaneclient
