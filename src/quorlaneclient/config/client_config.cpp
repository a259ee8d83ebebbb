#include "quorlaneclient/config/client_config.h"

#include <strings.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "platform/logger.h"
#include "platform/text.h"
#include "quorlaneapi/oauth2_credentials.h"

namespace quorlaneclient {

using platform::Error;
using platform::logf;

namespace {

bool missingOrEmpty(const std::string* value) {
  return value == nullptr || value->empty();
}

// Any 64-bit count of seconds is accepted; counts beyond what a nanosecond
// duration holds stay at the end of its range instead of overflowing.
std::chrono::nanoseconds secondsAsDuration(int64_t seconds) {
  using std::chrono::nanoseconds;
  constexpr int64_t kPerSecond = 1'000'000'000;
  if (seconds > nanoseconds::max().count() / kPerSecond)
    return nanoseconds::max();
  if (seconds < nanoseconds::min().count() / kPerSecond)
    return nanoseconds::min();
  return nanoseconds(seconds * kPerSecond);
}

}  // namespace

ClientSettings readClientConfig(const ini::File& file, bool verbose, ini::Problems& problems) {
  ClientSettings read;
  read.connector = std::make_shared<quorlaneapi::ConnectorConfig>();
  auto& config = read.connector;
  CredentialSettings& credentials = read.credentials;
  // One of the reader's own errors, whose text a start shows as it is.
  auto error = [&](std::string_view key, std::string text) {
    problems.push_back({.section = "Settings",
                        .key = std::string(key),
                        .text = std::move(text),
                        .readerText = true});
  };
  if (file.section("Settings").empty()) {
    error("", "missing [Settings] section in configuration file");
    return read;
  }
  auto get = [&](std::string_view key) { return file.get("Settings", key); };

  const std::string* version = get("version");
  if (version == nullptr)
    error("version", "version setting is required");
  const std::string versionText = version != nullptr ? *version : "";
  credentials.version = versionText;

  const std::string* apiUrl = get("api_url");
  if (missingOrEmpty(apiUrl))
    error("api_url", "api_url setting is required");
  else
    config->AppURL = *apiUrl;

  // The client's own proxy, for its token requests as for the rest.
  std::optional<std::string> proxy;
  if (const std::string* v = get("http_proxy"))
    proxy = *v;
  credentials.proxy = proxy;

  if (versionText == "1") {
    const std::string* user = get("api_username");
    const std::string* password = get("api_password");
    if (missingOrEmpty(user))
      error("api_username", "api_username setting is required");
    if (missingOrEmpty(password))
      error("api_password", "api_password setting is required");
    config->UseRefresher = false;
    credentials.username = user != nullptr ? *user : "";
    credentials.password = password != nullptr ? *password : "";
  } else if (versionText == "3") {
    const std::string* id = get("client_id");
    const std::string* secret = get("client_secret");
    const std::string* tokenUrl = get("request_token_url");
    if (missingOrEmpty(id))
      error("client_id", "client_id setting is required");
    if (missingOrEmpty(secret))
      error("client_secret", "client_secret setting is required");
    if (missingOrEmpty(tokenUrl))
      error("request_token_url", "request_token_url setting is required");
    config->UseRefresher = true;
    credentials.clientId = id != nullptr ? *id : "";
    credentials.clientSecret = secret != nullptr ? *secret : "";
    credentials.tokenUrl = tokenUrl != nullptr ? *tokenUrl : "";
  } else {
    error("version", fmt::format("version={} setting is invalid. Valid versions: 1, 2, or 3",
                                 platform::quote(versionText)));
  }

  const std::string* appId = get("app_id");
  if (missingOrEmpty(appId)) {
    logf("WARN[config]: app_id setting was not configured, using '{}' as app id", "quorlaneclient");
    config->AppID = "quorlaneclient";
  } else {
    config->AppID = *appId;
  }

  config->ReadTimeout = std::chrono::seconds(8);
  if (const std::string* v = get("read_timeout"); !missingOrEmpty(v)) {
    if (auto seconds = platform::parseInt64(*v))
      config->ReadTimeout = secondsAsDuration(*seconds);
    else
      error("read_timeout", fmt::format("invalid read_timeout configuration value: {}", *v));
  }
  config->ConnectionTimeout = std::chrono::seconds(5);
  if (const std::string* v = get("connection_timeout"); !missingOrEmpty(v)) {
    if (auto seconds = platform::parseInt64(*v)) {
      config->ConnectionTimeout = secondsAsDuration(*seconds);
    } else {
      error("connection_timeout",
            fmt::format("invalid connection_timeout configuration value: {}", *v));
    }
  }

  const std::string* partition = get("partition");
  if (missingOrEmpty(partition) || *partition == "all") {
    config->Partitions->Add(-1);
  } else {
    std::string_view rest = *partition;
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string_view piece = platform::trimSpace(rest.substr(0, comma));
      if (auto number = platform::parseUint64(piece)) {
        config->Partitions->Add(*number);
      } else {
        error("partition", fmt::format("invalid partition configuration value: {}", *partition));
      }
      if (comma == std::string_view::npos)
        break;
      rest.remove_prefix(comma + 1);
    }
  }

