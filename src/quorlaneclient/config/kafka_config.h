#pragma once

#include <optional>

#include "settings/ini.h"
#include "transport/kafka_producer.h"

namespace quorlaneclient {

// The [Kafka] section of a client file as the producer's settings: none when
// the file has no such section. A missing or invalid value is a problem, and
// the reading goes on with the key's default. Nothing is opened or connected.
std::optional<transport::KafkaSettings> readKafkaSettings(const ini::File& file,
                                                          ini::Problems& problems);

// The files of the TLS keys, read as a start would read them: each one that
// cannot be read, and a certificate out of its validity dates, is a problem.
void kafkaFileProblems(const transport::KafkaSettings& settings, ini::Problems& problems);

}  // namespace quorlaneclient
