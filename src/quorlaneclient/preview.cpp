#include "quorlaneclient/preview.h"

#include <cerrno>
#include <fstream>
#include <iostream>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "platform/text.h"
#include "platform/time_source.h"
#include "quorlaneapi/event_json.h"
#include "quorlaneclient/check.h"
#include "quorlaneclient/client_file.h"
#include "quorlaneclient/clientwrapper.h"
#include "quorlaneclient/syslog/syslog_config.h"
#include "quorlaneclient/syslog/syslog_handler.h"
#include "transport/syslog_writer.h"

namespace quorlaneclient {

namespace {

// A few events of the common types as the API sends them (nested; the syslog
// format asks for them flattened), with the characters that mappings must
// escape: quotes, backslashes, "=", "|", "<", "&" and letters beyond ASCII.
constexpr std::string_view kBuiltInEvents[] = {
    R"({"metadata":{"customerIDString":"3f5c1c9ae0b14c5e9d8f6a7b2c4d1e0f","offset":1021,"eventType":"LoginEvent","eventCreationTime":1709798701000,"version":"1.0"},"event":{"UserName":"alice","UserIp":"203.0.113.24","ComputerName":"WKS-0042","LocalIP":"10.20.4.17","LogonType":10,"Success":true,"Severity":2,"ProcessId":4312,"Detail":"RDP session opened key=value|pipe"}})",
    R"({"metadata":{"customerIDString":"3f5c1c9ae0b14c5e9d8f6a7b2c4d1e0f","offset":1022,"eventType":"LoginEvent","eventCreationTime":1709798701250,"version":"1.0"},"event":{"UserName":"ACME\\dave","UserIp":"198.51.100.7","ComputerName":"dc01.acme.local","LocalIP":"10.20.1.2","LogonType":3,"Success":false,"Severity":4,"ProcessId":9007199254740993,"Detail":"logon failure: unknown user name or bad password <attempt 3> & account not locked"}})",
    R"({"metadata":{"customerIDString":"3f5c1c9ae0b14c5e9d8f6a7b2c4d1e0f","offset":1023,"eventType":"DetectionSummaryEvent","eventCreationTime":1709798701500,"version":"1.0"},"event":{"ComputerName":"LAPTOP-7F3KQ","UserName":"eve \"the auditor\"","LocalIP":"10.20.7.33","MACAddress":"00-50-56-a1-0b-3c","Severity":5,"SeverityName":"Critical","Tactic":"Credential Access","Technique":"OS Credential Dumping","FileName":"rundll32.exe","FilePath":"C:\\Windows\\System32\\","CommandLine":"\"C:\\Windows\\System32\\rundll32.exe\" comsvcs.dll, MiniDump 624 C:\\temp\\out.dmp full","SHA256String":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","ProcessId":6120,"ParentProcessId":812,"DetectId":"ldt:5c1a9e0b7d3f2a64:1023","Detail":"A process attempted to dump credentials from lsass.exe"}})",
    R"({"metadata":{"customerIDString":"3f5c1c9ae0b14c5e9d8f6a7b2c4d1e0f","offset":1024,"eventType":"AuditEvent","eventSubType":"login","eventCreationTime":1709798701750,"version":"1.0"},"event":{"UserName":"Zoë Ångström","UserIp":"203.0.113.81","OperationName":"userAuthenticate","ServiceName":"Console","Success":true,"Severity":1,"UTCTimestamp":1709798701,"Detail":"login from new device; MFA=passed"},"AuditKeyValues":[{"Key":"APIClientID","ValueString":"a=b"},{"Key":"trace_id","ValueString":"Zoë"}]})",
    R"({"metadata":{"customerIDString":"3f5c1c9ae0b14c5e9d8f6a7b2c4d1e0f","offset":1025,"eventType":"AuditEvent","eventSubType":"policyChange","eventCreationTime":1709798702000,"version":"1.0"},"event":{"UserName":"carol.admin","UserIp":"198.51.100.42","OperationName":"changePolicy","ServiceName":"Policy Manager","Success":true,"Severity":3,"UTCTimestamp":1709798702,"Detail":"Updated policy \"default\" for group Admins"},"AuditKeyValues":[{"Key":"action","ValueString":"default policy"},{"Key":"target_name","ValueString":"Admins"}]})",
    R"({"metadata":{"customerIDString":"3f5c1c9ae0b14c5e9d8f6a7b2c4d1e0f","offset":1026,"eventType":"AuditEvent","eventSubType":"apiCall","eventCreationTime":1709798702250,"version":"1.0"},"event":{"UserName":"svc_backup","UserIp":"203.0.113.5","OperationName":"createAPIClient","ServiceName":"API Gateway","Success":true,"Severity":2,"UTCTimestamp":1709798702,"Detail":"API client created & scopes granted"},"AuditKeyValues":[{"Key":"scope","ValueString":"read:events write:hosts"}]})",
    R"({"metadata":{"customerIDString":"3f5c1c9ae0b14c5e9d8f6a7b2c4d1e0f","offset":1027,"eventType":"UserActivityAuditEvent","eventSubType":"userAction","eventCreationTime":1709798702500,"version":"1.0"},"event":{"UserName":"o'brien","UserIp":"198.51.100.9","OperationName":"updateUser","ServiceName":"Identity","Success":true,"Severity":1,"UTCTimestamp":1709798702,"Detail":"user session revoked <admin action>"},"AuditKeyValues":[{"Key":"target_name","ValueString":"mallory"}]})",
};

