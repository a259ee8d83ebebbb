// The counters as an operator sees them: the Prometheus text, the health
// answer, the listener's routes and the periodic statistics line.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/logger.h"
#include "platform/time_source.h"
#include "quorlaneclient/metrics/health.h"
#include "quorlaneclient/metrics/meters_registry.h"
#include "quorlaneclient/metrics/metrics_listener.h"
#include "quorlaneclient/metrics/prometheus.h"
#include "quorlaneclient/metrics/stats_line.h"
#include "syslog/support/tcp_receiver.h"

namespace quorlaneclient {
namespace {

using namespace std::chrono_literals;

PartitionSample partition(int64_t index, ReportedState state,
                          std::chrono::nanoseconds troubleFor = 0s) {
  PartitionSample p;
  p.partition = index;
  p.state = state;
  p.troubleFor = troubleFor;
  if (state == ReportedState::WaitingForSyslog || state == ReportedState::WaitingForOutput ||
      state == ReportedState::WaitingForKafka)
    p.waitingFor = troubleFor;
  return p;
}

ClientSample client(std::string name, std::vector<PartitionSample> partitions,
                    std::chrono::nanoseconds upFor = 10s) {
  ClientSample c;
  c.name = std::move(name);
  c.partitions = std::move(partitions);
  c.upFor = upFor;
  return c;
}

ClientSample inState(std::string name, meters::ClientState state, std::string reason,
                     std::chrono::nanoseconds stateFor) {
  ClientSample c = client(std::move(name), {});
  c.state = state;
  c.reason = std::move(reason);
  c.stateFor = stateFor;
  return c;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

TEST(Prometheus, WritesNamesTypesLabelsAndExactValues) {
  ClientSample syslog = client("edge \"a\\b\"\nx", {partition(0, ReportedState::Streaming)});
  syslog.syslog = true;
  syslog.attempts = 7;
  syslog.retries = 3;
  syslog.bytes = 1234;
  syslog.redials = 4;
  syslog.relp = true;
  syslog.relpInFlight = 9;
  syslog.relpAcknowledged = 70;
  syslog.relpResent = 6;
  syslog.partitions[0].received = 12;
  syslog.partitions[0].handled = 8;
  syslog.partitions[0].skipped = 3;
  syslog.partitions[0].refused = 1;
  syslog.partitions[0].lastOffset = UINT64_MAX;
  syslog.partitions[0].lastEventTime = 1709798701005;
  ClientSample json = client("json", {partition(3, ReportedState::Retrying, 5s)});
  json.discoveries = 2;
  ClientSample kafka = client("kafka", {partition(1, ReportedState::WaitingForKafka, 7s)});
  kafka.kafka = true;
  kafka.kafkaInFlight = 512;
  kafka.kafkaAcknowledged = 90000;
  kafka.kafkaFailed = 3;
  kafka.kafkaRetries = 2;
  kafka.kafkaWaiting = 40;
  kafka.kafkaAcknowledging = false;

  const std::string text = renderPrometheus({syslog, json, kafka});
  const std::string a = R"(client="edge \"a\\b\"\nx")";
  for (const std::string& want : std::vector<std::string>{
           "# TYPE quorlane_events_received_total counter",
           "quorlane_events_received_total{" + a + ",partition=\"0\"} 12",
           "quorlane_events_handled_total{" + a + ",partition=\"0\"} 8",
           "quorlane_events_skipped_total{" + a + ",partition=\"0\"} 3",
           "quorlane_events_refused_total{" + a + ",partition=\"0\"} 1",
           "quorlane_syslog_retries_total{" + a + "} 3",
           "quorlane_syslog_redials_total{" + a + "} 4",
           "quorlane_syslog_bytes_total{" + a + "} 1234",
           "# TYPE quorlane_relp_in_flight gauge",
           "quorlane_relp_in_flight{" + a + "} 9",
           "quorlane_relp_acknowledged_total{" + a + "} 70",
           "quorlane_relp_resent_total{" + a + "} 6",
           "quorlane_last_offset{" + a + ",partition=\"0\"} 18446744073709551615",
           "quorlane_last_event_timestamp_seconds{" + a + ",partition=\"0\"} 1709798701.005",
           "quorlane_discoveries_total{client=\"json\"} 2",
           "quorlane_stream_state{client=\"json\",partition=\"3\",state=\"retrying\"} 1",
           "quorlane_stream_state{client=\"json\",partition=\"3\",state=\"streaming\"} 0",
           "# TYPE quorlane_kafka_in_flight gauge",
           "quorlane_kafka_in_flight{client=\"kafka\"} 512",
           "quorlane_kafka_acknowledged_total{client=\"kafka\"} 90000",
           "quorlane_kafka_failed_total{client=\"kafka\"} 3",
           "quorlane_kafka_retries_total{client=\"kafka\"} 2",
           "quorlane_kafka_waiting{client=\"kafka\"} 40",
           "quorlane_kafka_acknowledging{client=\"kafka\"} 0",
           "quorlane_stream_state{client=\"kafka\",partition=\"1\",state=\"waiting_for_kafka\"} 1",
       })
    EXPECT_NE(text.find(want + "\n"), std::string::npos) << want << "\n" << text;
  // A JSON client has no delivery; a time not known yet is left out, not 0.
  EXPECT_EQ(text.find("quorlane_syslog_attempts_total{client=\"json\"}"), std::string::npos);
  EXPECT_EQ(text.find("quorlane_relp_in_flight{client=\"json\"}"), std::string::npos);
  EXPECT_EQ(text.find("quorlane_kafka_in_flight{client=\"json\"}"), std::string::npos);
  EXPECT_EQ(text.find("quorlane_syslog_attempts_total{client=\"kafka\"}"), std::string::npos);
  EXPECT_EQ(text.find("quorlane_last_offset_stored_timestamp_seconds{"), std::string::npos);

  // Every sample follows the HELP and TYPE of its family; counters end in _total.
  const std::regex sample(R"(^(quorlane_[a-z_]+)\{[^\n]*\} [0-9.]+$)");
  std::map<std::string, std::string> types;
  std::string help;
  for (const auto& line : linesOf(text)) {
    std::smatch m;
    if (line.starts_with("# HELP ")) {
      help = line.substr(7, line.find(' ', 7) - 7);
    } else if (line.starts_with("# TYPE ")) {
      const auto name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_EQ(name, help);
      types[name] = line.substr(line.rfind(' ') + 1);
      EXPECT_EQ(types[name] == "counter", name.ends_with("_total")) << line;
    } else {
      ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
      EXPECT_TRUE(types.contains(m[1])) << line;
    }
  }
}

TEST(Prometheus, EscapesLabelValues) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain", "plain"}, {"a\"b", "a\\\"b"}, {"a\\b", "a\\\\b"}, {"a\nb", "a\\nb"}, {"", ""}};
  for (const auto& [in, want] : cases)
    EXPECT_EQ(escapeLabelValue(in), want) << in;
}

