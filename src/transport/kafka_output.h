#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "meters/delivery.h"
#include "pipeline/delivery_policy.h"
#include "pipeline/output.h"
#include "platform/logger.h"
#include "platform/time_source.h"
#include "transport/kafka_producer.h"

namespace transport {

// A Kafka topic as the destination of one partition's records: each record,
// without its line feed, is the value of one Kafka record. Its key is the
// record's own, or else the partition's, so that the topic keeps one
// partition's records (or one key's) in one Kafka partition and in order. A
// run is out once the cluster acknowledged it.
class KafkaOutput : public pipeline::Output {
 public:
  KafkaOutput(KafkaProducer& producer, std::string_view key) : producer_(producer), key_(key) {}
  platform::Status write(const pipeline::Records& records, size_t& written) override;
  std::string name() const override;

 private:
  KafkaProducer& producer_;
  std::string_view key_;
};

// The Kafka topic of one client behind the delivery policy: a run that the
// cluster does not acknowledge holds its partition and is produced again,
// from its first unacknowledged record, every retry interval.
class KafkaDestination {
 public:
  // How long a stopping client's run may still wait for its acknowledgements,
  // and how long the close then waits for what is left in flight.
  static constexpr std::chrono::seconds kStopGrace{5};
  static constexpr std::chrono::seconds kCloseFlush{2};

  // keyField: the event member whose value keys each record; empty: the
  // partition's name keys them all.
  KafkaDestination(std::unique_ptr<KafkaProducer> producer, std::string keyField,
                   std::chrono::nanoseconds retryInterval, platform::TimeSource& time,
                   std::stop_token stop, platform::ClientLog log)
      : producer_(std::move(producer)),
        keyField_(std::move(keyField)),
        retryInterval_(retryInterval),
        time_(time),
        stop_(std::move(stop)),
        log_(std::move(log)) {}

  // Delivers the records of one API partition, keyed by their own keys or the
  // partition's name; `delivered` counts those the cluster acknowledged, from
  // the first.
  // Fails only once the stop token fired.
  platform::Status deliver(const pipeline::Records& records, std::string_view partition,
                           size_t& delivered, meters::OutputWait* wait);
  // Gives the run in progress kStopGrace to be acknowledged, then ends it.
  // The stop token must have fired first, so that no retry follows.
  void stopDelivery() { producer_->Interrupt(kStopGrace); }
  // Waits up to kCloseFlush for what is still in flight and closes.
  platform::Status close() { return producer_->Close(kCloseFlush); }

  const std::string& keyField() const { return keyField_; }
  // A refusal when a record of these sizes can never go: librdkafka would
  // refuse it at every attempt, and it would hold its partition for ever. Its
  // event is refused instead, and kept in the rejected-events file.
  platform::Status fits(std::string_view key, std::string_view value) const;
  const meters::DeliveryMeters& meters() const { return meters_; }
  KafkaProducer::Counters counters() const { return producer_->counters(); }

 private:
  const std::unique_ptr<KafkaProducer> producer_;
  const std::string keyField_;
  const std::chrono::nanoseconds retryInterval_;
  platform::TimeSource& time_;
  const std::stop_token stop_;
  const platform::ClientLog log_;
  meters::DeliveryMeters meters_;
};

}  // namespace transport
