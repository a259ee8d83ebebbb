#pragma once

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace testsupport {

// One record of a topic as a consumer sees it.
struct TopicRecord {
  int32_t partition = 0;
  int64_t offset = 0;
  std::optional<std::string> key;  // nothing: a record without a key
  std::string value;
  bool operator==(const TopicRecord&) const = default;
};

// librdkafka's mock cluster in the test's process, on loopback ports, with
// one topic; the brokers are numbered from 1. Programs under test reach it at
// bootstrap(); readTopic() reads it back with Debian's kcat, a consumer that
// shares no code with the program's producer.
//
//   auto cluster = KafkaCluster::start({.partitions = 4});
//   ASSERT_TRUE(cluster) << cluster.error().text();
//   ... produce to (*cluster)->bootstrap() ...
//   auto records = (*cluster)->readTopic();
class KafkaCluster {
 public:
  struct Options {
    int brokers = 1;
    std::string topic = "events";
    int partitions = 1;
  };
  static platform::Result<std::unique_ptr<KafkaCluster>> start(const Options& options);
  ~KafkaCluster();
  KafkaCluster(const KafkaCluster&) = delete;
  KafkaCluster& operator=(const KafkaCluster&) = delete;

  // "host:port,host:port", one address a broker.
  std::string bootstrap() const;
  const std::string& topic() const { return topic_; }

  // A broker that is down closes its connections and accepts no new ones.
  void brokerDown(int id) const;
  void brokerUp(int id) const;
  // The next n produce requests, on any broker, are answered with the error.
  void pushProduceErrors(size_t n, rd_kafka_resp_err_t code) const;

  // Every record of the topic, partition by partition in offset order: kcat
  // reads each partition to its end. An error when kcat fails, does not end
  // within the time-out or prints what does not parse.
  platform::Result<std::vector<TopicRecord>> readTopic(
      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  KafkaCluster() = default;

  std::string topic_;
  rd_kafka_t* rk_ = nullptr;  // the client handle that the mock cluster lives in
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
};

}  // namespace testsupport