// The members of nested objects as one level named by their dotted paths, as
// the API sends events for the syslog format; arrays stay as they are.
void flattenInto(boost::json::object& out, const boost::json::object& in,
                 const std::string& prefix) {
  for (const auto& member : in) {
    std::string name = prefix + std::string(member.key());
    if (member.value().is_object())
      flattenInto(out, member.value().get_object(), name + ".");
    else
      out[name] = member.value();
  }
}

std::string flattened(std::string_view event) {
  const auto value = boost::json::parse(event);
  boost::json::object out;
  flattenInto(out, value.get_object(), "");
  return boost::json::serialize(out);
}

// The API's type of an event, flattened or nested, when it has one.
std::optional<std::string> apiEventType(std::string_view event) {
  boost::system::error_code ec;
  const auto value = boost::json::parse(event, ec);
  if (ec || !value.is_object())
    return std::nullopt;
  const auto& object = value.get_object();
  const boost::json::value* type = object.if_contains("metadata.eventType");
  if (const auto* metadata = object.if_contains("metadata");
      type == nullptr && metadata != nullptr && metadata->is_object())
    type = metadata->get_object().if_contains("eventType");
  if (type == nullptr || !type->is_string())
    return std::nullopt;
  return std::string(type->get_string());
}

// Takes what the handler sends, in place of the connection to the server.
class CaptureWriter : public transport::SyslogWriter {
 public:
  platform::Status Alert(std::string_view text) override { return take(text); }
  platform::Status Crit(std::string_view text) override { return take(text); }
  platform::Status Debug(std::string_view text) override { return take(text); }
  platform::Status Emerg(std::string_view text) override { return take(text); }
  platform::Status Err(std::string_view text) override { return take(text); }
  platform::Status Info(std::string_view text) override { return take(text); }
  platform::Status Notice(std::string_view text) override { return take(text); }
  platform::Status Warning(std::string_view text) override { return take(text); }
  platform::Status Close() override { return {}; }
  void SetFormatter(transport::SyslogFormatter) override {}
  std::vector<std::string> sent;

 private:
  platform::Status take(std::string_view text) {
    sent.emplace_back(text);
    return {};
  }
};

// Keeps the log lines written while an event is handled, without their time.
class LogCapture : public platform::Writer {
 public:
  platform::Status write(std::string_view data) override {
    // "2024/03/07 09:05:01 " as every log line starts
    if (data.size() > 20 && data[4] == '/' && data[7] == '/' && data[19] == ' ')
      data.remove_prefix(20);
    while (!data.empty() && data.back() == '\n')
      data.remove_suffix(1);
    lines.emplace_back(data);
    return {};
  }
  std::vector<std::string> lines;
};

struct Outcome {
  std::string status;               // "sent", "not sent", "refused: ..."
  std::optional<std::string> text;  // the line or the JSON
};

}  // namespace

