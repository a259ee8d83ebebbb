/*
 * Reads the Syslog section of an ini file, and the mapping sections its two collections switch on,
 * into a SyslogConfig. Every problem is collected with its section and key rather than stopping at
 * the first. readSyslogConfig examines one key after another, then processCollection sorts each
 * switched-on section's entries into header fields, quoted labels and field mappings, and
 * checkMappingSections reports switched-on keys that have no section. loadSyslogConfig passes the
 * problems through ini::errorTexts and returns no record when that gives any error. lineProblems
 * checks a record already read for lines a SIEM would misread, and parseSyslogEscapes with
 * selectiveUnquote reads the escape lists.
 */
#include "quorlaneclient/syslog/syslog_config.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "platform/logger.h"
#include "platform/text.h"
#include "settings/key_table.h"

namespace quorlaneclient {

namespace {

using Entries = std::vector<std::pair<std::string_view, std::string_view>>;

// The entries of a section in file order (each key once, where it first
// stands); keys the ordered view does not know follow sorted by name. Visiting
// in file order makes the last of two colliding entries the one that wins.
Entries orderedEntries(const ini::File& file, const ini::OrderedSection& order,
                       std::string_view name) {
  const ini::Section& section = file.section(name);
  Entries entries;
  entries.reserve(section.size());
  TextSet seen;
  // Keys of the ordered view that the section does not hold are skipped, and seen keeps a key
  // listed twice from being added twice.
  if (const auto it = order.find(name); it != order.end()) {
    for (const auto& key : it->second) {
      const auto value = section.find(key);
      if (value != section.end() && seen.insert(key).second)
        entries.emplace_back(value->first, value->second);
    }
  }
  // Only keys the ordered view lacks come here. They are sorted among themselves and placed after
  // the file-ordered ones, so their order does not depend on the section's iteration order.
  if (entries.size() < section.size()) {
    const size_t known = entries.size();
    for (const auto& [key, value] : section) {
      if (!seen.contains(key))
        entries.emplace_back(key, value);
    }
    std::sort(entries.begin() + static_cast<std::ptrdiff_t>(known), entries.end());
  }
  return entries;
}

void addToMap(SectionMaps& maps, const std::string& sectionKey, std::string_view key,
              std::string_view value, bool verboseLog) {
  TextMap& inner = maps[sectionKey];
  // A first entry is stored. A repeat overwrites the earlier value, so with entries visited in
  // file order the last one wins, and the override is logged only with verboseLog.
  auto [it, inserted] = inner.try_emplace(std::string(key), value);
  if (inserted)
    return;
  if (verboseLog) {
    platform::logf("WARN[config]: Overriding config key: {}, value: '{}' -> '{}'", key, it->second,
                   value);
  }
  it->second = value;
}

// A double-quoted label needs at least one character between its quotes, but a single-quoted one
// may be empty: "\"\"" is not a label, while '' is a label with empty text.
bool isLabel(std::string_view v) {
  return (v.size() >= 3 && v.front() == '"' && v.back() == '"') ||
         (v.size() >= 2 && v.front() == '\'' && v.back() == '\'');
}

void processCollection(const ini::File& file, const ini::OrderedSection& order,
                       std::string_view collection, TextSet& switchedOn, SyslogConfig& config,
                       ini::Problems& problems, bool verboseLog) {
  for (const auto& [sectionKey, flag] : orderedEntries(file, order, collection)) {
    // A flag parseBoolStrict cannot read becomes a problem carrying the reader's own text, and
    // that key is not switched on.
    const auto on = platform::parseBoolStrict(flag);
    if (!on) {
      problems.push_back({.section = std::string(collection),
                          .key = std::string(sectionKey),
                          .text = on.error().text(),
                          .readerText = true});
      continue;
    }
    if (!*on)
      continue;
    const std::string key(sectionKey);
    // Recorded before the section check, so checkMappingSections can report a switched-on key that
    // has no section.
    switchedOn.insert(key);
    if (!file.hasSection(key))
      continue;
    for (const auto& [entryKey, value] : orderedEntries(file, order, key)) {
      // Each entry goes to exactly one map. Keys starting "__header." map key to value; quoted
      // values become labels with their quotes stripped; any other entry is a field mapping.
      if (entryKey.starts_with("__header.")) {
        addToMap(config.HeaderFieldsBySection, key, entryKey, value, verboseLog);
      } else if (isLabel(value)) {
        addToMap(config.LabelsBySection, key, entryKey, value.substr(1, value.size() - 2),
                 verboseLog);
      } else {
        // Stored reversed, value (the field specification) to key (the output key), so two output
        // keys fed by the same specification collide and the later one wins.
        addToMap(config.FieldMapBySection, key, value, entryKey, verboseLog);
      }
    }
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes, e.g. U+00E9 becomes 0xC3 0xA9.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text a double-quoted body with backslash escapes stands for, or none
// when the body is not valid.
std::optional<std::string> unquoteBody(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    // An unescaped double quote or a raw line break makes the body invalid, as in a double-quoted
    // one-line string.
    if (c == '"' || c == '\n')
      return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash at the very end has nothing to escape and makes the body invalid.
    if (++i >= s.size())
      return std::nullopt;
    const char e = s[i++];
    switch (e) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
      case '"':
        out += e;
        continue;
      default:
        break;
    }
    // Octal takes exactly three digits, the one already read and two more: \101 gives 65, and
    // values above 255 such as \777 are refused.
    if (e >= '0' && e <= '7') {
      if (i + 2 > s.size())
        return std::nullopt;
      unsigned v = static_cast<unsigned>(e - '0');
      for (int k = 0; k < 2; ++k, ++i) {
        if (s[i] < '0' || s[i] > '7')
          return std::nullopt;
        v = v * 8 + static_cast<unsigned>(s[i] - '0');
      }
      if (v > 255)
        return std::nullopt;
      out += static_cast<char>(v);
      continue;
    }
    const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits > s.size())
      return std::nullopt;
    char32_t v = 0;
    for (size_t k = 0; k < digits; ++k, ++i) {
      const int d = hexDigit(s[i]);
      if (d < 0)
        return std::nullopt;
      v = v * 16 + static_cast<char32_t>(d);
    }
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return std::nullopt;
      appendUtf8(out, v);
    }
  }
  return out;
}

