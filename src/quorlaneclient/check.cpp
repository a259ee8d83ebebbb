#include "quorlaneclient/check.h"

#include <fmt/format.h>

#include "platform/text.h"
#include "quorlaneapi/oauth2_credentials.h"
#include "quorlaneclient/clientwrapper.h"
#include "quorlaneclient/config/base_properties.h"
#include "quorlaneclient/config/client_config.h"
#include "quorlaneclient/config/output_files.h"
#include "quorlaneclient/metrics/metrics_listener.h"
#include "quorlaneclient/supervisor.h"
#include "quorlaneclient/syslog/syslog_config.h"
#include "quorlaneclient/syslog/syslog_handler.h"

namespace quorlaneclient {

std::string problemLines(const std::string& path, const ini::Problems& problems) {
  std::string out;
  for (const auto& p : problems) {
    out += path + ": ";
    if (!p.section.empty())
      out += "[" + p.section + "] ";
    if (!p.key.empty())
      out += p.key + ": ";
    out += p.text + "\n";
  }
  return out;
}

ini::Problems clientFileProblems(const ini::Document& document, const std::string& offsetsPath,
                                 bool reach) {
  ini::Problems problems;
  const ini::File& file = document.file;
  const std::string* format = file.get("Settings", "output_format");
  std::shared_ptr<SyslogConfig> syslog;
  if (!file.section("Settings").empty() && format != nullptr && *format == "syslog") {
    auto [config, errors] = loadSyslogConfig(file, document.order, false, &problems);
    const size_t known = problems.size();
    // The connection is made only for a server; its TLS files are read then.
    if (config != nullptr && config->SendToServer && config->UseTLS)
      (void)syslogTlsConfig(*config, &problems);
    // Tried only with settings and files a start takes.
    if (errors.empty() && problems.size() == known)
      syslog = config;
  }
  auto [client, errors] = loadClientConfig(file, offsetsPath, false, &problems);
  for (auto& p : outputSettingsProblems(file, true))
    problems.push_back(std::move(p));
  (void)statsInterval(file, &problems);
  if (!reach)
    return problems;
  // Connected as a client start connects, and closed at once.
  if (syslog != nullptr && syslog->SendToServer) {
    if (auto handler = NewSyslogOriginator(syslog); handler)
      (*handler)->Close();
    else
      problems.push_back({"Syslog", "host", handler.error().text()});
  }
  const auto* oauth2 =
      errors.empty()
          ? dynamic_cast<const quorlaneapi::OAuth2Credentials*>(client->Credentials.get())
          : nullptr;
  if (oauth2 != nullptr) {
    if (auto token = oauth2->requestToken(); !token)
      problems.push_back({"Settings", "request_token_url", token.error().text()});
  }
  return problems;
}

bool checkConfiguration(const std::string& configPath, bool reach, platform::Writer& out) {
  bool clean = true;
  auto report = [&](const std::string& path, const ini::Problems& problems) {
    if (problems.empty()) {
      (void)out.write(path + ": OK\n");
      return;
    }
    clean = false;
    (void)out.write(problemLines(path, problems));
  };
  auto document = ini::LoadFile(configPath);
  if (!document) {
    report(configPath, {{"", "", document.error().text()}});
    return false;
  }
  const bool multiClient = isMultiClientMode(document->file);
  ini::Problems problems;
  auto [props, errors] = getClientBasicProperties(document->file, multiClient, &problems);
  if (const std::string* listen = document->file.get("Daemon", "metrics_listen")) {
    const auto trimmed = platform::trimSpace(*listen);
    if (auto address = parseListenAddress(trimmed); !trimmed.empty() && !address)
      problems.push_back({"Daemon", "metrics_listen", address.error().text()});
  }
  if (multiClient) {
    // The daemon's own log is rotated with the limits of its [Logging].
    for (auto& p : outputSettingsProblems(document->file, false))
      problems.push_back(std::move(p));
  } else {
    const auto paths = deriveClientPaths(configPath, props, "");
    for (auto& p : clientFileProblems(*document, paths.offsetsPath, reach))
      problems.push_back(std::move(p));
    report(configPath, problems);
    return clean;
  }
  auto files = loadClientConfigFiles(props.clientConfigPath);
  if (!files)
    problems.push_back({"Daemon", "client_config_path", files.error().text()});
  report(configPath, problems);
  if (!files)
    return clean;
  for (const auto& path : *files) {
    auto client = ini::LoadFile(path);
    if (!client) {
      report(path, {{"", "", client.error().text()}});
      continue;
    }
    report(path,
           clientFileProblems(*client, deriveClientPaths(path, props, "").offsetsPath, reach));
  }
  return clean;
}

}  // namespace quorlaneclient
