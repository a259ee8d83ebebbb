#pragma once

#include <optional>
#include <string>

#include "settings/ini.h"
#include "transport/kafka_producer.h"

namespace quorlaneclient {

// A client's Kafka topic: the producer's settings, and the event member whose
// value keys each record (empty: the API partition's number keys them).
struct KafkaConfig {
  transport::KafkaSettings producer;
  std::string keyField;
};

// The [Kafka] section of a client file: none when the file has no such
// section. A missing or invalid value is a problem, and the reading goes on
// with the key's default. Nothing is opened or connected.
std::optional<KafkaConfig> readKafkaSettings(const ini::File& file, ini::Problems& problems);

// The files of the TLS keys, read as a start would read them: each one that
// cannot be read, and a certificate out of its validity dates, is a problem.
void kafkaFileProblems(const transport::KafkaSettings& settings, ini::Problems& problems);

}  // namespace quorlaneclient