template <typename F>
void splitEach(std::string_view text, char sep, F&& f) {
  // f sees every piece, empty ones included: "a,,b" gives "a", "" and "b", and an empty text gives
  // one empty piece.
  for (;;) {
    const size_t at = text.find(sep);
    f(text.substr(0, at));
    if (at == std::string_view::npos)
      return;
    text.remove_prefix(at + 1);
  }
}

// "{Section:{key:value, } }" with sections and entries sorted for a stable log line.
std::string mapsText(const SectionMaps& maps) {
  std::vector<const SectionMaps::value_type*> sections;
  for (const auto& s : maps)
    sections.push_back(&s);
  // The maps are unordered, so sections and then entries are sorted to keep the logged line the
  // same from run to run.
  std::sort(sections.begin(), sections.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out = "{";
  for (const auto* s : sections) {
    std::vector<std::pair<std::string_view, std::string_view>> entries(s->second.begin(),
                                                                       s->second.end());
    std::sort(entries.begin(), entries.end());
    out += s->first;
    out += ":{";
    for (const auto& [k, v] : entries) {
      out += k;
      out += ':';
      out += v;
      out += ", ";
    }
    out += "} ";
  }
  out += '}';
  return out;
}

std::chrono::nanoseconds secondsClamped(int64_t seconds) {
  // kLimit is the largest whole-second count whose nanosecond value fits in int64_t. Beyond it,
  // the result saturates at the nanoseconds extremes instead of overflowing.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000;
  if (seconds > kLimit)
    return std::chrono::nanoseconds::max();
  if (seconds < -kLimit)
    return std::chrono::nanoseconds::min();
  return std::chrono::seconds(seconds);
}

// A switched-on section key without a mapping section: its events go out as
// a line of the bare header prefix, which no SIEM reads. A type switched on
// for the API to send its subtypes is only a warning: its events with a
// subtype find their sections, and only those without one go out bare.
void checkMappingSections(const ini::File& file, const SyslogConfig& config,
                          ini::Problems& problems) {
  auto check = [&](std::string_view collection, const TextSet& keys) {
    // Sorted so the problems come out in the same order on each run.
    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    for (const auto key : sorted) {
      if (file.hasSection(key))
        continue;
      const bool bySubtype = std::any_of(
          config.EventSubTypeCollection.begin(), config.EventSubTypeCollection.end(),
          [&](const std::string& sub) {
            // A subtype belongs to the type when it is the type's key, an underscore, and at least
            // one more character: "Alert_Login" belongs to "Alert", but "Alert_" and "Alerts_X" do
            // not.
            return sub.size() > key.size() + 1 && sub.starts_with(key) && sub[key.size()] == '_';
          });
      // Comparing addresses tells which collection is being checked. Only a type key gets the
      // warning form; a subtype key without a section is reported without the flag.
      if (&keys == &config.EventTypeCollection && bySubtype) {
        problems.push_back({std::string(collection), std::string(key),
                            fmt::format("there is no mapping section [{}]: its events that come "
                                        "without a subtype give lines without fields",
                                        key),
                            true});
        continue;
      }
      problems.push_back({std::string(collection), std::string(key),
                          fmt::format("switched on, but there is no mapping section [{}]: its "
                                      "events give lines without fields",
                                      key)});
    }
  };
  check("EventTypeCollection", config.EventTypeCollection);
  check("EventSubTypeCollection", config.EventSubTypeCollection);
}

}  // namespace

