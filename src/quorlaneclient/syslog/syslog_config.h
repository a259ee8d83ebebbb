#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "quorlaneclient/syslog/time_pattern.h"
#include "settings/ini.h"

namespace quorlaneclient {

// (from, to) pairs applied in list order by the escaping of the line builder.
using EscapeList = std::vector<std::pair<std::string, std::string>>;

// Text sets and maps searchable by string_view without a copy.
using TextSet = std::unordered_set<std::string, ini::StringHash, std::equal_to<>>;
using TextMap = std::unordered_map<std::string, std::string, ini::StringHash, std::equal_to<>>;
// Section key to that section's entries.
using SectionMaps = std::unordered_map<std::string, TextMap, ini::StringHash, std::equal_to<>>;

// The settings of one syslog feed handler, read once by readSyslogConfig and
// read-only afterwards: plain values, no open file or logger.
struct SyslogConfig {
  std::string Host;
  int64_t Port = 514;
  std::string Protocol;  // "udp", "tcp" or "relp" in any case, as written
  // RELP: messages sent and not yet acknowledged at most.
  int64_t RelpWindow = 512;
  std::string Tag;  // empty unless EnableSyslogHeader
  std::string HeaderPrefix;
  std::string HeaderDelim;  // never empty
  std::string KeyValDelim;
  std::string FieldDelim;  // never empty
  std::string ValueEnclosure;
  int64_t MaxLength = 0;
  TextSet TimeFields;
  TimePattern TimeFormat;
  std::string EventTypeField;
  std::string EventSubTypeField;
  TextSet EventTypeCollection;
  TextSet EventSubTypeCollection;
  SectionMaps LabelsBySection;        // section key -> output key -> label text
  SectionMaps FieldMapBySection;      // section key -> field specification -> output key
  SectionMaps HeaderFieldsBySection;  // section key -> "__header.N" -> value specification
  bool SendToServer = false;
  bool EnableSyslogHeader = false;
  // The header the transport writes with EnableSyslogHeader: "<1> TIME HOST
  // TAG[PID]: " (classic), or a standard one that receivers file by its
  // facility and severity.
  enum class Header { Classic, Rfc3164, Rfc5424 };
  Header HeaderFormat = Header::Classic;
  int Facility = 1;            // user; the standard headers only
  int Severity = 6;            // info; the standard headers only
  bool OctetCounting = false;  // RFC 6587 framing over TCP and TLS
  bool UseTLS = false;
  std::string TLSCAPath;
  std::string TLSCertPath;
  std::string TLSKeyPath;
  EscapeList HeaderEscapeSeq;
  EscapeList ExtEscapeSeq;
  std::chrono::nanoseconds RetryInterval{0};
  ini::OrderedSection OrderedKeys;  // the whole file's ordered view
  bool KeyOrder = false;
  bool VerboseLog = false;

  // The one-line form the client wrapper logs at start.
  std::string String() const;
};

// Reads the section "Syslog", the two collection sections and the mapping
// sections they switch on into a record, as far as it can be read, and lists
// every problem found with its section and key, in the order the keys are
// examined: the errors that refuse the file and the warnings a start logs.
std::shared_ptr<SyslogConfig> readSyslogConfig(const ini::File& file,
                                               const ini::OrderedSection& order, bool verboseLog,
                                               ini::Problems& problems);

// The same for a caller that only wants a usable record: exactly one of the
// two results is present, the record or the texts of its errors.
std::pair<std::shared_ptr<SyslogConfig>, std::vector<platform::Error>> loadSyslogConfig(
    const ini::File& file, const ini::OrderedSection& order, bool verboseLog);

// What makes the lines of a readable configuration wrong, with the section
// and key at fault: header fields with a gap in their numbers, output keys
// with a blank or the key/value delimiter in them, and, for a CEF
// header_prefix, escape lists that let a value forge a key or a header field.
ini::Problems lineProblems(const SyslogConfig& config);

// "escape_header"/"escape_ext": comma-separated from:to pieces; malformed
// pieces are logged and skipped. With `problems`, each malformed pair and
// each part that is not valid escaped text is described there.
EscapeList parseSyslogEscapes(std::string_view value, std::vector<std::string>* problems = nullptr);
// The text a backslash-escaped body stands for (\n, \\, \x3a, \u00e9, ...), or
// the text unchanged when it is shorter than two characters or not a valid body.
std::string selectiveUnquote(std::string_view text);

// "Set{a, b}".
std::string setText(const TextSet& set);

}  // namespace quorlaneclient
