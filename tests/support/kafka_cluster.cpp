#include "support/kafka_cluster.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "support/process.h"

namespace testsupport {
namespace {

// Debian's kcat.
constexpr const char* kKcat = "/usr/bin/kcat";
// For each record a header line with the partition, the offset and the key's
// and the value's sizes (-1 for none), then the key and the value as they are
// and a line feed: values that hold line feeds parse exactly.
constexpr const char* kRecordFormat = "%p %o %K %S\\n%k%s\\n";
// The Kafka protocol's ApiKey of produce requests (rdkafka_mock.h takes the number).
constexpr int16_t kProduceRequest = 0;

template <typename Number>
bool readNumber(std::string_view& text, char end, Number& out) {
  const auto [next, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (error != std::errc() || next == text.data() + text.size() || *next != end)
    return false;
  text.remove_prefix(static_cast<size_t>(next - text.data()) + 1);
  return true;
}

// The bytes of a key or value of the given size (-1: none).
bool readBytes(std::string_view& text, int64_t size, std::optional<std::string>& out) {
  if (size < -1 || (size > 0 && static_cast<uint64_t>(size) > text.size()))
    return false;
  out.reset();
  if (size >= 0) {
    out.emplace(text.substr(0, static_cast<size_t>(size)));
    text.remove_prefix(static_cast<size_t>(size));
  }
  return true;
}

platform::Result<std::vector<TopicRecord>> parseRecords(std::string_view text) {
  std::vector<TopicRecord> records;
  while (!text.empty()) {
    TopicRecord record;
    int64_t keySize = 0;
    int64_t valueSize = 0;
    std::optional<std::string> value;
    const std::string_view at = text.substr(0, 80);
    if (!readNumber(text, ' ', record.partition) || !readNumber(text, ' ', record.offset) ||
        !readNumber(text, ' ', keySize) || !readNumber(text, '\n', valueSize) ||
        !readBytes(text, keySize, record.key) || !readBytes(text, valueSize, value) ||
        !text.starts_with('\n'))
      return platform::fail(fmt::format("kcat printed a record that does not parse at \"{}\"", at));
    text.remove_prefix(1);
    record.value = value.value_or("");
    records.push_back(std::move(record));
  }
  std::ranges::sort(records, {},
                    [](const TopicRecord& r) { return std::make_pair(r.partition, r.offset); });
  // Without transactions a partition's offsets run 0, 1, 2, ...; the mock
  // cluster drops a partition's oldest records past a few MiB, which would
  // pass for records never produced.
  std::map<int32_t, int64_t> next;
  for (const auto& r : records)
    if (r.offset != next[r.partition]++)
      return platform::fail(fmt::format(
          "partition {} of the topic holds offset {} where {} was due: the mock cluster dropped "
          "records (it keeps a few MiB a partition) or kcat skipped some",
          r.partition, r.offset, next[r.partition] - 1));
  return records;
}

}  // namespace

platform::Result<std::unique_ptr<KafkaCluster>> KafkaCluster::start(const Options& options) {
  std::unique_ptr<KafkaCluster> cluster(new KafkaCluster());
  cluster->topic_ = options.topic;
  // The mock cluster lives in a client handle of its own; its log stays quiet.
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
  char reason[512];
  cluster->rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, reason, sizeof reason);
  if (cluster->rk_ == nullptr)
    return platform::fail(fmt::format("no client handle for the mock cluster: {}", reason));
  cluster->cluster_ = rd_kafka_mock_cluster_new(cluster->rk_, options.brokers);
  if (cluster->cluster_ == nullptr)
    return platform::fail("the mock cluster did not start");
  const int replicas = std::min(options.brokers, 3);
  const rd_kafka_resp_err_t created = rd_kafka_mock_topic_create(
      cluster->cluster_, options.topic.c_str(), options.partitions, replicas);
  if (created != RD_KAFKA_RESP_ERR_NO_ERROR)
    return platform::fail(
        fmt::format("topic {} not created: {}", options.topic, rd_kafka_err2str(created)));
  return cluster;
}

KafkaCluster::~KafkaCluster() {
  if (cluster_ != nullptr)
    rd_kafka_mock_cluster_destroy(cluster_);
  if (rk_ != nullptr)
    rd_kafka_destroy(rk_);
}

std::string KafkaCluster::bootstrap() const {
  return rd_kafka_mock_cluster_bootstraps(cluster_);
}

void KafkaCluster::brokerDown(int id) const {
  rd_kafka_mock_broker_set_down(cluster_, id);
}

void KafkaCluster::brokerUp(int id) const {
  rd_kafka_mock_broker_set_up(cluster_, id);
}

void KafkaCluster::pushProduceErrors(size_t n, rd_kafka_resp_err_t code) const {
  const std::vector<rd_kafka_resp_err_t> errors(n, code);
  rd_kafka_mock_push_request_errors_array(cluster_, kProduceRequest, errors.size(), errors.data());
}

platform::Result<std::vector<TopicRecord>> KafkaCluster::readTopic(
    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  ChildProcess kcat;
  if (auto started = kcat.start(
          {kKcat, "-C", "-b", bootstrap(), "-t", topic_, "-e", "-q", "-f", kRecordFormat});
      !started)
    return platform::fail(platform::Error::wrap("kcat did not start", started.error()));
  // Every record ends with a line feed, so the lines joined again are the output.
  std::string text;
  while (auto line = kcat.readLine(left()))
    text.append(*line).push_back('\n');
  const auto status = kcat.wait(left());
  if (!status)
    return platform::fail(fmt::format("kcat did not read the topic {} to its end within {} ms",
                                      topic_, timeout.count()));
  if (*status != 0)
    return platform::fail(fmt::format("kcat ended with status {}", *status));
  return parseRecords(text);
}

}  // namespace testsupport