namespace {

// Whether the list turns `from` into `to` after it has turned each backslash
// into two: in the other order the backslash of the escape is doubled too.
bool escapesAfterBackslash(const EscapeList& list, std::string_view from, std::string_view to) {
  bool backslashDone = false;
  // Only the first pair equal to (from, to) decides, and it passes only when the
  // backslash-doubling pair stands before it. A list without that pair fails.
  for (const auto& [f, t] : list) {
    if (f == "\\" && t == "\\\\")
      backslashDone = true;
    else if (f == from && t == to)
      return backslashDone;
  }
  return false;
}

}  // namespace

ini::Problems lineProblems(const SyslogConfig& config) {
  ini::Problems problems;
  std::vector<std::string_view> sections;
  for (const auto& [section, unused] : config.HeaderFieldsBySection)
    sections.push_back(section);
  // Sorted so sections are reported in name order.
  std::sort(sections.begin(), sections.end());
  for (const auto section : sections) {
    // The find cannot fail, because the name was just taken from this same map.
    const TextMap& headers = config.HeaderFieldsBySection.find(section)->second;
    // The header is written from __header.0 up to the first number missing.
    std::vector<int64_t> numbers;
    for (const auto& [key, unused] : headers) {
      // substr(9) drops the nine characters of "__header.", which readSyslogConfig requires of
      // every key it files here. A rest that is not a whole number of at least 0 is ignored.
      if (const auto n = platform::parseInt64(std::string_view(key).substr(9)); n && *n >= 0)
        numbers.push_back(*n);
    }
    std::sort(numbers.begin(), numbers.end());
    // After sorting, the i-th number must equal i, and the first mismatch is where the header
    // stops. E.g. 0, 1, 3 reports __header.3 because __header.2 is missing, and a set starting at
    // 1 reports __header.1.
    for (size_t i = 0; i < numbers.size(); ++i) {
      if (numbers[i] == static_cast<int64_t>(i))
        continue;
      problems.push_back(
          {std::string(section), fmt::format("__header.{}", numbers[i]),
           fmt::format("__header.{} is missing: the header ends before it, so this field and "
                       "those after it are never written",
                       i)});
      break;
    }
  }

  // A key that a SIEM cannot read as one: a blank ends it, the key/value
  // delimiter splits it.
  std::vector<std::pair<std::string_view, std::string_view>> keys;
  // Labels give their output keys as the inner map's keys, field mappings as its values.
  for (const auto& [section, labels] : config.LabelsBySection)
    for (const auto& [key, unused] : labels)
      keys.emplace_back(section, key);
  for (const auto& [section, fields] : config.FieldMapBySection)
    for (const auto& [unused, key] : fields)
      keys.emplace_back(section, key);
  // Sorted by section, then key, for a stable order of problems.
  std::sort(keys.begin(), keys.end());
  for (const auto& [section, key] : keys) {
    // A key with a blank gets only that problem. The delimiter is looked for only when it is not
    // empty, since an empty string would be found in every key.
    if (key.find_first_of(" \t") != std::string_view::npos)
      problems.push_back(
          {std::string(section), std::string(key),
           "the output key has a blank: a SIEM reads only its last word as the key"});
    else if (!config.KeyValDelim.empty() && key.find(config.KeyValDelim) != std::string_view::npos)
      problems.push_back({std::string(section), std::string(key),
                          fmt::format("the output key holds the key/value delimiter {}",
                                      platform::quote(config.KeyValDelim))});
  }

  // In CEF a value that keeps its "=" or "|" can forge a key or a header
  // field; a backslash left as it is would undo the escape after it.
  if (config.HeaderPrefix.starts_with("CEF:")) {
    // escape_ext guards the key=value pairs of the extension; escape_header guards the '|' between
    // header fields.
    if (!escapesAfterBackslash(config.ExtEscapeSeq, "=", "\\="))
      problems.push_back({"Syslog", "escape_ext",
                          "with a CEF header_prefix a value can forge a key: the list must turn "
                          "\\ into \\\\ and then = into \\="});
    if (!escapesAfterBackslash(config.HeaderEscapeSeq, "|", "\\|"))
      problems.push_back({"Syslog", "escape_header",
                          "with a CEF header_prefix a value can forge a header field: the list "
                          "must turn \\ into \\\\ and then | into \\|"});
    // A line break left in a value is written \n, which CEF allows in the
    // extension only: a header holding it no longer parses.
    constexpr std::string_view kBreaks[] = {"\n", "\r"};
    // Both "\n" and "\r" must appear as a from in the header list. What they map to is not
    // checked, and a miss is only a warning.
    const bool breaksMapped =
        std::all_of(std::begin(kBreaks), std::end(kBreaks), [&](std::string_view brk) {
          return std::any_of(config.HeaderEscapeSeq.begin(), config.HeaderEscapeSeq.end(),
                             [&](const auto& e) { return e.first == brk; });
        });
    if (!breaksMapped)
      problems.push_back({"Syslog", "escape_header",
                          "a line break in a header value is written \\n, which a CEF header "
                          "does not allow: map \"\\n\" and \"\\r\" to a blank",
                          true});
  }
  return problems;
}

