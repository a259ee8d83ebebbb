#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "settings/ini.h"

namespace quorlaneclient {

// Where the client configuration files are and where each client's output and
// offsets files go; read once at start-up.
struct BasicProperties {
  std::string clientConfigPath;
  std::string clientOutputPath;
  std::string clientOutputFileName;
  std::string clientOffsetPath;
  // The pause after each client's start at start-up (the table's default).
  std::chrono::milliseconds clientStartPause{500};
  bool multiClientMode = false;
};

// Multi-client mode if and only if the section "Daemon" holds "client_config_path".
bool isMultiClientMode(const ini::File& file);

// Fills every field, defaults included, and lists one problem per missing key.
BasicProperties readBasicProperties(const ini::File& file, bool multiClientMode,
                                    ini::Problems& problems);
// The same with the errors' texts, as a start reports them.
std::pair<BasicProperties, std::vector<platform::Error>> getClientBasicProperties(
    const ini::File& file, bool multiClientMode);

// Reports a list of configuration errors in one log line.
void printErrors(const std::vector<platform::Error>& errors);

}  // namespace quorlaneclient
