#include "quorlaneclient/check.h"

#include <strings.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "platform/text.h"
#include "quorlaneapi/oauth2_credentials.h"
#include "quorlaneclient/client_file.h"
#include "quorlaneclient/clientwrapper.h"
#include "quorlaneclient/config/base_properties.h"
#include "quorlaneclient/config/output_files.h"
#include "quorlaneclient/metrics/metrics_listener.h"
#include "quorlaneclient/supervisor.h"
#include "quorlaneclient/syslog/syslog_config.h"
#include "quorlaneclient/syslog/syslog_handler.h"
#include "settings/key_check.h"

namespace quorlaneclient {

namespace {

// Whether a listen host stays on this machine: a loopback address or name.
bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// A JSON client writes its events only to its output file, and does not start
// when it cannot open it; a rotating output makes its directory itself.
ini::Problems outputDirectoryProblems(const ini::File& file, const std::string& outputPath) {
  const std::string* format = file.get("Settings", "output_format");
  const std::string* toFile = file.get("Settings", "output_to_file");
  const std::string* rotate = file.get("Output_File_Rotation", "rotate_file");
  if ((format != nullptr && *format == "syslog") ||
      (toFile != nullptr && !toFile->empty() && !platform::parseBool(*toFile).value_or(false)) ||
      (rotate != nullptr && platform::parseBool(*rotate).value_or(false)))
    return {};
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(outputPath).parent_path();
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec))
    return {};
  return {{"Settings", "output_path",
           fmt::format("the directory {} does not exist: a JSON client cannot open its output "
                       "file and does not start",
                       platform::quote(dir.string()))}};
}

}  // namespace

std::string problemLines(const std::string& path, const ini::Problems& problems) {
  std::string out;
  for (const auto& p : problems) {
    out += path + ": ";
    if (!p.section.empty())
      out += "[" + p.section + "] ";
    if (!p.key.empty())
      out += p.key + ": ";
    if (p.warning)
      out += "warning: ";
    out += p.text + "\n";
  }
  return out;
}

ini::Problems clientFileProblems(const ini::Document& document, bool reach) {
  const ClientFile read = readClientFile(document);
  ini::Problems problems = read.syslogProblems;
  const std::shared_ptr<const SyslogConfig> syslog = read.syslog;
  // The connection is made only for a server; its TLS files are read then.
  if (syslog != nullptr && syslog->SendToServer && syslog->UseTLS)
    (void)syslogTlsConfig(*syslog, &problems);
  if (read.kafka)
    kafkaFileProblems(read.kafka->producer, problems);
  problems.insert(problems.end(), read.problems.begin(), read.problems.end());
  // Only settings and files a start takes are tried.
  if (!reach || ini::anyError(problems))
    return problems;
  // Connected as a client start connects, and closed at once.
  if (syslog != nullptr && syslog->SendToServer && !syslog->UseTLS &&
      ::strcasecmp(syslog->Protocol.c_str(), "udp") == 0)
    problems.push_back({"Syslog", "protocol",
                        "a UDP receiver cannot be confirmed: nothing answers a datagram, so a "
                        "connection proves nothing",
                        true});
  else if (syslog != nullptr && syslog->SendToServer) {
    if (auto handler = NewSyslogOriginator(syslog); handler)
      (*handler)->Close();
    else
      problems.push_back({"Syslog", "host", handler.error().text()});
  }
  if (read.kafka) {
    // librdkafka connects in the background: the topic's metadata is the
    // first answer that proves the cluster is there and knows the topic.
    constexpr std::chrono::seconds kKafkaAnswer{10};
    auto producer = transport::KafkaProducer::create(read.kafka->producer);
    platform::Status reached =
        producer ? (*producer)->checkTopic(kKafkaAnswer) : platform::fail(producer.error());
    if (!reached)
      problems.push_back({"Kafka", "bootstrap_servers", reached.error().text()});
  }
  if (read.client.credentials.version == "3") {
    const auto& c = read.client.credentials;
    const quorlaneapi::OAuth2Credentials oauth2(c.clientId, c.clientSecret, c.tokenUrl,
                                                platform::realTimeSource(), nullptr, c.proxy);
    if (auto token = oauth2.requestToken(); !token)
      problems.push_back({"Settings", "request_token_url", token.error().text()});
  }
  return problems;
}

std::vector<platform::Error> problemErrors(const ini::Problems& problems) {
  std::vector<platform::Error> found;
  for (auto& text : ini::errorTexts(problems))
    found.emplace_back(std::move(text));
  return found;
}

bool checkConfiguration(const std::string& configPath, bool reach, platform::Writer& out) {
  bool clean = true;
  auto report = [&](const std::string& path, const ini::Problems& problems) {
    (void)out.write(problemLines(path, problems));
    if (std::all_of(problems.begin(), problems.end(), [](const auto& p) { return p.warning; }))
      (void)out.write(path + ": OK\n");
    else
      clean = false;
  };
  auto document = ini::LoadFile(configPath);
  if (!document) {
    report(configPath, {{"", "", document.error().text()}});
    return false;
  }
  const bool multiClient = isMultiClientMode(document->file);
  ini::Problems problems;
  auto props = readBasicProperties(document->file, multiClient, problems);
  if (const std::string* listen = document->file.get("Daemon", "metrics_listen")) {
    const auto trimmed = platform::trimSpace(*listen);
    if (auto address = parseListenAddress(trimmed); !trimmed.empty() && !address)
      problems.push_back({"Daemon", "metrics_listen", address.error().text()});
    else if (!trimmed.empty() && !isLoopbackHost(address->host))
      problems.push_back({"Daemon", "metrics_listen",
                          fmt::format("{} is reachable from other hosts: anyone who reaches it "
                                      "reads the counters and health of every client",
                                      platform::quote(address->String())),
                          true});
  }
  if (multiClient) {
    // The daemon's own log is rotated with the limits of its [Logging].
    (void)readOutputSettings(document->file, false, problems);
    addUnreported(problems, settings::tableProblems(document->file));
  } else {
    const auto paths = deriveClientPaths(configPath, props, "");
    // The file is the daemon's and the client's: [Daemon] is read by both.
    addUnreported(problems, clientFileProblems(*document, reach));
    addUnreported(problems, outputDirectoryProblems(document->file, paths.outputPath));
    report(configPath, problems);
    return clean;
  }
  auto files = loadClientConfigFiles(props.clientConfigPath);
  if (!files)
    problems.push_back({"Daemon", "client_config_path", files.error().text()});
  else if (files->empty())
    problems.push_back({"Daemon", "client_config_path",
                        fmt::format("no client file (*.cfg) in {}: the daemon would run without "
                                    "a client",
                                    platform::quote(props.clientConfigPath))});
  report(configPath, problems);
  if (!files)
    return clean;
  for (const auto& path : *files) {
    auto client = ini::LoadFile(path);
    if (!client) {
      report(path, {{"", "", client.error().text()}});
      continue;
    }
    report(path, clientFileProblems(*client, reach));
  }
  return clean;
}

}  // namespace quorlaneclient
