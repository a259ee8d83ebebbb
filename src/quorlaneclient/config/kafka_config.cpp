/*
 * Reads the [Kafka] section of a client file into producer settings and a record-key member. It
 * reports every missing, conflicting or unusable value as a problem and keeps reading. The helpers
 * look up each key's entry in the settings key table and fall back on its choices and defaults.
 * readKafkaSettings fills a transport::KafkaSettings step by step and runs the transport's own
 * check only when it raised no problem itself. kafkaFileProblems is a separate pass over the TLS
 * files those settings name.
 */
#include "quorlaneclient/config/kafka_config.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "platform/text.h"
#include "settings/key_check.h"
#include "settings/key_table.h"
#include "transport/syslog_writer.h"

namespace quorlaneclient {

namespace {

constexpr std::string_view kSection = "Kafka";

// The key's value with surrounding white space removed; none when absent or empty.
std::optional<std::string> textOf(const ini::File& file, std::string_view key) {
  const std::string* value = file.get(kSection, key);
  if (value == nullptr || platform::trimSpace(*value).empty())
    return std::nullopt;
  return std::string(platform::trimSpace(*value));
}

// A value of the key's choices or its default: the table's check reports the rest.
std::string choiceOrDefault(const ini::File& file, std::string_view key) {
  // The key must be in the key table: the lookup's result is dereferenced without a check.
  const settings::KeySpec& spec = *settings::findKey(kSection, key);
  const auto value = textOf(file, key);
  // A value outside the listed choices is silently replaced by the default here.
  if (value && std::ranges::find(spec.choices, *value) != spec.choices.end())
    return *value;
  // A key without a default yields an empty string.
  return std::string(spec.defaultValue.value_or(""));
}

bool booleanOrDefault(const ini::File& file, std::string_view key) {
  const auto value = textOf(file, key);
  const settings::KeySpec& spec = *settings::findKey(kSection, key);
  // An unparseable value falls back to the table default, and to false when that default is
  // missing or unparseable too.
  if (auto b = value ? platform::parseBool(*value) : std::nullopt)
    return *b;
  return platform::parseBool(spec.defaultValue.value_or("false")).value_or(false);
}

}  // namespace

std::optional<KafkaConfig> readKafkaSettings(const ini::File& file, ini::Problems& problems) {
  if (!file.hasSection(kSection))
    return std::nullopt;
  // Counts only problems raised in this call, so earlier entries in `problems` do not suppress the
  // final transport check.
  bool found = false;
  auto problem = [&](std::string_view key, std::string text) {
    found = true;
    problems.push_back({std::string(kSection), std::string(key), std::move(text)});
  };
  transport::KafkaSettings s;
  for (const std::string_view key : {"bootstrap_servers", "topic"}) {
    const auto value = textOf(file, key);
    if (!value)
      problem(key, fmt::format("{} setting is required in [Kafka]", key));
    (key == "topic" ? s.topic : s.bootstrapServers) = value.value_or("");
  }
  // Every value other than "leader", the default included, maps to KafkaAcks::All.
  s.acks = choiceOrDefault(file, "acks") == "leader" ? transport::KafkaAcks::Leader
                                                     : transport::KafkaAcks::All;
  s.idempotence = booleanOrDefault(file, "idempotence");
  if (s.idempotence && s.acks != transport::KafkaAcks::All)
    problem("acks",
            "leader, but idempotence is true: an idempotent producer needs acks=all (or set "
            "idempotence=false)");
  s.compression = choiceOrDefault(file, "compression");
  s.tls = booleanOrDefault(file, "use_tls");
  s.caPath = textOf(file, "ca_path").value_or("");
  s.certPath = textOf(file, "cert_path").value_or("");
  s.keyPath = textOf(file, "key_path").value_or("");
  // The paths stay in the settings even without TLS; they are only reported.
  if (!s.tls)
    for (const std::string_view key : {"ca_path", "cert_path", "key_path"})
      if (textOf(file, key))
        problem(key, "given, but use_tls is false: the brokers are reached without TLS");
  // With cert_path set and key_path empty, the problem is filed under key_path, and the reverse
  // case under cert_path.
  if (s.certPath.empty() != s.keyPath.empty())
    problem(s.certPath.empty() ? "cert_path" : "key_path",
            "a client certificate needs both cert_path and key_path");

  // When the key is absent the mechanism stays empty, which means no SASL below.
  if (textOf(file, "sasl_mechanism"))
    s.saslMechanism = choiceOrDefault(file, "sasl_mechanism");
  s.saslUser = textOf(file, "sasl_username").value_or("");
  // Taken untrimmed, unlike the other values: surrounding spaces count as part of the password.
  if (const std::string* password = file.get(kSection, "sasl_password"))
    s.saslPassword = *password;
  if (!s.saslMechanism.empty()) {
    if (s.saslUser.empty())
      problem("sasl_username", fmt::format("SASL {} needs a user name", s.saslMechanism));
    if (s.saslPassword.empty())
      problem("sasl_password", fmt::format("SASL {} needs a password", s.saslMechanism));
    if (s.saslMechanism == "PLAIN" && !s.tls)
      problem("sasl_mechanism",
              "PLAIN sends the password as it is: it needs use_tls=true (or a SCRAM mechanism)");
  } else if (!s.saslUser.empty() || !s.saslPassword.empty()) {
    problem("sasl_mechanism", "empty, but a SASL user name or password is given");
  }
  // client_id must have a default in the table, because it is dereferenced without a check.
  s.clientId = textOf(file, "client_id")
                   .value_or(std::string(*settings::findKey(kSection, "client_id")->defaultValue));
  const settings::KeySpec& inFlight = *settings::findKey(kSection, "max_in_flight");
  // The value from wholeNumberOrDefault is narrowed to size_t.
  s.maxInFlight = static_cast<size_t>(
      settings::wholeNumberOrDefault(inFlight, file.get(kSection, "max_in_flight")));

  // The tuning keys are librdkafka's properties with '_' for '.'; only those
  // that are set, or have a default of their own, go to librdkafka, whose
  // defaults stand for the rest.
  for (const std::string_view property : transport::kafkaExtraProperties()) {
    std::string key(property);
    // A property such as "linger.ms" is looked up as the key "linger_ms", but it is stored under
    // its dotted name.
    std::ranges::replace(key, '.', '_');
    // A value the table of keys refuses is reported there, and goes nowhere.
    // An absent key with a default of its own in the table takes that.
    const settings::KeySpec& spec = *settings::findKey(kSection, key);
    // The table default is used only when the key is absent or blank; a set value or default that
    // fails valueProblem is dropped.
    if (auto value = textOf(file, key).or_else([&]() -> std::optional<std::string> {
          if (spec.defaultValue)
            return std::string(*spec.defaultValue);
          return std::nullopt;
        });
        value && settings::valueProblem(spec, *value).empty())
      s.extra.emplace(std::string(property), *value);
  }
  // Whatever librdkafka itself would refuse, when nothing above did.
  if (!found)
    if (auto checked = transport::checkKafkaSettings(s); !checked)
      problem("", checked.error().text());
  // An absent key_field gives an empty keyField.
  return KafkaConfig{std::move(s), textOf(file, "key_field").value_or("")};
}

void kafkaFileProblems(const transport::KafkaSettings& s, ini::Problems& problems) {
  const std::pair<std::string_view, const std::string*> files[] = {
      {"ca_path", &s.caPath}, {"cert_path", &s.certPath}, {"key_path", &s.keyPath}};
  for (const auto& [key, path] : files) {
    if (path->empty())
      continue;
    if (auto read = transport::readWholeFile(*path); !read) {
      problems.push_back({std::string(kSection), std::string(key),
                          fmt::format("cannot read {}: {}", *path, read.error().text())});
      continue;
    }
    // A key file is only checked for readability; certificate dates apply to ca_path and
    // cert_path.
    if (key == "key_path")
      continue;
    if (auto current = transport::certificatesCurrent(*path); !current)
      problems.push_back({std::string(kSection), std::string(key), current.error().text()});
  }
}

}  // namespace quorlaneclient
