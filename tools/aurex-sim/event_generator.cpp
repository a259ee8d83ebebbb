#include "event_generator.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/json.hpp>

namespace aurexsim {

namespace {

// splitmix64: a cheap, well-mixed hash that makes every member of an event a
// pure function of (partition, offset).
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A value below n from a well-mixed hash; a multiply instead of a division,
// which would cost more than the rest of a member.
uint64_t below(uint64_t hash, uint64_t n) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(hash) * n) >> 64);
}

uint64_t eventSeed(int partition, uint64_t offset) {
  return mix((static_cast<uint64_t>(static_cast<uint32_t>(partition)) << 48) ^ mix(offset));
}

// The text as a JSON string: escaped and in double quotes.
std::string quoted(std::string_view text) {
  return boost::json::serialize(boost::json::string(text));
}

// A list of texts kept as JSON strings (escaped, in quotes), ready to be appended.
class Pool {
 public:
  Pool(std::initializer_list<std::string_view> texts) {
    for (auto text : texts)
      escaped_.push_back(quoted(text));
  }
  const std::string& pick(uint64_t hash, uint64_t salt) const {
    return escaped_[below(mix(hash ^ (salt * 0x2545f4914f6cdd1dULL)), escaped_.size())];
  }

 private:
  std::vector<std::string> escaped_;
};

// Texts chosen to exercise a consumer: quotes, backslashes, the characters <, >
// and &, delimiters such as = and |, and non-ASCII letters.
const Pool kUsers = {"alice",   "bob",        "carol.admin",         "svc_backup", "Zoë Ångström",
                     "o'brien", "ACME\\dave", "eve \"the auditor\"", "mallory",    "trent@acme.io"};
const Pool kComputers = {"WKS-0042", "srv-db-01", "LAPTOP-7F3KQ", "build-agent-3",
                         "dc01.acme.local"};
const Pool kLoginDetails = {
    "User logon succeeded",
    "password accepted for user",
    "logon failure: unknown user name or bad password <attempt 3> & account not locked",
    "interactive logon with \"smart card\" credentials",
    "RDP session opened key=value|pipe",
};
const Pool kAuditDetails = {
    "Updated policy \"default\" for group Admins",
    "API client created & scopes granted",
    "user session revoked <admin action>",
    "login from new device; MFA=passed",
};
const Pool kDetectionDetails = {
    "A process attempted to dump credentials from lsass.exe",
    "Suspicious PowerShell: -EncodedCommand <base64> & hidden window",
    "Ransomware-like file renames detected (count=42)",
    "Known malware \"Emotet\" blocked; file quarantined",
};
const Pool kGenericDetails = {
    "Activity recorded for host",
    "Configuration value changed: a=b|c",
    "Event with unicode: Grüße, 東京, ✓",
};
const Pool kOperations = {"userAuthenticate", "updateUser", "revokeSession", "createAPIClient",
                          "changePolicy"};
const Pool kServices = {"Identity", "API Gateway", "Policy Manager", "Console"};
const Pool kAuditSubTypes = {"login", "userAction", "apiCall", "policyChange"};
const std::array<std::string_view, 5> kAuditKeys = {
    "{\"Key\":\"target_name\",\"ValueString\":", "{\"Key\":\"scope\",\"ValueString\":",
    "{\"Key\":\"APIClientID\",\"ValueString\":", "{\"Key\":\"trace_id\",\"ValueString\":",
    "{\"Key\":\"action\",\"ValueString\":"};
const Pool kAuditValues = {"Admins", "read:events write:hosts", "default policy",
                           "Zoë",    "C:\\ProgramData\\agent",  "a=b"};
const Pool kTactics = {"Credential Access", "Execution", "Persistence", "Defense Evasion",
                       "Impact"};
const Pool kTechniques = {"OS Credential Dumping", "PowerShell", "Scheduled Task",
                          "Obfuscated Files or Information", "Data Encrypted for Impact"};
const Pool kFileNames = {"lsass.exe", "powershell.exe", "schtasks.exe", "invoice.pdf.exe",
                         "rundll32.exe"};
const Pool kFilePaths = {"C:\\Windows\\System32\\", "C:\\Users\\Public\\Downloads\\",
                         "\\Device\\HarddiskVolume3\\Temp\\"};
