/*
 * Turns one sample of every client into the Prometheus text format, metric by metric. Each metric
 * gets its HELP and TYPE lines once, then one line per client or per partition, in the order the
 * samples come. The client-level metrics come first: lifecycle, then the table of delivery
 * counters. Partition counters, output-file counters and the stream states follow. Static tables
 * pair each name, type and help with a function that reads its value from a sample. Per-table
 * rules (Shown, skipZero, the output role) decide which samples get a line.
 */
#include "quorlaneclient/metrics/prometheus.h"

#include <array>
#include <functional>

#include <fmt/format.h>

namespace quorlaneclient {

// Escapes the three characters a quoted label value cannot hold as they are; every other byte,
// non-ASCII included, is copied unchanged. For example a"b\c becomes a\"b\\c. The reserve covers
// only the unescaped length; each escape adds one more byte.
std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

using ClientValue = std::function<uint64_t(const ClientSample&)>;
// Integers stay exact (offsets go beyond what a double holds).
using PartitionValue = std::function<std::string(const PartitionSample&)>;

// Which clients a metric is shown for.
enum class Shown { Always, Syslog, Relp, Kafka };
// One row of the client table: name, type and help feed header(), value reads the number from a
// sample, and shown picks the clients that get a line.
struct ClientMetric {
  std::string_view name, type, help;
  ClientValue value;
  Shown shown;
};
// Always matches every client; each other kind needs its flag set in the sample. A client without
// syslog gets no syslog lines, though the metric's header is still written.
bool shownFor(const ClientMetric& m, const ClientSample& c) {
  return m.shown == Shown::Always || (m.shown == Shown::Syslog && c.syslog) ||
         (m.shown == Shown::Relp && c.relp) || (m.shown == Shown::Kafka && c.kafka);
}
// One row of the partition table. Its value is text, so the renderer can print it as is and
// compare it with "0".
struct PartitionMetric {
  std::string_view name, type, help;
  PartitionValue value;
  bool skipZero;  // a time or offset not known yet is left out rather than shown as 0
};

// Writes two lines, e.g. "# HELP quorlane_client_up 1 while…" then "# TYPE quorlane_client_up
// gauge". This happens even when no sample line follows.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// For a client named a"b this gives client="a\"b".
std::string clientLabels(const ClientSample& c) {
  return fmt::format("client=\"{}\"", escapeLabelValue(c.name));
}

// The partition number is printed as a plain integer, e.g. client="x",partition="3".
std::string partitionLabels(const ClientSample& c, const PartitionSample& p) {
  return fmt::format("client=\"{}\",partition=\"{}\"", escapeLabelValue(c.name), p.partition);
}

// Milliseconds as seconds with their fraction; none yet is "0".
std::string seconds(int64_t millis) {
  // The exact text "0" is what renderPrometheus compares against for skipZero, so no other input
  // may produce it.
  if (millis == 0)
    return "0";
  // The magnitude is taken in unsigned arithmetic so that negating the smallest int64 cannot
  // overflow. For example, -1500 gives "-1.500", 5 gives "0.005" and 1234567 gives "1234.567".
  const uint64_t magnitude = millis < 0 ? 0 - static_cast<uint64_t>(millis) : millis;
  return fmt::format("{}{}.{:03}", millis < 0 ? "-" : "", magnitude / 1000, magnitude % 1000);
}

}  // namespace

