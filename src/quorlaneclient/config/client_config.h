#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "quorlaneapi/records.h"
#include "settings/ini.h"

namespace quorlaneclient {

// The credentials of "Settings" as written; they become credentials only
// when a client starts, after every value has been checked.
struct CredentialSettings {
  std::string version;  // "1": basic, "3": OAuth2
  std::string username;
  std::string password;
  std::string clientId;
  std::string clientSecret;
  std::string tokenUrl;
  std::optional<std::string> proxy;
};

// The section "Settings" (and "EventTypeCollection") of a client file: the
// streaming client's settings without credentials or offsets.
struct ClientSettings {
  std::shared_ptr<quorlaneapi::ConnectorConfig> connector;
  CredentialSettings credentials;
};

// Reads the settings as far as they can be read, and lists every problem
// found with its section and key, in the order the keys are examined.
ClientSettings readClientConfig(const ini::File& file, bool verbose, ini::Problems& problems);

// Makes the credentials and reads the stored offsets of settings read without
// an error: what a client start does once everything has been checked.
void completeClientConfig(quorlaneapi::ConnectorConfig& config,
                          const CredentialSettings& credentials, const std::string& offsetsPath);

// Both steps for a caller that only wants a usable record: either a
// configuration and no errors, or no configuration and every error's text.
std::pair<std::shared_ptr<quorlaneapi::ConnectorConfig>, std::vector<platform::Error>>
loadClientConfig(const ini::File& file, const std::string& offsetsPath, bool verbose);

// A warning for each URL of the settings that is plain http, whose requests
// carry credentials in clear text.
ini::Problems cleartextProblems(const ClientSettings& settings);

// The offsets stored in the offsets file; none when it is missing, empty or damaged.
std::map<std::string, uint64_t> initOffset(const std::string& path);

}  // namespace quorlaneclient
