#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "quorlaneapi/records.h"
#include "quorlaneclient/ini/ini.h"

namespace quorlaneclient {

// The section "Settings" (and "EventTypeCollection") of a client file as the
// streaming client's settings: either a configuration and no errors, or no
// configuration and every problem found, in the order the keys are examined.
// With `problems`, every error is also listed there with its section and key,
// and so is every invalid value a start lets pass with a default; the record
// then comes with the errors, as far as it was read.
std::pair<std::shared_ptr<quorlaneapi::ConnectorConfig>, std::vector<platform::Error>>
loadClientConfig(const ini::File& file, const std::string& offsetsPath, bool verbose,
                 ini::Problems* problems = nullptr);

// A WARN line for each URL of the settings that is plain http, whose requests
// carry credentials in clear text. With `problems`, each is listed there too,
// as a warning of its key.
std::vector<std::string> cleartextWarnings(const quorlaneapi::ConnectorConfig& config,
                                           ini::Problems* problems = nullptr);

// The offsets stored in the offsets file; none when it is missing, empty or damaged.
std::map<std::string, uint64_t> initOffset(const std::string& path);

}  // namespace quorlaneclient