// The output order is fixed: client up, client state, failed starts, the client table, the
// partition table, the output table, and finally the stream states.
std::string renderPrometheus(const std::vector<ClientSample>& clients) {
  // Built once, on the first call, and shared by every later call. The waiting gauges are int64 in
  // the sample and are clamped before the cast.
  static const std::array<ClientMetric, 18> kClientMetrics{{
      {"quorlane_discoveries_total", "counter", "Discovery requests made.",
       [](const ClientSample& c) { return c.discoveries; }, Shown::Always},
      {"quorlane_discovery_failures_total", "counter", "Discoveries that failed and were retried.",
       [](const ClientSample& c) { return c.discoveryFailures; }, Shown::Always},
      {"quorlane_syslog_attempts_total", "counter", "First attempts to send a line.",
       [](const ClientSample& c) { return c.attempts; }, Shown::Syslog},
      {"quorlane_syslog_successes_total", "counter", "First attempts that delivered their line.",
       [](const ClientSample& c) { return c.successes; }, Shown::Syslog},
      {"quorlane_syslog_failures_total", "counter", "First attempts that failed.",
       [](const ClientSample& c) { return c.failures; }, Shown::Syslog},
      {"quorlane_syslog_retries_total", "counter", "Further attempts to send a failed line.",
       [](const ClientSample& c) { return c.retries; }, Shown::Syslog},
      {"quorlane_syslog_bytes_total", "counter",
       "Bytes of the lines delivered, their line feeds included.",
       [](const ClientSample& c) { return c.bytes; }, Shown::Syslog},
      {"quorlane_syslog_redials_total", "counter",
       "Connections to the syslog server made again, after a failure or a hang-up.",
       [](const ClientSample& c) { return c.redials; }, Shown::Syslog},
      {"quorlane_syslog_waiting", "gauge", "Lines waiting in a delivery retry now.",
       [](const ClientSample& c) { return static_cast<uint64_t>(std::max<int64_t>(c.waiting, 0)); },
       Shown::Syslog},
      {"quorlane_relp_in_flight", "gauge", "RELP frames sent and not yet answered.",
       [](const ClientSample& c) { return c.relpInFlight; }, Shown::Relp},
      {"quorlane_relp_acknowledged_total", "counter", "RELP frames the syslog server acknowledged.",
       [](const ClientSample& c) { return c.relpAcknowledged; }, Shown::Relp},
      {"quorlane_relp_resent_total", "counter",
       "RELP frames sent again on a new session, unanswered when the old one broke.",
       [](const ClientSample& c) { return c.relpResent; }, Shown::Relp},
      {"quorlane_kafka_in_flight", "gauge",
       "Records handed to the Kafka producer and not yet acknowledged or failed.",
       [](const ClientSample& c) { return c.kafkaInFlight; }, Shown::Kafka},
      {"quorlane_kafka_acknowledged_total", "counter", "Records the Kafka cluster acknowledged.",
       [](const ClientSample& c) { return c.kafkaAcknowledged; }, Shown::Kafka},
      {"quorlane_kafka_failed_total", "counter",
       "Records whose delivery report failed; they are produced again.",
       [](const ClientSample& c) { return c.kafkaFailed; }, Shown::Kafka},
      {"quorlane_kafka_retries_total", "counter",
       "Further attempts of runs of records the cluster did not acknowledge.",
       [](const ClientSample& c) { return c.kafkaRetries; }, Shown::Kafka},
      {"quorlane_kafka_waiting", "gauge", "Records waiting in a retry of the Kafka topic now.",
       [](const ClientSample& c) {
         // A negative count would wrap to a huge unsigned value, so it is raised to 0 first.
         return static_cast<uint64_t>(std::max<int64_t>(c.kafkaWaiting, 0));
       },
       Shown::Kafka},
      {"quorlane_kafka_acknowledging", "gauge",
       "1 while the Kafka cluster acknowledges records; 0 from a failed delivery report, or a run "
       "that has waited 30 s, to the next acknowledgement.",
       [](const ClientSample& c) { return c.kafkaAcknowledging ? 1 : 0; }, Shown::Kafka},
  }};
  // Values are formatted as text so that offsets stay exact. Only the two timestamp rows set
  // skipZero.
  static const std::array<PartitionMetric, 8> kPartitionMetrics{{
      {"quorlane_events_received_total", "counter", "Event lines taken from the stream.",
       [](const PartitionSample& p) { return fmt::format("{}", p.received); }, false},
      {"quorlane_events_handled_total", "counter",
       "Events delivered (lines sent, or JSON written); skipped events are not among them.",
       [](const PartitionSample& p) { return fmt::format("{}", p.handled); }, false},
      {"quorlane_events_skipped_total", "counter",
       "Events passed over on purpose: a type or subtype the client does not want, or a mapping "
       "that gives an empty line.",
       [](const PartitionSample& p) { return fmt::format("{}", p.skipped); }, false},
      {"quorlane_events_refused_total", "counter",
       "Events refused for good and kept in the rejected-events file.",
       [](const PartitionSample& p) { return fmt::format("{}", p.refused); }, false},
      {"quorlane_stream_connects_total", "counter", "Streams opened, reconnections included.",
       [](const PartitionSample& p) { return fmt::format("{}", p.connects); }, false},
      {"quorlane_last_offset", "gauge",
       "The last offset stored in the offsets file (at the start, the one the file holds).",
       [](const PartitionSample& p) { return fmt::format("{}", p.lastOffset); }, false},
      {"quorlane_last_offset_stored_timestamp_seconds", "gauge",
       "When the last offset was stored, in seconds since the epoch.",
       [](const PartitionSample& p) { return seconds(p.lastOffsetStoredAt); }, true},
      {"quorlane_last_event_timestamp_seconds", "gauge",
       "Creation time of the last handled event, in seconds since the epoch.",
       [](const PartitionSample& p) { return seconds(p.lastEventTime); }, true},
  }};
  std::string out;
  // The value is 1 only for Running; Starting, RetryingStart, FailedConfiguration and Stopping all
  // give 0.
  constexpr std::string_view kUp = "quorlane_client_up";
  header(out, kUp, "gauge",
         "1 while the client runs; 0 while it starts, stops, or its start failed.");
  for (const auto& c : clients)
    fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", kUp, clientLabels(c),
                   c.state == meters::ClientState::Running ? 1 : 0);
  constexpr std::string_view kClientState = "quorlane_client_state";
  header(out, kClientState, "gauge", "1 for the state the client is in, 0 for the others.");
  // Each client gets five lines, one per listed state. Only the line whose state equals c.state
  // carries 1, so a state outside this list shows as all zeros.
  constexpr std::array kClientStates{meters::ClientState::Starting, meters::ClientState::Running,
                                     meters::ClientState::RetryingStart,
                                     meters::ClientState::FailedConfiguration,
                                     meters::ClientState::Stopping};
  for (const auto& c : clients)
    for (const meters::ClientState s : kClientStates)
      fmt::format_to(std::back_inserter(out), "{}{{{},state=\"{}\"}} {}\n", kClientState,
                     clientLabels(c), meters::clientStateName(s), s == c.state ? 1 : 0);
  constexpr std::string_view kFailedStarts = "quorlane_client_failed_starts_total";
  header(out, kFailedStarts, "counter", "Starts of the client that failed.");
  for (const auto& c : clients)
    fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", kFailedStarts, clientLabels(c),
                   c.failedStarts);
  // Each metric's lines follow its own header. The clients keep the order of the samples, which
  // the registry gives in key order.
  for (const auto& m : kClientMetrics) {
    header(out, m.name, m.type, m.help);
    for (const auto& c : clients)
      if (shownFor(m, c))
        fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", m.name, clientLabels(c),
                       m.value(c));
  }
  for (const auto& m : kPartitionMetrics) {
    header(out, m.name, m.type, m.help);
    for (const auto& c : clients)
      for (const auto& p : c.partitions) {
        // The value is rendered before the check because skipZero compares text. seconds() returns
        // "0" only for 0 ms, so a timestamp of 0 (none yet) is left out, while 1 ms still shows as
        // "0.001".
        const std::string v = m.value(p);
        if (m.skipZero && v == "0")
          continue;
        fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", m.name, partitionLabels(c, p), v);
      }
  }
  // These rows are marked Always, but their loop below filters on outputRole instead of shownFor.
  // A client with OutputRole::None gets no line here.
  static const std::array<ClientMetric, 4> kOutputMetrics{{
      {"quorlane_output_records_total", "counter", "Records written to the output file.",
       [](const ClientSample& c) { return c.outputRecords; }, Shown::Always},
      {"quorlane_output_failures_total", "counter",
       "Writes of the output file that failed (for a copy: records not copied).",
       [](const ClientSample& c) { return c.outputFailures; }, Shown::Always},
      {"quorlane_output_retries_total", "counter", "Further attempts to write failed records.",
       [](const ClientSample& c) { return c.outputRetries; }, Shown::Always},
      {"quorlane_output_waiting", "gauge", "Records waiting in a retry of the output file now.",
       [](const ClientSample& c) {
         return static_cast<uint64_t>(std::max<int64_t>(c.outputWaiting, 0));
       },
       Shown::Always},
  }};
  // role: "file" where the output file is the events' destination, "copy"
  // for the copy beside a syslog server.
  for (const auto& m : kOutputMetrics) {
    // Every line carries a role label next to client, so a file and a copy are told apart under
    // the same metric name.
    header(out, m.name, m.type, m.help);
    for (const auto& c : clients)
      if (c.outputRole != OutputRole::None)
        fmt::format_to(std::back_inserter(out), "{}{{{},role=\"{}\"}} {}\n", m.name,
                       clientLabels(c), outputRoleName(c.outputRole), m.value(c));
  }
  constexpr std::string_view kState = "quorlane_stream_state";
  header(out, kState, "gauge", "1 for the state the partition's stream is in, 0 for the others.");
  // Every partition gets six lines, one per reported state. The one equal to p.state carries 1;
  // waiting for syslog, the output file or Kafka counts as its own state here, not as streaming.
  constexpr std::array kStates{ReportedState::Connecting,       ReportedState::Streaming,
                               ReportedState::Retrying,         ReportedState::WaitingForSyslog,
                               ReportedState::WaitingForOutput, ReportedState::WaitingForKafka};
  for (const auto& c : clients)
    for (const auto& p : c.partitions)
      for (const ReportedState s : kStates)
        fmt::format_to(std::back_inserter(out), "{}{{{},state=\"{}\"}} {}\n", kState,
                       partitionLabels(c, p), reportedStateName(s), s == p.state ? 1 : 0);
  // An empty vector of clients still yields every header, each with no sample lines.
  return out;
}

}  // namespace quorlaneclient