TEST(Health, DecidesFromEveryStreamState) {
  using S = ReportedState;
  struct Case {
    std::string name;
    std::vector<ClientSample> clients;
    bool healthy;
    std::string says;  // in the body
  };
  const std::vector<Case> cases{
      {"no clients", {}, true, R"("status":"ok")"},
      {"streaming",
       {client("a", {partition(0, S::Streaming), partition(1, S::Streaming)})},
       true,
       R"("status":"ok")"},
      {"retrying within the limit",
       {client("a", {partition(0, S::Streaming), partition(1, S::Retrying, 119s)})},
       true,
       "ok"},
      {"connecting within the limit",
       {client("a", {partition(0, S::Connecting, 30s)})},
       true,
       "ok"},
      {"retrying too long",
       {client("a", {partition(0, S::Streaming)}), client("b", {partition(1, S::Retrying, 121s)})},
       false,
       R"({"client":"b","partition":1,"state":"retrying","for_seconds":121})"},
      {"connecting too long",
       {client("a", {partition(2, S::Connecting, 300s)})},
       false,
       R"("state":"connecting","for_seconds":300)"},
      {"held by the syslog server",
       {client("a", {partition(0, S::WaitingForSyslog, 6s)})},
       false,
       R"({"client":"a","partition":0,"state":"waiting_for_syslog","for_seconds":6})"},
      {"held by the output file",
       {client("a", {partition(1, S::WaitingForOutput, 6s)})},
       false,
       R"({"client":"a","partition":1,"state":"waiting_for_output","for_seconds":6})"},
      {"held by Kafka",
       {client("a", {partition(1, S::WaitingForKafka, 6s)})},
       false,
       R"({"client":"a","partition":1,"state":"waiting_for_kafka","for_seconds":6})"},
      {"a short wait for a destination",
       {client("a",
               {partition(0, S::WaitingForSyslog, 3s), partition(1, S::WaitingForOutput, 3s)})},
       true,
       "ok"},
      {"no stream yet", {client("a", {}, 30s)}, true, "ok"},
      {"no stream for too long",
       {client("a\"", {}, 200s)},
       false,
       R"({"client":"a\"","state":"no_stream","for_seconds":200})"},
      {"a start retried",
       {inState("a", meters::ClientState::RetryingStart, "dial tcp: refused", 2s)},
       false,
       R"({"client":"a","state":"retrying_start","for_seconds":2,"reason":"dial tcp: refused"})"},
      {"a client file that is wrong",
       {inState("b", meters::ClientState::FailedConfiguration, "bad \"x\"", 0s)},
       false,
       R"({"client":"b","state":"failed_configuration","for_seconds":0,"reason":"bad \"x\""})"},
      {"starting and stopping",
       {inState("a", meters::ClientState::Starting, "", 20s),
        inState("b", meters::ClientState::Stopping, "", 20s)},
       true,
       "ok"},
  };
  for (const auto& c : cases) {
    const HealthVerdict verdict = decideHealth(c.clients);
    EXPECT_EQ(verdict.healthy, c.healthy) << c.name;
    EXPECT_NE(verdict.body.find(c.says), std::string::npos) << c.name << ": " << verdict.body;
  }
}