const Pool kCommandLines = {
    "powershell.exe -NoProfile -EncodedCommand SQBFAFgA",
    "\"C:\\Windows\\System32\\rundll32.exe\" comsvcs.dll, MiniDump 624 C:\\temp\\out.dmp full",
    "schtasks /create /tn \"Updater\" /tr C:\\ProgramData\\u.exe /sc onlogon",
};
constexpr std::array<std::string_view, 6> kSeverityNames = {
    "\"Unknown\"", "\"Informational\"", "\"Low\"", "\"Medium\"", "\"High\"", "\"Critical\""};

constexpr std::string_view kCustomerId = "\"3f5c1c9ae0b14c5e9d8f6a7b2c4d1e0f\"";
// 2024-03-07T08:05:01Z; event i is stamped a quarter second after event i-1.
constexpr uint64_t kBaseMillis = 1709798701000ULL;
constexpr std::string_view kFiller =
    " lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt"
    " ut labore et dolore magna aliqua";

enum class Kind { Login, Audit, Detection, Generic };

Kind kindOf(std::string_view type) {
  if (type.find("Audit") != std::string_view::npos)
    return Kind::Audit;
  if (type.find("Detection") != std::string_view::npos)
    return Kind::Detection;
  if (type.find("Login") != std::string_view::npos || type.find("Auth") != std::string_view::npos)
    return Kind::Login;
  return Kind::Generic;
}

// Writes one event either nested ({"metadata":{"offset":1}}) or flattened with
// dotted names ({"metadata.offset":1}). Arrays stay arrays in both forms. It
// writes through a raw pointer into space the caller reserved: the generator is
// on the benchmark's hot path, and per-piece string appends cost more than the
// rest of the work together.
// A member name in both forms, quoted and followed by the colon, so that
// writing it is one copy.
struct Key {
  std::string_view nested;
  std::string_view flat;
};
#define AUREX_KEY(group, name)                 \
  Key {                                        \
    "\"" name "\":", "\"" group "." name "\":" \
  }
#define AUREX_TOP_KEY(name)          \
  Key {                              \
    "\"" name "\":", "\"" name "\":" \
  }

class EventWriter {
 public:
  EventWriter(char* begin, char* end, bool flat) : p_(begin), end_(end), flat_(flat) { raw("{"); }

  void beginGroup(Key group) {
    inGroup_ = true;
    if (!flat_) {
      separate(firstTop_);
      raw(group.nested);
      raw("{");
      firstInGroup_ = true;
    }
  }
  void endGroup() {
    if (!flat_)
      raw("}");
    inGroup_ = false;
  }
  void end() { raw("}\n"); }

  // value: a JSON string, already escaped and quoted.
  void text(Key name, std::string_view value) {
    key(name);
    raw(value);
  }
  void number(Key name, uint64_t value) {
    key(name);
    decimal(value);
  }
  void boolean(Key name, bool value) {
    key(name);
    raw(value ? "true" : "false");
  }
  // Writes the member name; the caller then writes the value.
  void key(Key name) {
    separate(flat_ || !inGroup_ ? firstTop_ : firstInGroup_);
    raw(flat_ ? name.flat : name.nested);
  }

  void raw(std::string_view text) {
    if (text.size() > static_cast<size_t>(end_ - p_)) {
      overflow_ = true;
      return;
    }
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }
  void decimal(uint64_t value) {
    const fmt::format_int digits(value);
    raw(std::string_view(digits.data(), digits.size()));
  }
  void hex(uint64_t value, int width) {
    char digits[16];
    for (int i = width - 1; i >= 0; --i, value >>= 4)
      digits[i] = "0123456789abcdef"[value & 0xf];
    raw(std::string_view(digits, static_cast<size_t>(width)));
  }

  char* position() const { return p_; }
  bool overflowed() const { return overflow_; }

 private:
  void separate(bool& first) {
    if (!first)
      raw(",");
    first = false;
  }

  char* p_;
  char* end_;
  bool flat_;
  bool overflow_ = false;
  bool inGroup_ = false;
  bool firstTop_ = true;
  bool firstInGroup_ = true;
};