std::string setText(const TextSet& set) {
  // Sorted so the text does not depend on the set's iteration order. In the format, the doubled
  // braces are fmt's way of writing literal braces.
  std::vector<std::string_view> items(set.begin(), set.end());
  std::sort(items.begin(), items.end());
  return fmt::format("Set{{{}}}", fmt::join(items, ", "));
}

std::string SyslogConfig::String() const {
  // Not every field is shown: the TLS paths, escape lists and header fields, among others, are
  // left out.
  return fmt::format(
      "{{Host: {}, Port: {},Protocol: {}, Header: {}, KeyValDelim: {}, FieldDelim: {}, "
      "MaxLength: {}, TimeFields: {}, TimeFormat: {}, EventTypeField: {}, EventSubTypeField: "
      "{}, EventSubTypeCollection: {}, LabelsBySection: {}, FieldMapBySection: {}, "
      "SendToServer: {}}}",
      Host, Port, Protocol, HeaderPrefix, KeyValDelim, FieldDelim, MaxLength, setText(TimeFields),
      TimeFormat.text(), EventTypeField, EventSubTypeField, setText(EventSubTypeCollection),
      mapsText(LabelsBySection), mapsText(FieldMapBySection), platform::boolText(SendToServer));
}

std::shared_ptr<SyslogConfig> readSyslogConfig(const ini::File& file,
                                               const ini::OrderedSection& order, bool verboseLog,
                                               ini::Problems& problems) {
  // Each setting is read on its own and its problems are appended, so one bad key does not hide
  // the others. The record is returned even when problems exist.
  auto config = std::make_shared<SyslogConfig>();
  auto get = [&](std::string_view key) { return file.get("Syslog", key); };
  // A problem of the key in this system's words, shown with the key.
  auto note = [&](std::string_view key, std::string text, bool warning = false) {
    problems.push_back({"Syslog", std::string(key), std::move(text), warning});
  };
  // One of the reader's own errors, whose text a start shows as it is.
  auto error = [&](std::string_view key, platform::Error e) {
    problems.push_back(
        {.section = "Syslog", .key = std::string(key), .text = e.text(), .readerText = true});
  };
  auto missing = [&](std::string_view key) {
    error(key, platform::Error(fmt::format("missing {} configuration for Syslog", key)));
  };
  // A required text setting: the value as written, or the "missing" error.
  auto required = [&](std::string_view key, std::string& field) {
    if (const auto* v = get(key))
      field = *v;
    else
      missing(key);
  };

  // send_to_syslog_server is required. It is read first because it decides below whether host,
  // protocol and port are required.
  if (const auto* v = get("send_to_syslog_server")) {
    if (const auto b = platform::parseBool(*v))
      config->SendToServer = *b;
    else
      error("send_to_syslog_server",
            platform::Error("invalid send_to_syslog_server configuration value:  " + *v));
  } else {
    error("send_to_syslog_server", platform::Error("missing send_to_syslog_server configuration"));
  }

  if (const auto* v = get("enable_syslog_header")) {
    if (const auto b = platform::parseBool(*v))
      config->EnableSyslogHeader = *b;
    else
      error("enable_syslog_header",
            platform::Error("invalid syslog_header configuration value:  " + *v));
  }

  // tag is kept, and required, only when the syslog header is on, which relies on
  // enable_syslog_header being read just before.
  if (const auto* v = get("tag")) {
    if (config->EnableSyslogHeader)
      config->Tag = *v;
  } else if (config->EnableSyslogHeader) {
    missing("tag");
  }

  // A closed set of names: the position of the value, or the default's with
  // a problem of the key.
  auto choose = [&](std::string_view key, std::span<const std::string_view> names,
                    size_t fallback) {
    const auto* v = get(key);
    // An absent or empty value gives the fallback silently; an unknown name gives the fallback
    // plus a problem. Matching is exact, case included.
    if (v == nullptr || v->empty())
      return fallback;
    const auto at = std::find(names.begin(), names.end(), *v);
    if (at != names.end())
      return static_cast<size_t>(at - names.begin());
    note(key, fmt::format("{} is not one of {}", platform::quote(*v), fmt::join(names, ", ")));
    return fallback;
  };
  static constexpr std::string_view kHeaders[] = {"classic", "rfc3164", "rfc5424"};
  static constexpr std::string_view kFacilities[] = {
      "kern",   "user",   "mail",     "daemon", "auth",   "syslog",   "lpr",     "news",
      "uucp",   "cron",   "authpriv", "ftp",    "ntp",    "security", "console", "solaris-cron",
      "local0", "local1", "local2",   "local3", "local4", "local5",   "local6",  "local7"};
  static constexpr std::string_view kSeverities[] = {"emerg",   "alert",  "crit", "err",
                                                     "warning", "notice", "info", "debug"};
  static constexpr std::string_view kFramings[] = {"newline", "octet-counting"};
  // The position is the value: "rfc5424" is 2, which is Header::Rfc5424 by the enum's order;
  // facility "local0" is 16 and severity "info" is 6, matching the syslog numbers.
  config->HeaderFormat = static_cast<SyslogConfig::Header>(choose("header_format", kHeaders, 0));
  config->Facility = static_cast<int>(choose("facility", kFacilities, 1));
  config->Severity = static_cast<int>(choose("severity", kSeverities, 6));
  // Any framing other than "octet-counting" means newline framing.
  config->OctetCounting = choose("framing", kFramings, 0) == 1;

  if (const auto* v = get("host"))
    config->Host = *v;
  else if (config->SendToServer)
    missing("host");

  {
    const auto* v = get("protocol");
    // An absent protocol is reported as missing when SendToServer is set. Otherwise it is taken as
    // empty text, which the check below reports as unsupported.
    if (v == nullptr && config->SendToServer) {
      missing("protocol");
    } else {
      const std::string protocol = v ? *v : std::string();
      auto lower = protocol;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // Compared in lower case but stored as written, so "TCP" is accepted and kept as "TCP"; the
      // framing checks below therefore use strcasecmp.
      if (lower != "udp" && lower != "tcp" && lower != "relp")
        error("protocol", platform::Error("unsupported protocol for Syslog. Supported protocols "
                                          "are udp, tcp or relp"));
      config->Protocol = protocol;
    }
  }
  // findKey's result is dereferenced, so the settings key table must hold Syslog/relp_window.
  config->RelpWindow = settings::wholeNumberOrDefault(*settings::findKey("Syslog", "relp_window"),
                                                      get("relp_window"));

  if (const auto* v = get("port")) {
    // An empty port keeps the default 514, and an unreadable one becomes the parser's error.
    if (!v->empty()) {
      if (const auto n = platform::parseInt64(*v))
        config->Port = *n;
      else
        error("port", n.error());
    }
  } else if (config->SendToServer) {
    missing("port");
  }

  required("header_prefix", config->HeaderPrefix);

  if (const auto* v = get("header_delim")) {
    // Surrounding blanks are trimmed, and a value of only blanks becomes one space, which keeps
    // HeaderDelim non-empty.
    config->HeaderDelim = platform::trimSpace(*v);
    if (config->HeaderDelim.empty())
      config->HeaderDelim = " ";
  } else {
    missing("header_delim");
  }

  required("key_val_delim", config->KeyValDelim);

  if (const auto* v = get("field_delim")) {
    std::string delim;
    // Only the two-character sequence \t becomes a tab; every other character, a lone backslash
    // included, is copied. An empty result becomes one space.
    for (size_t i = 0; i < v->size(); ++i) {
      if ((*v)[i] == '\\' && i + 1 < v->size() && (*v)[i + 1] == 't') {
        delim += '\t';
        ++i;
      } else {
        delim += (*v)[i];
      }
    }
    config->FieldDelim = delim.empty() ? " " : delim;
  } else {
    missing("field_delim");
  }

  required("val_enclosure", config->ValueEnclosure);

  if (const auto* v = get("time_fields")) {
    // Each comma-separated name is trimmed and stored, so an empty piece, as in "a,,b", adds an
    // empty name.
    splitEach(*v, ',', [&](std::string_view piece) {
      config->TimeFields.emplace(platform::trimSpace(piece));
    });
  } else {
    missing("time_fields");
  }

  if (const auto* v = get("time_format"); v != nullptr && !v->empty()) {
    // An empty or absent time_format keeps the default pattern. A problem of the pattern is noted
    // with its own warning flag.
    config->TimeFormat = TimePattern::replace(*v);
    if (auto problem = config->TimeFormat.problem())
      note("time_format", std::move(problem->text), problem->warning);
  }

  required("event_type_field", config->EventTypeField);
  required("event_subtype_field", config->EventSubTypeField);

  if (const auto* v = get("max_length")) {
    if (const auto n = platform::parseInt64(*v))
      config->MaxLength = *n;
    else
      error("max_length", n.error());
  } else {
    missing("max_length");
  }

  // keys_ordered is optional: absent or empty only logs a warning and keeps false.
  if (const auto* v = get("keys_ordered"); v == nullptr || v->empty()) {
    platform::logLine(
        "WARN[config]: The keys_ordered configuration property was not found using default "
        "value false");
  } else if (const auto b = platform::parseBool(*v)) {
    config->KeyOrder = *b;
  } else {
    note("keys_ordered", fmt::format("invalid value {}: not a boolean", platform::quote(*v)));
  }

  // Types come first, then subtypes, and only then checkMappingSections, which needs both
  // collections filled.
  processCollection(file, order, "EventTypeCollection", config->EventTypeCollection, *config,
                    problems, verboseLog);
  processCollection(file, order, "EventSubTypeCollection", config->EventSubTypeCollection, *config,
                    problems, verboseLog);
  checkMappingSections(file, *config, problems);

  // Empty is the default, plain text; any other value that is not a boolean
  // ("yes", "on") is refused rather than taken as plain text without a word.
  if (const auto* v = get("use_tls"); v != nullptr && !v->empty()) {
    if (const auto b = platform::parseBool(*v))
      config->UseTLS = *b;
    else
      error("use_tls", platform::Error("invalid use_tls configuration value:  " + *v));
  }
  // These only warn, and OctetCounting stays as read. strcasecmp matches a protocol stored in any
  // case.
  if (config->OctetCounting && ::strcasecmp(config->Protocol.c_str(), "udp") == 0 &&
      !config->UseTLS)
    note("framing", "octet counting frames TCP and TLS streams; each datagram is one message",
         true);
  if (config->OctetCounting && ::strcasecmp(config->Protocol.c_str(), "relp") == 0)
    note("framing", "a RELP frame carries its message's length: framing does not apply", true);
  if (const auto* v = get("ca_path"))
    config->TLSCAPath = *v;
  if (const auto* v = get("cert_path"))
    config->TLSCertPath = *v;
  if (const auto* v = get("key_path"))
    config->TLSKeyPath = *v;
  // Certificate paths set without use_tls are only logged, not added to problems.
  if (!config->UseTLS && (!config->TLSCertPath.empty() || !config->TLSKeyPath.empty())) {
    platform::logLine(
        "WARN[config]: cert_path or key_path is set but use_tls is not true: syslog is sent "
        "without TLS");
  }

  // Each escape list is required, and every text parseSyslogEscapes reports becomes a problem of
  // its key without the warning flag.
  auto escapes = [&](std::string_view key, EscapeList& list, std::string_view missingText) {
    const auto* v = get(key);
    if (v == nullptr) {
      error(key, platform::Error(std::string(missingText)));
      return;
    }
    // A pair that is not taken leaves its character unescaped: refused
    // rather than skipped, as a value could then forge what it stands for.
    std::vector<std::string> pieces;
    list = parseSyslogEscapes(*v, &pieces);
    for (auto& text : pieces)
      note(key, std::move(text));
  };
  escapes("escape_header", config->HeaderEscapeSeq,
          "missing/invalid syslog header escape configuration");
  escapes("escape_ext", config->ExtEscapeSeq, "missing/invalid syslog ext escape configuration");

  const auto* retry = get("retry_interval_secs");
  const auto seconds = retry ? platform::parseInt64(*retry) : platform::Result<int64_t>();
  // No wait between attempts is a busy loop against a server that is down.
  const bool retryValid = retry != nullptr && seconds && *seconds > 0;
  const char* const retryText = "missing/invalid syslog retry interval configuration";
  if (!retryValid)
    error("retry_interval_secs", platform::Error(retryText));
  else
    config->RetryInterval = secondsClamped(*seconds);
  config->OrderedKeys = order;
  config->VerboseLog = verboseLog;
  return config;
}