// Every tracked client is shown with its state, also when it has no counters:
// one whose start is retried is not up.
TEST(Registry, ShowsEveryTrackedClientWithItsLifecycle) {
  MetricsRegistry registry;
  auto running = std::make_shared<meters::ClientLifecycle>();
  auto retrying = std::make_shared<meters::ClientLifecycle>();
  running->set(meters::ClientState::Running, 0);
  retrying->set(meters::ClientState::RetryingStart, 1'000'000'000, "refused");
  registry.track("/c/a.cfg", "a", running);
  registry.add("/c/a.cfg", ClientMeters{.name = "a", .streams = nullptr});
  registry.track("/c/b.cfg", "b", retrying);
  const platform::MonotonicTime now{std::chrono::seconds(4)};

  auto samples = registry.sample(now);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].state, meters::ClientState::Running);
  EXPECT_EQ(samples[1].name, "b");
  EXPECT_EQ(samples[1].state, meters::ClientState::RetryingStart);
  EXPECT_EQ(samples[1].stateFor, 3s);
  EXPECT_EQ(samples[1].failedStarts, 1u);
  const std::string text = renderPrometheus(samples);
  for (const std::string want :
       {"quorlane_client_up{client=\"a\"} 1", "quorlane_client_up{client=\"b\"} 0",
        "quorlane_client_state{client=\"b\",state=\"retrying_start\"} 1",
        "quorlane_client_state{client=\"b\",state=\"running\"} 0",
        "quorlane_client_failed_starts_total{client=\"b\"} 1"})
    EXPECT_NE(text.find(want + "\n"), std::string::npos) << want << "\n" << text;

  // Its counters go when it stops; the client goes when it is no longer tracked.
  running->set(meters::ClientState::Stopping, 0);
  registry.remove("/c/a.cfg");
  samples = registry.sample(now);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].state, meters::ClientState::Stopping);
  EXPECT_EQ(samples[0].partitions.size(), 0u);
  registry.untrack("/c/a.cfg");
  registry.untrack("/c/b.cfg");
  EXPECT_TRUE(registry.sample(now).empty());
}