int previewClient(const std::string& clientPath, const std::optional<std::string>& eventsPath,
                  platform::Writer& out, platform::Writer& problemsOut) {
  auto document = ini::LoadFile(clientPath);
  if (!document) {
    (void)problemsOut.write(problemLines(clientPath, {{"", "", document.error().text()}}));
    return 1;
  }
  // The reader a start uses; the events are formatted with what it could read.
  const ClientFile read = readClientFile(*document);
  (void)problemsOut.write(problemLines(clientPath, read.allProblems()));
  if (document->file.section("Settings").empty())
    return 1;
  const bool syslogFormat = read.syslogFormat;
  const std::shared_ptr<const SyslogConfig> syslogConfig = read.syslog;
  const std::shared_ptr<const quorlaneapi::ConnectorConfig> connectorConfig = read.client.connector;

  // Opened before any output: an events file that cannot be read gives none.
  std::ifstream eventsFile;
  std::istream* in = &std::cin;
  if (eventsPath && *eventsPath != "-") {
    eventsFile.open(*eventsPath, std::ios::binary);
    if (!eventsFile) {
      (void)problemsOut.write(
          fmt::format("{}\n", platform::Error::system("open", *eventsPath, errno).text()));
      return 1;
    }
    in = &eventsFile;
  }

  std::shared_ptr<CaptureWriter> capture;
  std::shared_ptr<SyslogHandler> handler;
  if (syslogFormat) {
    // The client's own settings, sending to the capture and copying nowhere.
    auto config = std::make_shared<SyslogConfig>(*syslogConfig);
    config->SendToServer = true;
    config->VerboseLog = false;  // the lines themselves are the output
    capture = std::make_shared<CaptureWriter>();
    handler = std::make_shared<SyslogHandler>(config, capture, platform::realTimeSource());
    handler->SetCorrelationIDEnabled(connectorConfig->CorrelationIDEnabled);
    handler->SetFormatFloatsEnabled(connectorConfig->FormatFloatsEnabled);
    if (syslogConfig->EnableSyslogHeader) {
      constexpr std::string_view kHeaders[] = {
          "\"<1> TIME HOST TAG[PID]: \"", "the RFC 3164 header \"<PRI>TIME HOST TAG[PID]: \"",
          "the RFC 5424 header \"<PRI>1 TIME HOST TAG PID - - \""};
      (void)out.write(
          fmt::format("# enable_syslog_header=true: the transport writes {} before "
                      "each line\n",
                      kHeaders[static_cast<size_t>(syslogConfig->HeaderFormat)]));
    }
    if (!syslogConfig->SendToServer)
      (void)out.write("# send_to_syslog_server=false: the lines go to the output file only\n");
    if (handler->formatter().mapsStreamPosition())
      (void)out.write(fmt::format("# {} and {}: the events are taken as read from partition 0\n",
                                  kPartitionMember, kPartitionOffsetMember));
  }

  auto& log = platform::processLog();
  const auto logOutput = log.output();
  size_t count = 0;
  // False once the output is gone (a pager that quit, say): nobody reads on.
  auto show = [&](const std::string& event) {
    const size_t i = count++;
    auto lines = std::make_shared<LogCapture>();
    log.setOutput(lines);
    Outcome outcome;
    // The API is asked for the switched-on types only; the others never come.
    const auto type = apiEventType(event);
    const auto& wanted = connectorConfig->EventTypeFilter;
    if (type && !wanted.empty() && !wanted.contains(*type)) {
      outcome.status = fmt::format(
          "not sent by the API: its type {} is not switched on in [EventTypeCollection]",
          platform::quote(*type));
    } else if (syslogFormat) {
      capture->sent.clear();
      auto withId = quorlaneapi::addCorrelationID(event, connectorConfig->CorrelationIDEnabled);
      // As if read from partition 0, for mappings of the stream position.
      pipeline::EventBatch batch;
      batch.partition = "0";
      auto handled = withId ? handler->Handle(*withId, batch)
                            : platform::Result<std::string>(std::unexpected(withId.error()));
      if (auto ended = batch.finish(); handled && !ended)
        handled = std::unexpected(ended.error());
      if (!handled) {
        outcome.status = "refused: " + handled.error().text();
      } else if (capture->sent.empty()) {
        outcome.status = "not sent";
      } else {
        outcome.status = "sent";
        outcome.text = capture->sent.front();
      }
    } else {
      auto indented = indentJson(event);
      if (!indented) {
        outcome.status = "refused: " + indented.error().text();
      } else {
        outcome.status = "written";
        outcome.text = std::move(*indented);
      }
    }
    log.setOutput(logOutput);
    std::string text = fmt::format("event {}: {}\n", i + 1, outcome.status);
    for (const auto& line : lines->lines)
      text += "  log: " + line + "\n";
    if (outcome.text)
      text += *outcome.text + "\n";
    return out.write(text).has_value();
  };
  bool written = true;
  if (!eventsPath) {
    for (size_t i = 0; written && i < std::size(kBuiltInEvents); ++i)
      written = show(syslogFormat ? flattened(kBuiltInEvents[i]) : std::string(kBuiltInEvents[i]));
  } else {
    // Blank lines carry no event, as in the stream.
    for (std::string line; written && std::getline(*in, line);) {
      if (line.find_first_not_of(" \t\r") != std::string::npos)
        written = show(line);
    }
  }
  if (handler)
    handler->Close();
  return written ? 0 : 1;
}

}  // namespace quorlaneclient