std::pair<std::shared_ptr<SyslogConfig>, std::vector<platform::Error>> loadSyslogConfig(
    const ini::File& file, const ini::OrderedSection& order, bool verboseLog) {
  ini::Problems problems;
  auto config = readSyslogConfig(file, order, verboseLog, problems);
  std::vector<platform::Error> errors;
  // ini::errorTexts decides which problems refuse the file. Any error leaves the record null, so
  // exactly one of the record and the error list is set.
  for (auto& text : ini::errorTexts(problems))
    errors.emplace_back(std::move(text));
  if (!errors.empty())
    config = nullptr;
  return {std::move(config), std::move(errors)};
}

EscapeList parseSyslogEscapes(std::string_view value, std::vector<std::string>* problems) {
  EscapeList list;
  splitEach(value, ',', [&](std::string_view piece) {
    const size_t colon = piece.find(':');
    // A piece needs exactly one ':', so a colon can be part of a from or to only as an escape.
    if (colon == std::string_view::npos || piece.find(':', colon + 1) != std::string_view::npos) {
      platform::logf("ERROR[config]: Malformed syslog escape configuration: {}", piece);
      // An empty value is an empty list, whatever the log line says.
      if (problems != nullptr && !value.empty())
        problems->push_back(
            fmt::format("malformed escape pair {}, skipped", platform::quote(piece)));
      return;
    }
    auto part = [problems](std::string_view p) {
      // Double quotes are stripped from both ends in any number, so a quoted part and the same
      // part unquoted give the same result.
      while (!p.empty() && p.back() == '"')
        p.remove_suffix(1);
      while (!p.empty() && p.front() == '"')
        p.remove_prefix(1);
      // Kept as written when it does not read as escaped text: an unknown
      // escape such as \q stands for itself.
      if (problems != nullptr && p.size() >= 2 && !unquoteBody(p))
        problems->push_back(fmt::format(
            "{} is not valid escaped text (an unknown escape or a stray quote) and is taken as "
            "written",
            platform::quote(p)));
      return selectiveUnquote(p);
    };
    // The part before the colon is what gets replaced; the part after it is the replacement.
    list.emplace_back(part(piece.substr(0, colon)), part(piece.substr(colon + 1)));
  });
  return list;
}

std::string selectiveUnquote(std::string_view text) {
  // One character is kept as it is, so a lone backslash stays a backslash instead of failing as an
  // escape with nothing after it.
  if (text.size() < 2)
    return std::string(text);
  if (auto unquoted = unquoteBody(text))
    return std::move(*unquoted);
  // An invalid body falls back to the raw text: "\q" stays two characters, backslash and q.
  return std::string(text);
}

}  // namespace quorlaneclient
