/*
 * Adapts one client's Kafka producer to the pipeline's output interface. KafkaOutput turns a run
 * of records into Kafka records and hands them to the producer in a single call. KafkaDestination
 * builds such an output for each partition and wraps it in a delivery policy that retries it.
 * Callers use fits to refuse a record whose key and value could never go.
 */
#include "transport/kafka_output.h"

#include <vector>

#include <fmt/format.h>

#include "platform/text.h"

namespace transport {

platform::Status KafkaOutput::write(const pipeline::Records& records, size_t& written) {
  std::vector<KafkaRecord> run;
  run.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string_view record = records.record(i);
    const std::string_view own = records.key(i);
    // The last byte, the record's line feed, is cut off. An empty own key falls back to the
    // partition's key. Both views point into records until the producer copies them.
    run.push_back({own.empty() ? key_ : own, record.substr(0, record.size() - 1)});
  }
  return producer_.produce(run, written);
}

std::string KafkaOutput::name() const {
  return fmt::format("kafka topic {}", platform::quote(producer_.topic()));
}

}  // namespace transport

namespace transport {

platform::Status KafkaDestination::fits(std::string_view key, std::string_view value) const {
  // Example: with the default limit of 1000000 bytes less 128 of framing, a key of 10 bytes and a
  // value of 999862 (999872 in all) fits; one byte more does not.
  if (key.size() + value.size() <= producer_->largestRecord())
    return {};
  return platform::fail(platform::Error::refusal(fmt::format(
      "a Kafka record of {} bytes is larger than message_max_bytes allows ({} bytes for key and "
      "value)",
      key.size() + value.size(), producer_->largestRecord())));
}

platform::Status KafkaDestination::deliver(const pipeline::Records& records,
                                           std::string_view partition, size_t& delivered,
                                           meters::OutputWait* wait) {
  // The output only borrows the producer and the partition's name, so it is built for this call
  // alone.
  KafkaOutput topic(*producer_, partition);
  pipeline::DeliveryPolicy policy(topic, pipeline::DeliveryPolicy::Kind::Kafka, retryInterval_,
                                  time_, stop_, meters_, nullptr, log_);
  return policy.deliver(records, delivered, wait);
}

}  // namespace transport
