#include "quorlaneclient/check.h"

#include <fmt/format.h>

#include "quorlaneclient/clientwrapper.h"
#include "quorlaneclient/config/base_properties.h"
#include "quorlaneclient/config/client_config.h"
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

ini::Problems clientFileProblems(const ini::Document& document, const std::string& offsetsPath) {
  ini::Problems problems;
  const ini::File& file = document.file;
  const std::string* format = file.get("Settings", "output_format");
  if (!file.section("Settings").empty() && format != nullptr && *format == "syslog") {
    auto [config, errors] = loadSyslogConfig(file, document.order, false, &problems);
    // The connection is made only for a server; its TLS files are read then.
    if (config != nullptr && config->SendToServer && config->UseTLS)
      (void)syslogTlsConfig(*config, &problems);
  }
  (void)loadClientConfig(file, offsetsPath, false, &problems);
  return problems;
}

bool checkConfiguration(const std::string& configPath, platform::Writer& out) {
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
  if (!multiClient) {
    const auto paths = deriveClientPaths(configPath, props, "");
    for (auto& p : clientFileProblems(*document, paths.offsetsPath))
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
    report(path, clientFileProblems(*client, deriveClientPaths(path, props, "").offsetsPath));
  }
  return clean;
}

}  // namespace quorlaneclient
