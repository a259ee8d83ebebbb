#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include "pipeline/event_batch.h"
#include "transport/kafka_output.h"
#include "transport/kafka_producer.h"
#include "transport/support/log_lines.h"

using namespace std::chrono_literals;

namespace transport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using KeyValue = std::pair<std::string, std::string>;

constexpr const char* kTopic = "events";
// The Kafka protocol's ApiKey of produce requests (rdkafka_mock.h takes the number).
constexpr int16_t kProduceRequest = 0;

// librdkafka's mock cluster: a Kafka protocol server in this process, one
// broker, the topic with one partition.
// librdkafka starts its threads with C11 thrd_create, which this compiler's
// ThreadSanitizer does not intercept: such a thread crashes in the sanitizer's
// runtime, so the producer cannot run under it at all.
class KafkaProducerTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef QC_TSAN_BUILD
    GTEST_SKIP() << "librdkafka's thrd_create threads are invisible to this ThreadSanitizer";
#endif
  }
};

class MockCluster {
 public:
  MockCluster() {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
    char reason[256];
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, reason, sizeof reason);
    cluster_ = rd_kafka_mock_cluster_new(rk_, 1);
    rd_kafka_mock_topic_create(cluster_, kTopic, 1, 1);
  }
  ~MockCluster() {
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(rk_);
  }
  rd_kafka_mock_cluster_t* get() const { return cluster_; }
  std::string bootstraps() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }

  // Every record of the topic's partition, in order: read until the end.
  std::vector<KeyValue> readBack() const {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char reason[256];
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps().c_str(), reason, sizeof reason);
    rd_kafka_conf_set(conf, "enable.partition.eof", "true", reason, sizeof reason);
    rd_kafka_t* consumer = rd_kafka_new(RD_KAFKA_CONSUMER, conf, reason, sizeof reason);
    rd_kafka_topic_t* topic = rd_kafka_topic_new(consumer, kTopic, nullptr);
    rd_kafka_consume_start(topic, 0, RD_KAFKA_OFFSET_BEGINNING);
    std::vector<KeyValue> records;
    for (;;) {
      rd_kafka_message_t* m = rd_kafka_consume(topic, 0, 10000);
      if (m == nullptr) {
        ADD_FAILURE() << "no end of the partition within 10s";
        break;
      }
      const rd_kafka_resp_err_t err = m->err;
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR)
        records.emplace_back(std::string(static_cast<const char*>(m->key), m->key_len),
                             std::string(static_cast<const char*>(m->payload), m->len));
      else if (err != RD_KAFKA_RESP_ERR__PARTITION_EOF)
        ADD_FAILURE() << rd_kafka_message_errstr(m);
      rd_kafka_message_destroy(m);
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR)
        break;
    }
    rd_kafka_consume_stop(topic, 0);
    rd_kafka_topic_destroy(topic);
    rd_kafka_destroy(consumer);
    return records;
  }

 private:
  rd_kafka_t* rk_;
  rd_kafka_mock_cluster_t* cluster_;
};

KafkaSettings settingsFor(
    const MockCluster& cluster,
    std::shared_ptr<testsupport::LogLines> lines = std::make_shared<testsupport::LogLines>()) {
  KafkaSettings settings;
  settings.bootstrapServers = cluster.bootstraps();
  settings.topic = kTopic;
  settings.log = platform::ClientLog(std::make_shared<platform::Logger>(lines, "", false), "");
  return settings;
}

// Records as one API partition's events give them: the partition and offset as key.
std::vector<KeyValue> numbered(size_t n, size_t from = 0) {
  std::vector<KeyValue> out;
  for (size_t i = from; i < from + n; ++i)
    out.emplace_back(fmt::format("p0/{}", i), fmt::format("{{\"event\": {}}}\n", i));
  return out;
}

std::vector<KafkaRecord> viewOf(const std::vector<KeyValue>& records) {
  std::vector<KafkaRecord> out;
  for (const auto& [key, value] : records)
    out.push_back({key, value});
  return out;
}

