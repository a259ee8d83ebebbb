#include "quorlaneclient/config/base_properties.h"

#include <optional>
#include <span>
#include <string_view>

#include "platform/logger.h"
#include "platform/text.h"
#include "settings/key_table.h"

namespace quorlaneclient {

namespace {

struct PropertyKey {
  std::string_view key;
  std::string BasicProperties::*field;
  std::string_view fallback;
  std::string_view missingText;
};

constexpr PropertyKey kMultiClientKeys[] = {
    {"client_config_path", &BasicProperties::clientConfigPath, "/opt/vantorel/config",
     "missing clientconfigpath configuration for Daemon"},
    {"client_output_path", &BasicProperties::clientOutputPath, "/opt/vantorel/out",
     "missing clientoutputpath configuration for Daemon"},
    {"client_output_suffix", &BasicProperties::clientOutputFileName, "output.txt",
     "missing clientoutput filename configuration for Daemon"},
    {"client_offset_path", &BasicProperties::clientOffsetPath, "/opt/vantorel/offset",
     "missing clientoffsetpath configuration for Daemon"},
};

constexpr PropertyKey kSingleClientKeys[] = {
    {"output_path", &BasicProperties::clientOutputPath, "",
     "missing clientoutputpath configuration for Daemon"},
    {"offset_path", &BasicProperties::clientOffsetPath, "",
     "missing clientoffsetpath configuration for Daemon"},
};

// An empty or invalid value gives the table's default.
std::chrono::milliseconds clientStartPause(const ini::File& file) {
  const settings::KeySpec& key = *settings::findKey("Daemon", "client_start_pause_ms");
  return std::chrono::milliseconds(
      settings::wholeNumberOrDefault(key, file.get(key.section, key.name)));
}

}  // namespace

bool isMultiClientMode(const ini::File& file) {
  return file.get("Daemon", "client_config_path") != nullptr;
}

BasicProperties readBasicProperties(const ini::File& file, bool multiClientMode,
                                    ini::Problems& problems) {
  BasicProperties props;
  props.multiClientMode = multiClientMode;
  const std::string_view section = multiClientMode ? "Daemon" : "Settings";
  const std::span<const PropertyKey> keys =
      multiClientMode ? std::span<const PropertyKey>(kMultiClientKeys) : kSingleClientKeys;
  for (const auto& k : keys) {
    if (const std::string* value = file.get(section, k.key)) {
      props.*k.field = *value;
    } else {
      props.*k.field = k.fallback;
      problems.push_back({.section = std::string(section),
                          .key = std::string(k.key),
                          .text = std::string(k.missingText),
                          .readerText = true});
    }
  }
  if (multiClientMode)
    props.clientStartPause = clientStartPause(file);
  return props;
}

std::pair<BasicProperties, std::vector<platform::Error>> getClientBasicProperties(
    const ini::File& file, bool multiClientMode) {
  ini::Problems problems;
  BasicProperties props = readBasicProperties(file, multiClientMode, problems);
  std::vector<platform::Error> errors;
  for (auto& text : ini::errorTexts(problems))
    errors.emplace_back(std::move(text));
  return {std::move(props), std::move(errors)};
}

void printErrors(const std::vector<platform::Error>& errors) {
  std::string joined;
  for (const auto& e : errors) {
    if (!joined.empty())
      joined += ", ";
    joined += e.text();
  }
  platform::logf("ERROR[main]: Failed to Start. Please fix following errors before continuing: {}",
                 joined);
}

}  // namespace quorlaneclient