// The delivery reports its own wait: a failed attempt at once, a slow one
// (a receiver that stopped reading) after kSlowDelivery.
TEST(Sample, AStreamWhoseDeliveryFailsOrLastsWaitsForItsDestination) {
  auto streams = std::make_shared<quorlaneapi::StreamMeters>();
  const auto t0 = std::chrono::steady_clock::time_point(1h);
  auto p0 = streams->partition(0, t0);
  auto p1 = streams->partition(1, t0);
  p0->setState(quorlaneapi::StreamState::Streaming, t0);
  p1->setState(quorlaneapi::StreamState::Streaming, t0);
  ClientMeters meters{.name = "a", .streams = streams, .startedAt = t0};
  const auto nanos = [](auto t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };

  EXPECT_EQ(sampleClient(meters, t0).partitions[0].state, ReportedState::Streaming);
  p0->outputWait.destination = meters::Destination::Syslog;
  p0->outputWait.since = nanos(t0);
  EXPECT_EQ(sampleClient(meters, t0 + 500ms).partitions[0].state, ReportedState::Streaming);
  auto sample = sampleClient(meters, t0 + 2s);
  EXPECT_EQ(sample.partitions[0].state, ReportedState::WaitingForSyslog);
  EXPECT_EQ(sample.partitions[0].waitingFor, 2s);
  EXPECT_EQ(sample.partitions[1].state, ReportedState::Streaming);
  p1->outputWait.destination = meters::Destination::File;
  p1->outputWait.since = nanos(t0);
  p1->outputWait.failing = true;
  EXPECT_EQ(sampleClient(meters, t0 + 10ms).partitions[1].state, ReportedState::WaitingForOutput);
  p0->outputWait.destination = meters::Destination::Kafka;
  EXPECT_EQ(sampleClient(meters, t0 + 2s).partitions[0].state, ReportedState::WaitingForKafka);
  p0->outputWait.since = 0;
  EXPECT_EQ(sampleClient(meters, t0 + 2s).partitions[0].state, ReportedState::Streaming);

  // Trouble is timed from when the stream stopped streaming, across reconnects.
  p1->setState(quorlaneapi::StreamState::Retrying, t0 + 10s);
  p1->setState(quorlaneapi::StreamState::Connecting, t0 + 20s);
  sample = sampleClient(meters, t0 + 25s);
  EXPECT_EQ(sample.partitions[1].state, ReportedState::Connecting);
  EXPECT_EQ(sample.partitions[1].troubleFor, 15s);
}

