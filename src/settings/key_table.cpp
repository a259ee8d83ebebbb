/*
 * Holds the constant table of every known configuration key, with the lookups and checks that use
 * it. Each entry gives a key's section, name, value type, default, when it is required,
 * description, range and choices. findKey and keyTable serve the checks, and fixedSections lists
 * the six sections whose keys are checked. nearest picks a close spelling through an edit distance
 * that counts a swap of neighbours as one edit, and wholeNumberOrDefault reads a number, falling
 * back to the table's default. The table is constexpr, so every pointer, span and string_view
 * these return into it stays valid for the whole run.
 */
#include "settings/key_table.h"

#include <algorithm>
#include <vector>

#include "platform/text.h"

namespace settings {

namespace {

using enum ValueType;
using R = Required;

// Used as a maximum to mean no upper limit. valueProblem then names only the minimum, and rotation
// limits and timeouts take it.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// These are the choice lists of the OneOf keys. valueProblem compares against each list exactly,
// except for the protocol entry, which passes an extra true after its list and whose description
// says any case.
constexpr std::string_view kVersions[] = {"1", "3"};
// tableProblems compares output_format with "syslog" exactly as well, so the choice check and its
// syslog host rule agree on the spelling.
constexpr std::string_view kFormats[] = {"syslog", "json"};
constexpr std::string_view kProtocols[] = {"udp", "tcp", "relp"};
constexpr std::string_view kHeaders[] = {"classic", "rfc3164", "rfc5424"};
// A near miss is suggested from the list: "local8" is one edit from each of local0 to local7, and
// the first in list order, local0, is the one suggested.
constexpr std::string_view kFacilities[] = {
    "kern",   "user",   "mail",     "daemon", "auth",   "syslog",   "lpr",     "news",
    "uucp",   "cron",   "authpriv", "ftp",    "ntp",    "security", "console", "solaris-cron",
    "local0", "local1", "local2",   "local3", "local4", "local5",   "local6",  "local7"};
// Compared case-sensitively, so "INFO" is refused. nearest suggests nothing for it, because four
// case changes exceed the one edit a 4-character text allows.
constexpr std::string_view kSeverities[] = {"emerg",   "alert",  "crit", "err",
                                            "warning", "notice", "info", "debug"};
constexpr std::string_view kFramings[] = {"newline", "octet-counting"};
constexpr std::string_view kAcks[] = {"all", "leader"};
constexpr std::string_view kCompressions[] = {"none", "gzip", "snappy", "lz4", "zstd"};
// "plain" is refused and gets no suggestion: all five letters differ from "PLAIN" by case, and
// only one edit is allowed for five characters.
constexpr std::string_view kSaslMechanisms[] = {"PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512"};
constexpr std::string_view kEndpointChecks[] = {"https", "none"};
// The upper bound of several librdkafka tuning ranges; the table's own bounds are 64-bit.
constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

// The sections tableProblems checks, in the order it reports them. Keys of any other section are
// not checked against the table, and isFixedSection compares these names exactly.
constexpr std::string_view kSections[] = {"Settings", "Logging", "Output_File_Rotation",
                                          "Syslog",   "Kafka",   "Daemon"};

// A librdkafka tuning property in milliseconds or counts, with librdkafka's
// own range and default.
constexpr KeySpec kafkaTuning(std::string_view name, std::string_view description, int64_t min,
                              int64_t max) {
  // Kafka tuning keys have no default in the table and are never required. What librdkafka uses
  // when the key is absent is named in each description instead.
  return {"Kafka", name, WholeNumber, std::nullopt, R::Never, description, min, max};
}

// A rotation limit of a log or of the output file: 0 is the writer's own 100
// MB for the size and no limit for the others; negative values read as 0.
constexpr KeySpec rotationLimit(std::string_view section, std::string_view name,
                                std::string_view fallback, std::string_view description) {
  // The range starts at 0, so a negative value is reported as out of range by valueProblem.
  // wholeNumberOrDefault then returns the fallback: max_size=-5 gives 100.
  return {section, name, WholeNumber, fallback, R::Never, description, 0, kMax};
}

// Entries are positional: section, name, type, default (nullopt for none), when required and
// description. WholeNumber keys then give their inclusive minimum and maximum, and OneOf keys give
// 0, 0 and their choice list. findKey and unknownKey scan the table in this order. A name used in
// two sections, such as use_tls or max_size, is two separate entries with their own ranges and
// defaults.
constexpr KeySpec kTable[] = {
    // Settings: the connection to the API and the client's own files.
    {"Settings", "version", OneOf, std::nullopt, R::Always,
     "credentials: 3 for OAuth2 client credentials, 1 for basic authentication", 0, 0, kVersions},
    {"Settings", "api_url", Url, std::nullopt, R::Always,
     "discovery URL of the Aurex Streaming API (http or https)"},
    {"Settings", "api_username", Text, std::nullopt, R::Version1,
     "user name of the basic credentials"},
    {"Settings", "api_password", Secret, std::nullopt, R::Version1,
     "password of the basic credentials"},
    {"Settings", "client_id", Text, std::nullopt, R::Version3, "OAuth2 client id"},
    {"Settings", "client_secret", Secret, std::nullopt, R::Version3, "OAuth2 client secret"},
    {"Settings", "request_token_url", Url, std::nullopt, R::Version3,
     "OAuth2 token endpoint (http or https)"},
    {"Settings", "app_id", Text, "quorlaneclient", R::Never,
     "application id sent with discovery; give each connector its own"},
    // 0 would abandon every stream at its first quiet moment.
    {"Settings", "read_timeout", WholeNumber, "8", R::Never,
     "seconds without data before a stream is abandoned and rediscovered", 1, kMax},
    // 0 would wait for a connection without any limit.
    {"Settings", "connection_timeout", WholeNumber, "5", R::Never,
     "seconds allowed to connect and finish the TLS handshake", 1, kMax},
    {"Settings", "partition", Text, "all", R::Never,
     "partitions to stream: all, or numbers separated by commas"},
    {"Settings", "http_proxy", Text, std::nullopt, R::Never,
     "proxy for every request of the client (empty: none)"},
    {"Settings", "output_format", OneOf, "json", R::Never,
     "events mapped into lines for a syslog server (syslog) or written whole to the output file "
     "(json)",
     0, 0, kFormats},
    {"Settings", "output_path", Path, std::nullopt, R::SingleClient,
     "output file of a single client (a directory of clients uses client_output_path)"},
    {"Settings", "offset_path", Path, std::nullopt, R::SingleClient,
     "offsets file of a single client (a directory of clients uses client_offset_path)"},
    {"Settings", "output_to_file", Boolean, "true", R::Never,
     "whether events (or the copy of each line) go to the output file"},
    {"Settings", "enable_correlation_id", Boolean, "false", R::Never,
     "adds metadata.correlationId, a fresh UUID, to every event"},
    {"Settings", "format_floats_as_scientific", Boolean, "true", R::Never,
     "non-integral numbers in lines as 1.5E+00 (true) or 1.500000 (false)"},
    {"Settings", "statistics_interval_secs", WholeNumber, "300", R::Never,
     "seconds between statistics lines in the client log (0: none)", 0, 86400},

    // Logging: the client's log, and in a directory of clients the daemon's.
    {"Logging", "verbose_log", Boolean, "true", R::Never,
     "writes every event and line to the client log (for troubleshooting)"},
    rotationLimit("Logging", "max_size", "100",
                  "size in megabytes at which the log is rotated (0: 100)"),
    rotationLimit("Logging", "max_backups", "10", "rotated logs kept (0: no limit by number)"),
    rotationLimit("Logging", "max_age", "30", "days a rotated log is kept (0: no limit by age)"),

    // Output_File_Rotation: the output file rotated like a log.
    {"Output_File_Rotation", "rotate_file", Boolean, "false", R::Never,
     "rotates the output file by size instead of letting it grow"},
    rotationLimit("Output_File_Rotation", "max_size", "100",
                  "size in megabytes at which the output file is rotated (0: 100)"),
    rotationLimit("Output_File_Rotation", "max_backups", "10",
                  "rotated output files kept (0: no limit by number)"),
    rotationLimit("Output_File_Rotation", "max_age", "30",
                  "days a rotated output file is kept (0: no limit by age)"),

    // Syslog: read only for output_format=syslog.
    {"Syslog", "send_to_syslog_server", Boolean, std::nullopt, R::SyslogFormat,
     "sends each line to the syslog server (false: to the output file only)"},
    {"Syslog", "host", Text, std::nullopt, R::SyslogServer, "syslog server host name or address"},
    {"Syslog", "port", WholeNumber, "514", R::SyslogServer, "syslog server port", 1, 65535},
    {"Syslog", "protocol", OneOf, std::nullopt, R::SyslogFormat,
     "udp, tcp or relp (any case); with use_tls=true TLS over TCP, or RELP over TLS", 0, 0,
     kProtocols, true},
    {"Syslog", "relp_window", WholeNumber, "512", R::Never,
     "with protocol=relp: messages sent and not yet acknowledged by the syslog server, at most", 1,
     65535},
    {"Syslog", "use_tls", Boolean, "false", R::Never, "connects to the syslog server over TLS"},
    {"Syslog", "ca_path", Path, std::nullopt, R::Never,
     "extra certificate authority (PEM) for the syslog server's certificate"},
    {"Syslog", "cert_path", Path, std::nullopt, R::Never, "client certificate (PEM) for TLS"},
    {"Syslog", "key_path", Path, std::nullopt, R::Never,
     "private key (PEM, no pass phrase) of the client certificate"},
    // 0 would retry a server that is down in a busy loop.
    {"Syslog", "retry_interval_secs", WholeNumber, std::nullopt, R::SyslogFormat,
     "seconds between attempts while the syslog server cannot be reached", 1, kMax},
    {"Syslog", "enable_syslog_header", Boolean, "false", R::Never,
     "the transport adds its own syslog header (<1> time host tag[pid]: ) to each line"},
    {"Syslog", "tag", Text, std::nullopt, R::SyslogHeader, "tag of the syslog header"},
    {"Syslog", "header_format", OneOf, "classic", R::Never,
     "the syslog header: classic (<1> time host tag[pid]: ), rfc3164 or rfc5424", 0, 0, kHeaders},
    {"Syslog", "facility", OneOf, "user", R::Never,
     "facility of the rfc3164 and rfc5424 headers (kern, user, ..., local0 to local7)", 0, 0,
     kFacilities},
    {"Syslog", "severity", OneOf, "info", R::Never,
     "severity of the rfc3164 and rfc5424 headers (emerg, alert, crit, err, warning, notice, "
     "info, debug)",
     0, 0, kSeverities},
    {"Syslog", "framing", OneOf, "newline", R::Never,
     "over TCP and TLS: newline ends each message, octet-counting puts its length before it "
     "(RFC 6587)",
     0, 0, kFramings},
    {"Syslog", "header_prefix", Text, std::nullopt, R::SyslogFormat,
     "first element of each line (CEF:0, LEEF:2.0)"},
    {"Syslog", "header_delim", Text, std::nullopt, R::SyslogFormat,
     "written after each header element (empty: one blank)"},
    {"Syslog", "key_val_delim", Text, std::nullopt, R::SyslogFormat,
     "written between a key and its value"},
    {"Syslog", "field_delim", Text, std::nullopt, R::SyslogFormat,
     "written between two key/value pairs (empty: one blank; \\t: a tab)"},
    {"Syslog", "val_enclosure", Text, std::nullopt, R::SyslogFormat,
     "written before and after every value (may be empty)"},
    // 0 would leave every pair out of every line.
    {"Syslog", "max_length", WholeNumber, std::nullopt, R::SyslogFormat,
     "longest line in bytes; pairs that do not fit are left out", 1, kMax},
    {"Syslog", "keys_ordered", Boolean, "false", R::Never,
     "pairs in the order of the mapping section (false: any order)"},
    {"Syslog", "escape_header", Text, std::nullopt, R::SyslogFormat,
     "escapes of header values: \"from\":\"to\" pairs separated by commas"},
    {"Syslog", "escape_ext", Text, std::nullopt, R::SyslogFormat,
     "escapes of body values: \"from\":\"to\" pairs separated by commas"},
    {"Syslog", "time_fields", Text, std::nullopt, R::SyslogFormat,
     "output keys whose values are epoch times, separated by commas"},
    {"Syslog", "time_format", Text, "yyyy-MM-dd HH:mm:ss", R::Never,
     "pattern that prints the time fields, in the local time zone"},
    {"Syslog", "event_type_field", Text, std::nullopt, R::SyslogFormat,
     "event member that holds the event type"},
    {"Syslog", "event_subtype_field", Text, std::nullopt, R::SyslogFormat,
     "event member that holds the event subtype"},

    // Kafka: its presence makes a Kafka topic the destination of the client's records.
    {"Kafka", "bootstrap_servers", Text, std::nullopt, R::Kafka,
     "brokers to start from: host:port, separated by commas"},
    {"Kafka", "topic", Text, std::nullopt, R::Kafka, "topic the records are written to"},
    {"Kafka", "key_field", Text, std::nullopt, R::Never,
     "event member whose value keys each record, so that its values keep their order (absent, or "
     "not in an event: the API partition's number)"},
    {"Kafka", "acks", OneOf, "all", R::Never,
     "a record is acknowledged once every in-sync replica (all) or the partition's leader "
     "(leader) wrote it",
     0, 0, kAcks},
    {"Kafka", "idempotence", Boolean, "true", R::Never,
     "each record written once and in order, even when a request is retried (needs acks=all)"},
    {"Kafka", "compression", OneOf, "lz4", R::Never, "compression of the record batches", 0, 0,
     kCompressions},
    {"Kafka", "use_tls", Boolean, "false", R::Never, "connects to the brokers over TLS"},
    {"Kafka", "ca_path", Path, std::nullopt, R::Never,
     "extra certificate authority (PEM) for the brokers' certificates"},
    {"Kafka", "cert_path", Path, std::nullopt, R::Never, "client certificate (PEM) for TLS"},
    {"Kafka", "key_path", Path, std::nullopt, R::Never,
     "private key (PEM) of the client certificate"},
    {"Kafka", "sasl_mechanism", OneOf, std::nullopt, R::Never,
     "SASL authentication: PLAIN (needs use_tls=true), SCRAM-SHA-256 or SCRAM-SHA-512", 0, 0,
     kSaslMechanisms},
    {"Kafka", "sasl_username", Text, std::nullopt, R::Never, "user name of the SASL login"},
    {"Kafka", "sasl_password", Secret, std::nullopt, R::Never, "password of the SASL login"},
    {"Kafka", "client_id", Text, "vt.quorlaneclient", R::Never,
     "name the brokers log and meter the client by"},
    {"Kafka", "max_in_flight", WholeNumber, "10000", R::Never,
     "records handed to the producer and not yet acknowledged, at most", 1, 10000000},
    // A buffer's records are produced together and waited for: lingering for
    // more only delays their acknowledgement (librdkafka's own default is 5).
    {"Kafka", "linger_ms", WholeNumber, "0", R::Never,
     "milliseconds a batch waits for more records; a buffer's records are produced together and "
     "waited for, so waiting longer only delays them",
     0, 900000},
    kafkaTuning("batch_num_messages", "records in one batch, at most (absent: 10000)", 1, 1000000),
    kafkaTuning("batch_size", "bytes of one batch, at most (absent: 1000000)", 1, kMaxInt32),
    kafkaTuning("message_max_bytes", "bytes of one request, at most (absent: 1000000)", 1000,
                1000000000),
    kafkaTuning("message_timeout_ms",
                "milliseconds a record may wait for its acknowledgement before it fails and is "
                "produced again (0: no limit; absent: 300000)",
                0, kMaxInt32),
    kafkaTuning("queue_buffering_max_kbytes",
                "kilobytes of records waiting to be sent, at most (absent: 1048576)", 1, kMaxInt32),
    kafkaTuning("reconnect_backoff_ms", "milliseconds before the first reconnection (absent: 100)",
                0, 3600000),
    kafkaTuning("reconnect_backoff_max_ms",
                "milliseconds between reconnections, at most (absent: 10000)", 0, 3600000),
    kafkaTuning("request_timeout_ms",
                "milliseconds a broker may take to answer a request (absent: 30000)", 1, 900000),
    kafkaTuning("retry_backoff_ms",
                "milliseconds before a failed request is sent again (absent: 100)", 1, 300000),
    {"Kafka", "socket_keepalive_enable", Boolean, std::nullopt, R::Never,
     "TCP keep-alive on the connections to the brokers (absent: false)"},
    kafkaTuning("socket_timeout_ms", "milliseconds of a network request, at most (absent: 60000)",
                10, 300000),
    {"Kafka", "ssl_endpoint_identification_algorithm", OneOf, std::nullopt, R::Never,
     "https checks that a broker's certificate names the broker; none does not (absent: https)", 0,
     0, kEndpointChecks},
    kafkaTuning("topic_metadata_refresh_interval_ms",
                "milliseconds between refreshes of the topic's brokers and partitions (-1: none; "
                "absent: 300000)",
                -1, 3600000),

    // Daemon: its presence with client_config_path makes a directory of clients.
    {"Daemon", "client_config_path", Path, std::nullopt, R::MultiClient,
     "directory of client files (*.cfg), one client each"},
    {"Daemon", "client_output_path", Path, std::nullopt, R::MultiClient,
     "directory of the clients' output files (made at start)"},
    {"Daemon", "client_output_suffix", Text, std::nullopt, R::MultiClient,
     "end of each output file name: <client>_<suffix>"},
    {"Daemon", "client_offset_path", Path, std::nullopt, R::MultiClient,
     "directory of the clients' offsets files"},
    {"Daemon", "metrics_listen", Text, std::nullopt, R::Never,
     "address:port of /metrics and /health (absent or empty: not served)"},
    // Spreads the first requests of many clients; 60 s bounds a start that
    // would otherwise seem to hang.
    {"Daemon", "client_start_pause_ms", WholeNumber, "500", R::Never,
     "milliseconds between the starts of two clients of the directory at start-up (0: no pause)", 0,
     60000},
};

// Edits between two texts, with the swap of two neighbours as one edit
// (the commonest slip of the keyboard).
size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. The table
  // has (|a|+1)·(|b|+1) entries, which is why nearest skips candidates whose length is too far off
  // before calling this.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // Turning i characters into none takes i deletions; the first row likewise counts j insertions.
  for (size_t i = 0; i <= a.size(); ++i)
    d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j)
    d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of deleting from a, inserting from b, or keeping or substituting the last
      // character.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of the last two characters costs one edit where it would otherwise cost two:
      // "verison" to "version" gives 1. A swapped pair is not edited again.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  // The bottom-right cell compares both texts whole; two empty texts give 0.
  return d[a.size()][b.size()];
}

}  // namespace