void appendIp(EventWriter& w, Key name, uint64_t h, bool local) {
  w.key(name);
  if (local) {
    w.raw("\"10.");
    w.decimal((h >> 8) & 0xff);
    w.raw(".");
    w.decimal((h >> 16) & 0xff);
    w.raw(".");
  } else {
    w.raw((h & 1) ? "\"203.0.113." : "\"198.51.100.");
  }
  w.decimal(1 + below(h, 254));
  w.raw("\"");
}

uint64_t processId(uint64_t h) {
  // One event in four carries an id above 2^53, which a double cannot hold.
  if ((h & 3) == 0)
    return 9007199254740993ULL + 2 * below(h, 1000000);
  return 100 + below(h, 60000);
}

// Room for the longest event before padding: every member at its longest
// pooled text is far below this.
constexpr size_t kMaxNaturalEvent = 8192;

// Writes the members of one event; returns where the Detail text ends, which is
// where padding goes.
char* writeEvent(EventWriter& w, std::string_view quotedType, Kind kind, int partition,
                 uint64_t offset) {
  const uint64_t h = eventSeed(partition, offset);
  const int severity = 1 + static_cast<int>(below(mix(h ^ 7), 5));

  w.beginGroup(AUREX_TOP_KEY("metadata"));
  w.text(AUREX_KEY("metadata", "customerIDString"), kCustomerId);
  w.number(AUREX_KEY("metadata", "offset"), offset);
  w.text(AUREX_KEY("metadata", "eventType"), quotedType);
  if (kind == Kind::Audit)
    w.text(AUREX_KEY("metadata", "eventSubType"), kAuditSubTypes.pick(h, 1));
  w.number(AUREX_KEY("metadata", "eventCreationTime"),
           kBaseMillis + offset * 250 + static_cast<uint64_t>(partition));
  w.text(AUREX_KEY("metadata", "version"), "\"1.0\"");
  w.endGroup();

  w.beginGroup(AUREX_TOP_KEY("event"));
  const Pool* details = &kGenericDetails;
  switch (kind) {
    case Kind::Login:
      w.text(AUREX_KEY("event", "UserName"), kUsers.pick(h, 2));
      appendIp(w, AUREX_KEY("event", "UserIp"), mix(h ^ 3), false);
      w.text(AUREX_KEY("event", "ComputerName"), kComputers.pick(h, 4));
      appendIp(w, AUREX_KEY("event", "LocalIP"), mix(h ^ 5), true);
      w.number(AUREX_KEY("event", "LogonType"), 2 + below(mix(h ^ 6), 10));
      w.boolean(AUREX_KEY("event", "Success"), below(mix(h ^ 8), 5) != 0);
      w.number(AUREX_KEY("event", "Severity"), severity);
      w.number(AUREX_KEY("event", "ProcessId"), processId(mix(h ^ 9)));
      details = &kLoginDetails;
      break;
    case Kind::Audit:
      w.text(AUREX_KEY("event", "UserName"), kUsers.pick(h, 2));
      appendIp(w, AUREX_KEY("event", "UserIp"), mix(h ^ 3), false);
      w.text(AUREX_KEY("event", "OperationName"), kOperations.pick(h, 4));
      w.text(AUREX_KEY("event", "ServiceName"), kServices.pick(h, 5));
      w.boolean(AUREX_KEY("event", "Success"), below(mix(h ^ 8), 5) != 0);
      w.number(AUREX_KEY("event", "Severity"), severity);
      w.number(AUREX_KEY("event", "UTCTimestamp"), (kBaseMillis + offset * 250) / 1000);
      details = &kAuditDetails;
      break;
    case Kind::Detection: {
      const uint64_t d = mix(h ^ 11);
      w.text(AUREX_KEY("event", "ComputerName"), kComputers.pick(h, 4));
      w.text(AUREX_KEY("event", "UserName"), kUsers.pick(h, 2));
      appendIp(w, AUREX_KEY("event", "LocalIP"), mix(h ^ 5), true);
      w.key(AUREX_KEY("event", "MACAddress"));
      w.raw("\"00-50-56-");
      w.hex(d & 0xff, 2);
      w.raw("-");
      w.hex((d >> 8) & 0xff, 2);
      w.raw("-");
      w.hex((d >> 16) & 0xff, 2);
      w.raw("\"");
      w.number(AUREX_KEY("event", "Severity"), severity);
      w.text(AUREX_KEY("event", "SeverityName"), kSeverityNames[severity]);
      w.text(AUREX_KEY("event", "Tactic"), kTactics.pick(h, 12));
      w.text(AUREX_KEY("event", "Technique"), kTechniques.pick(h, 13));
      w.text(AUREX_KEY("event", "FileName"), kFileNames.pick(h, 14));
      w.text(AUREX_KEY("event", "FilePath"), kFilePaths.pick(h, 15));
      w.text(AUREX_KEY("event", "CommandLine"), kCommandLines.pick(h, 16));
      w.key(AUREX_KEY("event", "SHA256String"));
      w.raw("\"");
      for (uint64_t i = 1; i <= 4; ++i)
        w.hex(mix(d ^ i), 16);
      w.raw("\"");
      w.number(AUREX_KEY("event", "ProcessId"), processId(mix(h ^ 9)));
      w.number(AUREX_KEY("event", "ParentProcessId"), processId(mix(h ^ 10)));
      w.key(AUREX_KEY("event", "DetectId"));
      w.raw("\"ldt:");
      w.hex(mix(d ^ 5), 16);
      w.raw(":");
      w.decimal(offset);
      w.raw("\"");
      details = &kDetectionDetails;
      break;
    }
    case Kind::Generic:
      w.text(AUREX_KEY("event", "UserName"), kUsers.pick(h, 2));
      appendIp(w, AUREX_KEY("event", "UserIp"), mix(h ^ 3), false);
      w.text(AUREX_KEY("event", "ComputerName"), kComputers.pick(h, 4));
      appendIp(w, AUREX_KEY("event", "LocalIP"), mix(h ^ 5), true);
      w.number(AUREX_KEY("event", "Severity"), severity);
      w.number(AUREX_KEY("event", "ProcessId"), processId(mix(h ^ 9)));
      break;
  }
  // Detail comes last in the event so that padding it moves only a short tail.
  w.text(AUREX_KEY("event", "Detail"), details->pick(h, 17));
  char* detailEnd = w.position() - 1;  // before the closing quote
  w.endGroup();

  if (kind == Kind::Audit) {
    // Kept beside metadata and event, and as an array in both forms, where the
    // consumers look for it.
    w.key(AUREX_TOP_KEY("AuditKeyValues"));
    w.raw("[");
    const uint64_t pairs = 1 + below(mix(h ^ 18), 3);
    for (uint64_t i = 0; i < pairs; ++i) {
      if (i > 0)
        w.raw(",");
      w.raw(kAuditKeys[(below(mix(h ^ 19), kAuditKeys.size()) + i) % kAuditKeys.size()]);
      w.raw(kAuditValues.pick(h, 20 + i));
      w.raw("}");
    }
    w.raw("]");
  }
  w.end();
  return detailEnd;
}

}  // namespace