TEST(ListenAddress, ParsesPortHostAndBracketedIpv6) {
  struct Case {
    std::string text;
    std::string host;  // empty: an error
    int port;
  };
  const std::vector<Case> cases{
      {"9464", "127.0.0.1", 9464},
      {"0.0.0.0:80", "0.0.0.0", 80},
      {"[::1]:9464", "::1", 9464},
      {"localhost:65535", "localhost", 65535},
      {"", "", 0},
      {"0", "", 0},
      {"65536", "", 0},
      {"host:", "", 0},
      {":9464", "", 0},
      {"::1:9464", "", 0},
      {"9464x", "", 0},
      {"-1", "", 0},
  };
  for (const auto& c : cases) {
    auto parsed = parseListenAddress(c.text);
    if (c.host.empty()) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
}

// A port nobody listens on now.
int freePort() {
  const int fd = testsupport::boundLoopbackSocket(SOCK_STREAM);
  const int port = testsupport::localPort(fd);
  ::close(fd);
  return port;
}

TEST(Listener, ServesMetricsAndHealthOnlyForGetAndHead) {
  std::vector<ClientSample> samples{client("a", {partition(0, ReportedState::Streaming)})};
  std::mutex mutex;
  const ListenAddress address{"127.0.0.1", freePort()};
  auto listener = MetricsListener::start(address, [&] {
    std::lock_guard lock(mutex);
    return samples;
  });
  ASSERT_TRUE(listener) << listener.error().text();

  httplib::Client http("127.0.0.1", address.port);
  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("quorlane_events_received_total{client=\"a\",partition=\"0\"} 0"),
            std::string::npos);
  EXPECT_EQ(metrics->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
  auto health = http.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  {
    std::lock_guard lock(mutex);
    samples[0].partitions[0].state = ReportedState::WaitingForSyslog;
    samples[0].partitions[0].waitingFor = 10s;
  }
  health = http.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_NE(health->body.find("waiting_for_syslog"), std::string::npos) << health->body;

  // A range is ignored: one small header must not multiply the answer.
  auto ranged = http.Get("/metrics", {{"Range", "bytes=0-0,0-0,0-0,0-0"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 200);
  EXPECT_EQ(ranged->body, http.Get("/metrics")->body);

  auto head = http.Head("/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  auto unknown = http.Get("/metrics/x");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  auto post = http.Post("/metrics", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");

  // The address is taken while it runs: a second listener is a clear error.
  auto second = MetricsListener::start(address, [] { return std::vector<ClientSample>(); });
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("127.0.0.1:" + std::to_string(address.port)),
            std::string::npos);
  listener->reset();
  EXPECT_FALSE(http.Get("/metrics"));
}

// A stop that comes before the listener's thread has reached its accept
// still ends it: none of these may hang.
TEST(Listener, StopsEvenWhenStoppedAsItStarts) {
  for (int i = 0; i < 200; ++i) {
    auto listener = MetricsListener::start({"127.0.0.1", freePort()},
                                           [] { return std::vector<ClientSample>(); });
    ASSERT_TRUE(listener) << listener.error().text();
  }
}

// A port held by another process is tried again every 30 s until it is
// free; a stop ends the wait at once.
TEST(Listener, RetriesATakenPortUntilItIsFree) {
  platform::ManualTimeSource time;
  const int held = testsupport::boundLoopbackSocket(SOCK_STREAM);
  ASSERT_EQ(::listen(held, 1), 0);
  const ListenAddress address{"127.0.0.1", testsupport::localPort(held)};
  const auto noSamples = [] { return std::vector<ClientSample>(); };
  std::mutex mutex;
  std::condition_variable told;
  std::vector<std::string> reports;
  const auto report = [&](const platform::Status& started) {
    std::lock_guard lock(mutex);
    reports.push_back(started ? "serving" : started.error().text());
    told.notify_all();
  };

  {
    RetryingMetricsListener stopped(address, noSamples, time, [](const platform::Status&) {});
  }
  EXPECT_EQ(time.armedTimers(), 0u);

  RetryingMetricsListener listener(address, noSamples, time, report);
  ASSERT_TRUE(time.waitForArmedTimers(1));
  time.advance(29s);
  // Still taken at the first retry: the wait starts again, nothing more is said.
  time.advance(1s);
  ASSERT_TRUE(time.waitForArmedTimers(1));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "cannot listen for metrics on " + address.String() +
                              ": the address is in use or not local");
  }
  ::close(held);
  time.advance(30s);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(told.wait_for(lock, 10s, [&] { return reports.size() == 2; }));
  EXPECT_EQ(reports[1], "serving");
  lock.unlock();
  httplib::Client http("127.0.0.1", address.port);
  auto health = http.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

class Lines : public platform::Writer {
 public:
  platform::Status write(std::string_view data) override {
    std::lock_guard lock(mutex_);
    text_.append(data);
    return {};
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

TEST(StatsLine, EveryIntervalWithWhatChangedSinceTheLastAndTheLag) {
  platform::ManualTimeSource time;
  auto streams = std::make_shared<quorlaneapi::StreamMeters>();
  auto delivery = std::make_shared<DeliveryMeters>();
  auto p0 = streams->partition(0, time.monotonicNow());
  p0->setState(quorlaneapi::StreamState::Streaming, time.monotonicNow());
  p0->handled = 100;  // before the reporter: not in its first line
  auto lines = std::make_shared<Lines>();
  auto log = std::make_shared<platform::Logger>(lines, "", false);
  {
    StatsReporter reporter(
        {.name = "a", .streams = streams, .delivery = delivery, .startedAt = time.monotonicNow()},
        log, 60s, time);
    const auto nowMillis = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 time.systemNow().time_since_epoch())
          .count();
    };
    p0->received = 140;
    p0->handled = 130;
    p0->skipped = 10;
    delivery->success = 30;
    delivery->failure = 2;
    delivery->retries = 5;
    p0->lastEventTime = nowMillis() + 60000 - 90000;  // 90 s before the line
    time.advance(59s);
    EXPECT_EQ(lines->text(), "");
    time.advance(1s);
    EXPECT_EQ(lines->text(),
              "INFO[stats]: in the last 1m0s: events received=140 handled=30 skipped=10 "
              "refused=0 (0.50 events/s); syslog attempts=32 failures=2 retries=5 redials=0 "
              "bytes=0 waiting=0; discovery failures=0; partition=0 state=streaming lag=1m30s "
              "offset_age=-\n");
    time.advance(60s);
    EXPECT_NE(lines->text().find("INFO[stats]: in the last 1m0s: events received=0 handled=0 "
                                 "skipped=0"),
              std::string::npos)
        << lines->text();
  }
  // The reporter's timer ends with it.
  EXPECT_EQ(time.armedTimers(), 0u);
}

TEST(StatsLine, AKafkaClientShowsWhatTheClusterAcknowledgedSinceTheLastLine) {
  ClientSample before = client("k", {});
  before.kafka = true;
  before.kafkaAcknowledged = 1000;
  before.kafkaFailed = 1;
  ClientSample now = before;
  now.kafkaInFlight = 64;
  now.kafkaAcknowledged = 1500;
  now.kafkaFailed = 4;
  now.kafkaRetries = 2;
  now.kafkaWaiting = 12;
  now.kafkaAcknowledging = false;
  const std::string line = statsLine(before, now, 60s, platform::SystemTime{});
  EXPECT_NE(line.find("; kafka in_flight=64 acknowledged=500 failed=3 retries=2 waiting=12 "
                      "acknowledging=false;"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find("syslog"), std::string::npos) << line;
}

}  // namespace
}  // namespace quorlaneclient