TEST_F(KafkaProducerTest, RunIsAcknowledgedAndReadsBackInOrder) {
  struct Case {
    const char* name;
    std::string compression;
    size_t maxInFlight;
    size_t records;
  };
  const Case cases[] = {
      {"lz4, the default", "lz4", 10000, 5},
      {"zstd", "zstd", 10000, 5},
      {"uncompressed", "none", 10000, 5},
      {"a full local queue waits for room", "lz4", 2, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockCluster cluster;
    KafkaSettings settings = settingsFor(cluster);
    settings.compression = c.compression;
    settings.maxInFlight = c.maxInFlight;
    auto producer = KafkaProducer::create(settings);
    ASSERT_TRUE(producer) << producer.error().text();
    const auto records = numbered(c.records);
    size_t acknowledged = 99;
    auto produced = (*producer)->produce(viewOf(records), acknowledged);
    ASSERT_TRUE(produced) << produced.error().text();
    EXPECT_EQ(acknowledged, records.size());
    const auto counters = (*producer)->counters();
    EXPECT_EQ(counters.acknowledged, records.size());
    EXPECT_EQ(counters.inFlight, 0u);
    EXPECT_EQ(counters.failed, 0u);
    EXPECT_TRUE((*producer)->Close(5s));
    EXPECT_EQ(cluster.readBack(), records);
  }
}

// Errors the cluster answers produce requests with: retried inside librdkafka
// when they may pass, else the run fails and counts only what was acknowledged.
// A record too large to leave fails the run after the records before it.
TEST_F(KafkaProducerTest, ProduceErrorsAreRetriedOrFailTheRun) {
  struct Case {
    const char* name;
    std::vector<rd_kafka_resp_err_t> errors;  // for the next produce requests, in order
    std::optional<size_t> oversized;          // the record of the run too large to produce
    size_t acknowledged;                      // of the run's three records
    const char* errorPart;
  };
  const Case cases[] = {
      {"leader moved twice",
       {RD_KAFKA_RESP_ERR_NOT_LEADER_FOR_PARTITION, RD_KAFKA_RESP_ERR_NOT_LEADER_FOR_PARTITION},
       {},
       3,
       ""},
      {"not enough replicas for a while",
       {RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS,
        RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS},
       {},
       3,
       ""},
      {"topic not authorised",
       {RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED},
       {},
       0,
       "record 1 of 3 not delivered: Broker: Topic authorization failed"},
      {"cluster refuses the batch as too large",
       {RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE},
       {},
       0,
       "too large"},
      {"second record too large to leave", {}, 1, 1, "record 2 of 3 not delivered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockCluster cluster;
    KafkaSettings settings = settingsFor(cluster);
    settings.extra = {{"retry.backoff.ms", "10"}, {"message.max.bytes", "1000"}};
    auto producer = KafkaProducer::create(settings);
    ASSERT_TRUE(producer) << producer.error().text();
    // A first run settles the connection, so that the errors meet the next run.
    const auto first = numbered(2);
    size_t acknowledged = 0;
    ASSERT_TRUE((*producer)->produce(viewOf(first), acknowledged));
    rd_kafka_mock_push_request_errors_array(cluster.get(), kProduceRequest, c.errors.size(),
                                            c.errors.data());
    auto second = numbered(3, 2);
    if (c.oversized)
      second[*c.oversized].second.assign(2000, 'x');
    auto produced = (*producer)->produce(viewOf(second), acknowledged);
    EXPECT_EQ(produced.has_value(), c.acknowledged == second.size());
    if (!produced) {
      EXPECT_THAT(produced.error().text(), HasSubstr(c.errorPart));
    }
    EXPECT_EQ(acknowledged, c.acknowledged);
    EXPECT_EQ((*producer)->counters().inFlight, 0u);
    (void)(*producer)->Close(5s);
    // What was counted is in the topic, in order; nothing more was counted.
    auto expected = first;
    expected.insert(expected.end(), second.begin(),
                    second.begin() + static_cast<ptrdiff_t>(acknowledged));
    EXPECT_EQ(cluster.readBack(), expected);
  }
}

// A producer whose one broker took a first record and then went down: a run
// started with `runHeld` waits, warning every 50 ms.
class BrokerDownTest : public KafkaProducerTest {
 protected:
  void SetUp() override {
    KafkaProducerTest::SetUp();
    if (IsSkipped())
      return;
    // Made only here: under ThreadSanitizer the fixture skips before it.
    cluster_ = std::make_unique<MockCluster>();
    KafkaSettings settings = settingsFor(*cluster_, lines_);
    settings.stallWarning = 50ms;
    auto created = KafkaProducer::create(settings);
    ASSERT_TRUE(created) << created.error().text();
    producer_ = std::move(*created);
    size_t acknowledged = 0;
    ASSERT_TRUE(producer_->produce(viewOf(numbered(1)), acknowledged));
    rd_kafka_mock_broker_set_down(cluster_->get(), 1);
  }
  // Starts a run of `held` and returns once it has warned that it waits.
  std::future<platform::Status> runHeld(const std::vector<KeyValue>& held, size_t& acknowledged) {
    auto run = std::async(std::launch::async,
                          [&] { return producer_->produce(viewOf(held), acknowledged); });
    EXPECT_TRUE(lines_->waitFor("WARN[kafka]: A record has waited"));
    return run;
  }

  std::unique_ptr<MockCluster> cluster_;
  std::shared_ptr<testsupport::LogLines> lines_ = std::make_shared<testsupport::LogLines>();
  std::unique_ptr<KafkaProducer> producer_;
};

TEST_F(BrokerDownTest, HoldsTheRunsUntilInterrupted) {
  KafkaProducer& producer = *producer_;
  const auto held = numbered(3, 1);
  size_t heldAcknowledged = 99;
  auto run = runHeld(held, heldAcknowledged);
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);
  // A second run (another partition's) waits beside the first.
  const std::vector<KeyValue> other{{"p1/0", "{}"}};
  size_t otherAcknowledged = 99;
  auto second = std::async(std::launch::async,
                           [&] { return producer.produce(viewOf(other), otherAcknowledged); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (producer.counters().inFlight < held.size() + other.size() &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(producer.counters().inFlight, held.size() + other.size());

  producer.Interrupt();
  for (auto* ended : {&run, &second}) {
    auto produced = ended->get();
    ASSERT_FALSE(produced);
    EXPECT_TRUE(produced.error().isStopped()) << produced.error().text();
  }
  EXPECT_EQ(heldAcknowledged, 0u);
  EXPECT_EQ(otherAcknowledged, 0u);
  EXPECT_EQ(producer.counters().acknowledged, 1u);
  // Later runs fail at once; Close gives up what the broker never took.
  EXPECT_FALSE(producer.produce(viewOf(held), heldAcknowledged));
  auto closed = producer.Close(100ms);
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().text(), HasSubstr("4 records not acknowledged"));
}

// A stopping client's run still counts what the cluster acknowledges within
// the grace; the grace ends the wait of a run that gets no answer.
TEST_F(BrokerDownTest, AnInterruptWithAGraceLetsTheRunInFlightFinish) {
  KafkaProducer& producer = *producer_;
  const auto held = numbered(3, 1);
  size_t acknowledged = 0;
  auto run = runHeld(held, acknowledged);
  producer.Interrupt(60s);
  rd_kafka_mock_broker_set_up(cluster_->get(), 1);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready)
      << "the broker came back within the grace";
  EXPECT_TRUE(run.get());
  EXPECT_EQ(acknowledged, held.size());

  // Once the grace has passed, runs end at once.
  rd_kafka_mock_broker_set_down(cluster_->get(), 1);
  producer.Interrupt(10ms);
  auto late = producer.produce(viewOf(numbered(1, 4)), acknowledged);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().isStopped()) << late.error().text();
  EXPECT_EQ(acknowledged, 0u);
}

// The partitions of a client produce at once, each run waiting for its own
// records only; one of them serves the reports of all.
TEST_F(KafkaProducerTest, RunsOfSeveralPartitionsGoAtOnce) {
  MockCluster cluster;
  auto created = KafkaProducer::create(settingsFor(cluster));
  ASSERT_TRUE(created) << created.error().text();
  KafkaProducer& producer = **created;
  constexpr size_t kPartitions = 4, kRuns = 20, kPerRun = 25;
  std::vector<std::future<bool>> partitions;
  for (size_t p = 0; p < kPartitions; ++p)
    partitions.push_back(std::async(std::launch::async, [&producer, p] {
      for (size_t r = 0; r < kRuns; ++r) {
        std::vector<KeyValue> run;
        for (size_t i = r * kPerRun; i < (r + 1) * kPerRun; ++i)
          run.emplace_back(fmt::format("p{}", p), fmt::format("{}", i));
        size_t acknowledged = 0;
        if (!producer.produce(viewOf(run), acknowledged) || acknowledged != run.size())
          return false;
      }
      return true;
    }));
  for (auto& partition : partitions)
    EXPECT_TRUE(partition.get());
  // Each partition's records once, in order.
  std::map<std::string, std::vector<std::string>> byKey;
  for (const auto& [key, value] : cluster.readBack())
    byKey[key].push_back(value);
  ASSERT_EQ(byKey.size(), kPartitions);
  for (const auto& [key, values] : byKey) {
    SCOPED_TRACE(key);
    ASSERT_EQ(values.size(), kRuns * kPerRun);
    for (size_t i = 0; i < values.size(); ++i)
      EXPECT_EQ(values[i], fmt::format("{}", i));
  }
}

// A fatal error leaves librdkafka's client refusing every record for good: the
// run fails, and the next one goes through a new client.
TEST_F(KafkaProducerTest, AFatalErrorGivesWayToANewProducer) {
  MockCluster cluster;
  auto lines = std::make_shared<testsupport::LogLines>();
  auto created = KafkaProducer::create(settingsFor(cluster, lines));
  ASSERT_TRUE(created) << created.error().text();
  KafkaProducer& producer = **created;
  size_t acknowledged = 0;
  ASSERT_TRUE(producer.produce(viewOf(numbered(1)), acknowledged));
  rd_kafka_mock_push_request_errors(cluster.get(), kProduceRequest, 1,
                                    RD_KAFKA_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER);
  const auto records = numbered(3, 1);
  auto failed = producer.produce(viewOf(records), acknowledged);
  ASSERT_FALSE(failed);
  EXPECT_EQ(acknowledged, 0u);

  ASSERT_TRUE(producer.produce(viewOf(records), acknowledged));
  EXPECT_EQ(acknowledged, records.size());
  EXPECT_TRUE(lines->waitFor("met a fatal error")) << lines->all();
  std::vector<KeyValue> want = numbered(1);
  want.insert(want.end(), records.begin(), records.end());
  EXPECT_EQ(cluster.readBack(), want);
}

// The destination keys each record by its own key or else by its partition's,
// and a run the cluster refuses holds the call and is produced again.
TEST_F(KafkaProducerTest, TheDestinationKeysRecordsAndRetriesARefusedRun) {
  MockCluster cluster;
  auto lines = std::make_shared<testsupport::LogLines>();
  const KafkaSettings settings = settingsFor(cluster, lines);
  auto producer = KafkaProducer::create(settings);
  ASSERT_TRUE(producer) << producer.error().text();
  std::stop_source stop;
  KafkaDestination destination(std::move(*producer), "customer", 10ms, platform::realTimeSource(),
                               stop.get_token(), settings.log);
  pipeline::EventBatch keyed;
  keyed.addRecord("{\"customer\": \"a\"}", "a");
  keyed.addRecord("{\"customer\": \"b\"}", "b");
  size_t delivered = 0;
  ASSERT_TRUE(destination.deliver(keyed.records(), "7", delivered, nullptr));
  EXPECT_EQ(delivered, 2u);

  pipeline::EventBatch plain;
  plain.addRecord("{}");
  rd_kafka_mock_push_request_errors(cluster.get(), kProduceRequest, 1,
                                    RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
  meters::OutputWait wait;
  ASSERT_TRUE(destination.deliver(plain.records(), "7", delivered, &wait));
  EXPECT_EQ(delivered, 1u);
  EXPECT_THAT(lines->all(), HasSubstr("WARN[kafka]: Failed to write 1 records to kafka topic "
                                      "\"events\" due to error=[kafka topic \"events\": record 1 "
                                      "of 1 not delivered: Broker: Topic authorization failed]"));
  EXPECT_THAT(lines->all(),
              HasSubstr("INFO[kafka]: kafka topic \"events\" written again on retry attempt #"));
  // librdkafka refuses the topic at once until it has asked the cluster again.
  EXPECT_GE(destination.meters().retries.load(), 1u);
  EXPECT_EQ(cluster.readBack(),
            (std::vector<KeyValue>{
                {"a", "{\"customer\": \"a\"}"}, {"b", "{\"customer\": \"b\"}"}, {"7", "{}"}}));
}

TEST_F(KafkaProducerTest, RefusesBadSettingsWithoutShowingTheSecret) {
  const std::string password = "pw-never-shown";
  struct Case {
    const char* name;
    void (*change)(KafkaSettings&);
    const char* errorPart;
  };
  const Case cases[] = {
      {"unknown extra property",
       [](KafkaSettings& s) {
         s.extra = {{"no.such.key", "1"}};
       },
       "property \"no.such.key\" cannot be set"},
      {"extra property that a setting owns",
       [](KafkaSettings& s) {
         s.extra = {{"enable.idempotence", "false"}};
       },
       "property \"enable.idempotence\" cannot be set"},
      {"extra property with a bad value",
       [](KafkaSettings& s) {
         s.extra = {{"linger.ms", "soon"}};
       },
       "linger.ms=\"soon\""},
      {"unknown codec", [](KafkaSettings& s) { s.compression = "brotli"; },
       "compression.codec=\"brotli\""},
      {"no topic", [](KafkaSettings& s) { s.topic.clear(); }, "no topic"},
      {"no room in flight", [](KafkaSettings& s) { s.maxInFlight = 0; }, "at least 1"},
      {"no stall warning interval", [](KafkaSettings& s) { s.stallWarning = 0ms; },
       "must be positive"},
      {"certificate without its key", [](KafkaSettings& s) { s.tls = true, s.certPath = "/c.pem"; },
       "both its certificate and its key"},
      {"PLAIN without TLS", [](KafkaSettings& s) { s.saslMechanism = "PLAIN"; }, "needs TLS"},
      {"leader acks with idempotence", [](KafkaSettings& s) { s.acks = KafkaAcks::Leader; },
       "needs acks=all"},
      {"unknown SASL mechanism", [](KafkaSettings& s) { s.saslMechanism = "GSSAPI"; },
       "unknown SASL mechanism \"GSSAPI\""},
  };
  MockCluster cluster;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KafkaSettings settings = settingsFor(cluster);
    settings.saslUser = "collector";
    settings.saslPassword = password;
    c.change(settings);
    auto producer = KafkaProducer::create(settings);
    ASSERT_FALSE(producer);
    EXPECT_THAT(producer.error().text(), HasSubstr(c.errorPart));
    EXPECT_THAT(producer.error().text(), Not(HasSubstr(password)));
  }
}

}  // namespace
}  // namespace transport