EventGenerator::EventGenerator(std::vector<std::string> eventTypes, size_t eventSize)
    : types_(std::move(eventTypes)), eventSize_(eventSize) {
  if (types_.empty())
    types_.push_back("LoginEvent");
  for (const auto& type : types_) {
    quotedTypes_.push_back(quoted(type));
    kinds_.push_back(static_cast<int>(kindOf(type)));
  }
}

size_t EventGenerator::typeIndex(int partition, uint64_t offset) const {
  return below(mix(eventSeed(partition, offset) ^ 0x5bd1e995ULL), types_.size());
}

void EventGenerator::append(std::string& out, int partition, uint64_t offset,
                            EventFormat format) const {
  const size_t start = out.size();
  size_t detailEnd = 0;
  out.resize_and_overwrite(start + kMaxNaturalEvent, [&](char* data, size_t size) {
    EventWriter w(data + start, data + size, format == EventFormat::FlatJson);
    const size_t type = typeIndex(partition, offset);
    detailEnd =
        writeEvent(w, quotedTypes_[type], static_cast<Kind>(kinds_[type]), partition, offset) -
        data;
    if (w.overflowed())
      throw std::logic_error("event larger than its reserved space");
    return static_cast<size_t>(w.position() - data);
  });

  const size_t size = out.size() - start;
  if (eventSize_ > size) {
    size_t missing = eventSize_ - size;
    size_t at = detailEnd;
    while (missing > 0) {
      const size_t n = std::min(missing, kFiller.size());
      out.insert(at, kFiller.data(), n);
      at += n;
      missing -= n;
    }
  }
}

}  // namespace aurexsim