  config->Proxy = proxy;

  for (const auto& [key, value] : file.section("EventTypeCollection")) {
    if (platform::parseBool(value).value_or(false))
      config->EventTypeFilter.insert(key);
  }

  const std::string* format = get("output_format");
  config->Format = format != nullptr && *format == "syslog" ? "flatjson" : "json";

  if (const std::string* v = get("enable_correlation_id"); v == nullptr) {
    logf("WARN[config]: correlationIdEnabled setting was not configured, defaulting to {}",
         "false");
  } else if (auto b = platform::parseBool(*v)) {
    config->CorrelationIDEnabled = *b;
  } else {
    error("enable_correlation_id",
          fmt::format("invalid correlationIdEnabled configuration value: {}", *v));
    logf("WARN[config]: Failure parsing correlationIdEnabled, using {}", "false");
  }

  config->FormatFloatsEnabled = true;
  if (const std::string* v = get("format_floats_as_scientific"); v == nullptr) {
    logf(
        "WARN[config]: formatFloatsAsSciNotationEnabled setting was not configured, "
        "defaulting to {}",
        "true");
  } else if (auto b = platform::parseBool(*v)) {
    config->FormatFloatsEnabled = *b;
  } else {
    error("format_floats_as_scientific",
          fmt::format("invalid formatFloatsAsSciNotationEnabled configuration value: {}", *v));
    logf("WARN[config]: Failure parsing formatFloatsAsSciNotationEnabled, using {}", "true");
  }

  config->KeepAliveTimeout = std::chrono::nanoseconds(0);
  config->VerboseLog = verbose;
  return read;
}

void completeClientConfig(quorlaneapi::ConnectorConfig& config,
                          const CredentialSettings& credentials, const std::string& offsetsPath) {
  std::string_view kind;
  if (credentials.version == "1") {
    kind = "Basic Authentication";
    config.Credentials =
        std::make_shared<quorlaneapi::BasicCredentials>(credentials.username, credentials.password);
  } else {
    kind = "OAuth2 Authentication";
    config.Credentials = std::make_shared<quorlaneapi::OAuth2Credentials>(
        credentials.clientId, credentials.clientSecret, credentials.tokenUrl,
        platform::realTimeSource(), nullptr, credentials.proxy);
  }
  logf(
      "INFO[config]: Version {}: using {} to stream events from {} to Output format: {} for "
      "client {} with refresher: {}",
      credentials.version, kind, platform::maskUrlUserinfo(config.AppURL), config.Format,
      offsetsPath, platform::boolText(config.UseRefresher));
  config.Offsets = initOffset(offsetsPath);
}

std::pair<std::shared_ptr<quorlaneapi::ConnectorConfig>, std::vector<Error>> loadClientConfig(
    const ini::File& file, const std::string& offsetsPath, bool verbose) {
  ini::Problems problems;
  ClientSettings read = readClientConfig(file, verbose, problems);
  std::vector<Error> errors;
  for (auto& text : ini::errorTexts(problems))
    errors.emplace_back(std::move(text));
  if (!errors.empty())
    return {nullptr, std::move(errors)};
  completeClientConfig(*read.connector, read.credentials, offsetsPath);
  return {std::move(read.connector), {}};
}

ini::Problems cleartextProblems(const ClientSettings& settings) {
  ini::Problems problems;
  auto check = [&](std::string_view url, const char* key, const char* what) {
    url = platform::trimSpace(url);
    if (url.size() >= 7 && ::strncasecmp(url.data(), "http://", 7) == 0)
      problems.push_back({"Settings", key,
                          fmt::format("uses http://: {} cross the network unencrypted", what),
                          true});
  };
  check(settings.connector->AppURL, "api_url", "credentials and events");
  if (settings.credentials.version == "3")
    check(settings.credentials.tokenUrl, "request_token_url", "credentials");
  return problems;
}

std::map<std::string, uint64_t> initOffset(const std::string& path) {
  std::map<std::string, uint64_t> offsets;
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  if (in)
    content << in.rdbuf();
  if (in && !content.str().empty()) {
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(content.str(), ec);
    if (!ec && value.is_object()) {
      bool valid = true;
      std::map<std::string, uint64_t> read;
      for (const auto& member : value.as_object()) {
        // Offsets are exact unsigned integers; anything else makes the file unusable.
        if (member.value().is_uint64()) {
          read[std::string(member.key())] = member.value().get_uint64();
        } else if (member.value().is_int64() && member.value().get_int64() >= 0) {
          read[std::string(member.key())] = static_cast<uint64_t>(member.value().get_int64());
        } else {
          valid = false;
        }
      }
      if (valid)
        offsets = std::move(read);
    }
  }
  if (offsets.empty()) {
    logf("INFO[config]: No saved offsets found for client: {}", path);
  } else {
    std::string pairs;
    for (const auto& [key, offset] : offsets) {
      pairs += (pairs.empty() ? "" : " ") + key + ":" + std::to_string(offset);
    }
    logf("INFO[config]: Restarting with offsets: [{}] for client {}", pairs, path);
  }
  return offsets;
}

}  // namespace quorlaneclient
