#include "quorlaneclient/config/kafka_config.h"

#include <gtest/gtest.h>

#include "config/config_test_support.h"
#include "settings/key_check.h"

namespace quorlaneclient {
namespace {

using testing::parseIni;

// Each problem as "key: text", the reader's and the table's together.
std::vector<std::string> problemsOf(const std::string& kafkaSection) {
  const ini::File file = parseIni("[Kafka]\n" + kafkaSection);
  ini::Problems problems;
  (void)readKafkaSettings(file, problems);
  for (auto& p : settings::tableProblems(file))
    problems.push_back(std::move(p));
  std::vector<std::string> out;
  for (const auto& p : problems)
    out.push_back(p.key + ": " + p.text);
  return out;
}

constexpr const char* kMinimal = "bootstrap_servers=k1:9092,k2:9092\ntopic=events\n";

TEST(KafkaSettings, NoSectionIsNoKafkaAndAMinimalOneTakesTheSafeDefaults) {
  ini::Problems problems;
  EXPECT_FALSE(readKafkaSettings(parseIni("[Settings]\nversion=3\n"), problems).has_value());

  const auto read = readKafkaSettings(parseIni(std::string("[Kafka]\n") + kMinimal), problems);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(read->producer.bootstrapServers, "k1:9092,k2:9092");
  EXPECT_EQ(read->producer.topic, "events");
  EXPECT_EQ(read->producer.acks, transport::KafkaAcks::All);
  EXPECT_TRUE(read->producer.idempotence);
  EXPECT_EQ(read->producer.compression, "lz4");
  EXPECT_FALSE(read->producer.tls);
  EXPECT_EQ(read->producer.clientId, "vt.quorlaneclient");
  EXPECT_EQ(read->producer.maxInFlight, 10000u);
  // Of librdkafka's properties, only the linger has a default of its own here.
  EXPECT_EQ(read->producer.extra, (std::map<std::string, std::string>{{"linger.ms", "0"}}));
  EXPECT_EQ(read->keyField, "");
}

TEST(KafkaSettings, TuningKeysBecomeLibrdkafkasPropertiesAndTheKeyFieldIsTheDestinations) {
  ini::Problems problems;
  const auto read = readKafkaSettings(
      parseIni(
          std::string("[Kafka]\n") + kMinimal +
          "linger_ms=20\nmessage_timeout_ms=60000\nssl_endpoint_identification_algorithm=https\n"
          "key_field=metadata.customerIDString\n"),
      problems);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(problems.empty());
  const std::map<std::string, std::string> want{{"linger.ms", "20"},
                                                {"message.timeout.ms", "60000"},
                                                {"ssl.endpoint.identification.algorithm", "https"}};
  EXPECT_EQ(read->producer.extra, want);
  EXPECT_EQ(read->keyField, "metadata.customerIDString");
}

TEST(KafkaSettings, EachMistakeIsNamedUnderItsKey) {
  struct Case {
    const char* name;
    std::string section;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing to connect to",
       "compression=zstd\n",
       {"bootstrap_servers: bootstrap_servers setting is required in [Kafka]",
        "topic: topic setting is required in [Kafka]"}},
      {"leader acks with idempotence",
       std::string(kMinimal) + "acks=leader\n",
       {"acks: leader, but idempotence is true: an idempotent producer needs acks=all (or set "
        "idempotence=false)"}},
      {"TLS files without TLS",
       std::string(kMinimal) + "ca_path=/etc/ca.pem\n",
       {"ca_path: given, but use_tls is false: the brokers are reached without TLS"}},
      {"a certificate without its key",
       std::string(kMinimal) + "use_tls=true\ncert_path=/etc/client.pem\n",
       {"key_path: a client certificate needs both cert_path and key_path"}},
      {"PLAIN in clear text",
       std::string(kMinimal) + "sasl_mechanism=PLAIN\nsasl_username=u\nsasl_password=p\n",
       {"sasl_mechanism: PLAIN sends the password as it is: it needs use_tls=true (or a SCRAM "
        "mechanism)"}},
      {"a login without a mechanism",
       std::string(kMinimal) + "sasl_password=hunter2\n",
       {"sasl_mechanism: empty, but a SASL user name or password is given"}},
      {"librdkafka's own name, a typo and a value out of range",
       std::string(kMinimal) + "linger.ms=5\nlinger_ms=-1\ncompresion=lz4\n",
       {"compresion: unknown key, which nothing reads; did you mean compression?",
        "linger.ms: unknown key, which nothing reads; did you mean linger_ms?",
        "linger_ms: -1 is out of range: 0 to 900000"}},
      {"an unknown mechanism",
       std::string(kMinimal) + "sasl_mechanism=GSSAPI\n",
       {"sasl_mechanism: \"GSSAPI\" is not one of PLAIN, SCRAM-SHA-256, SCRAM-SHA-512"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto problems = problemsOf(c.section);
    EXPECT_EQ(problems, c.want);
    for (const auto& text : problems)
      EXPECT_EQ(text.find("hunter2"), std::string::npos) << "the password is a secret";
  }
}

}  // namespace
}  // namespace quorlaneclient