// The span covers the constexpr table, so callers may keep pointers and views into it.
std::span<const KeySpec> keyTable() {
  return kTable;
}

std::span<const std::string_view> fixedSections() {
  return kSections;
}

// Names are compared exactly and case counts, so "settings" is not a fixed section.
bool isFixedSection(std::string_view section) {
  return std::find(std::begin(kSections), std::end(kSections), section) != std::end(kSections);
}

// Scans the table in order and returns the first entry whose section and name both match exactly,
// case included.
const KeySpec* findKey(std::string_view section, std::string_view name) {
  for (const auto& key : kTable) {
    if (key.section == section && key.name == name)
      return &key;
  }
  return nullptr;
}

// Returns the candidate with the fewest edits from text, or an empty view when none is within the
// allowance. An 8-character text allows 2 edits, a 2-character one 1, and any text of 9 or more
// characters 3.
std::string_view nearest(std::string_view text, std::span<const std::string_view> candidates) {
  // Up to a third of the text may be wrong, and at most three edits: beyond
  // that a suggestion is more often wrong than helpful.
  const size_t allowed = std::min<size_t>(3, std::max<size_t>(1, text.size() / 3));
  std::string_view best;
  // Starting one above the allowance keeps only candidates within it. The strict comparison below
  // keeps the first of equally close candidates in candidate order.
  size_t bestDistance = allowed + 1;
  for (const auto candidate : candidates) {
    // Lengths further apart than that cannot be close; a long text (a value
    // of any length) is never compared at its full cost.
    const size_t gap = text.size() > candidate.size() ? text.size() - candidate.size()
                                                      : candidate.size() - text.size();
    // Each character of length difference needs at least one insertion or deletion, so such a
    // candidate could not fall within the allowance anyway.
    if (gap > allowed)
      continue;
    const size_t distance = editDistance(text, candidate);
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  // Empty when no candidate came close enough; withSuggestion then adds nothing.
  return best;
}

// Returns the value when it parses and lies in the key's range. Otherwise it returns the table
// default when that parses and lies in range, and otherwise 0. statistics_interval_secs=90000 is
// above 86400, so the default 300 is returned.
int64_t wholeNumberOrDefault(const KeySpec& key, const std::string* value) {
  // The same inclusive range test valueProblem applies, so a value the check reports as out of
  // range is never used.
  auto inRange = [&key](std::string_view text) -> std::optional<int64_t> {
    const auto n = platform::parseInt64(text);
    if (n && *n >= key.min && *n <= key.max)
      return *n;
    return std::nullopt;
  };
  if (value != nullptr)
    if (const auto n = inRange(*value))
      return *n;
  // A default outside the key's range is not used either. Then 0 is returned, even for a key whose
  // minimum is above 0.
  return inRange(key.defaultValue.value_or("")).value_or(0);
}

}  // namespace settings
