#include "quorlaneclient/clientwrapper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json/monotonic_resource.hpp>

#include "platform/file_open.h"
#include "platform/json_decode.h"
#include "platform/logger.h"
#include "platform/path.h"
#include "platform/text.h"
#include "quorlaneapi/logging.h"
#include "quorlaneclient/check.h"
#include "quorlaneclient/client_file.h"
#include "quorlaneclient/config/base_properties.h"
#include "quorlaneclient/config/client_config.h"
#include "quorlaneclient/config/output_files.h"
#include "quorlaneclient/rejected_events.h"
#include "quorlaneclient/syslog/syslog_config.h"
#include "settings/ini.h"

namespace quorlaneclient {

using platform::Error;
using platform::fail;
using platform::logf;

ClientPaths deriveClientPaths(const std::string& configPath, const BasicProperties& props,
                              const std::string& baseLogDir) {
  ClientPaths paths;
  std::string_view name = configPath;
  while (name.size() > 1 && name.back() == '/')
    name.remove_suffix(1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos)
    name = name.substr(0, dot);
  paths.baseName = std::string(name);
  if (props.multiClientMode) {
    paths.outputPath =
        props.clientOutputPath + "/" + paths.baseName + "_" + props.clientOutputFileName;
    paths.offsetsPath = props.clientOffsetPath + "/" + paths.baseName + "_" + "stream_offsets";
  } else {
    paths.outputPath = props.clientOutputPath;
    paths.offsetsPath = props.clientOffsetPath;
  }
  paths.logPath = platform::joinPath(baseLogDir, paths.baseName + ".log");
  paths.rejectedEventsPath =
      platform::joinPath(baseLogDir, paths.baseName + "_rejected_events.log");
  return paths;
}

platform::Result<std::string> indentJson(std::string_view text, std::string_view keyField,
                                         std::string* key) {
  // Only checked, and read for the key: the decoded value goes at once, with
  // the memory it took.
  unsigned char stack[BOOST_JSON_STACK_BUFFER_SIZE];
  boost::json::parser parser({}, platform::eventDecodeOptions(), stack);
  boost::json::monotonic_resource memory;
  boost::system::error_code ec;
  std::optional<std::string> rewritten;
  const boost::json::value decoded = platform::decodeJson(parser, text, &memory, ec, &rewritten);
  if (ec)
    return fail(Error::refusal(ec.message()));
  if (key != nullptr && !keyField.empty())
    if (const auto* object = decoded.if_object())
      *key = platform::memberText(*object, keyField).value_or("");
  // Lone surrogate escapes come out as the syslog path shows them: as text.
  if (rewritten)
    text = *rewritten;

  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 4, ' ');
  };
  size_t i = 0;
  // Leading white space goes; trailing white space after the last token stays.
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
    ++i;
  }
  size_t lastToken = text.size();
  while (lastToken > i && (text[lastToken - 1] == ' ' || text[lastToken - 1] == '\t' ||
                           text[lastToken - 1] == '\n' || text[lastToken - 1] == '\r')) {
    --lastToken;
  }
  for (; i < lastToken; ++i) {
    const char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"': {
        const size_t start = i++;
        while (i < lastToken && text[i] != '"') {
          if (text[i] == '\\')
            ++i;
          ++i;
        }
        out.append(text.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[': {
        // An empty object or array stays on one line.
        size_t next = i + 1;
        while (next < lastToken && (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' ||
                                    text[next] == '\r')) {
          ++next;
        }
        const char close = c == '{' ? '}' : ']';
        if (next < lastToken && text[next] == close) {
          out += c;
          out += close;
          i = next;
          break;
        }
        out += c;
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += ',';
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  out.append(text.substr(lastToken));
  return out;
}

ClientWrapper::~ClientWrapper() = default;

platform::Status ClientWrapper::Start(const BasicProperties& props) {
  logf("INFO[clientwrapper]: Starting client with config: {}", config_);
  auto document = ini::LoadFile(config_);
  if (!document) {
    return fail(
        Error::refusal(fmt::format("unable to load configuration file: {}", document.error())));
  }
  const ClientPaths paths = deriveClientPaths(config_, props, baseLogDir_);
  logf("INFO[clientwrapper]: Starting client with config: {} (multiclient mode: {})",
       paths.baseName, platform::boolText(props.multiClientMode));
  logf("INFO[clientwrapper]: Using offset file: {}, output to: {}", paths.offsetsPath,
       paths.outputPath);

  // Every value is read and checked before anything is opened or connected,
  // with the reader -check and -preview use: a file -check fails does not start.
  ClientFile read = readClientFile(*document);
  if (ini::anyError(read.syslogProblems)) {
    printErrors(problemErrors(read.syslogProblems));
    return fail(Error::refusal(fmt::format(
        "found several errors in client config file: {}, into the Syslog configuration section ",
        paths.baseName)));
  }
  if (ini::anyError(read.problems)) {
    printErrors(problemErrors(read.problems));
    return fail(Error::refusal(
        fmt::format("found several errors in client config file: {}", paths.baseName)));
  }

  // Files found as this process would not make them, before it makes any.
  std::vector<std::string> found;
  for (const auto& [path, mode] : {std::pair{paths.logPath, platform::kFileMode},
                                   {paths.rejectedEventsPath, platform::kPrivateFileMode},
                                   {paths.outputPath, platform::kFileMode},
                                   {paths.offsetsPath, platform::kFileMode}}) {
    if (std::string warning = platform::foundFileWarning(path, mode); !warning.empty())
      found.push_back(std::move(warning));
  }
  auto fd =
      platform::openNoFollow(paths.logPath, O_WRONLY | O_CREAT | O_APPEND, platform::kFileMode);
  if (!fd) {
    return fail(fmt::format("failed to open log file for client {} , error: {}", paths.logPath,
                            fd.error()));
  }
  ::close(*fd);
  logf("INFO[clientwrapper]: Using client log file: {}", paths.logPath);
  auto logWriter = rotatingLog(read.output, paths.logPath);
  auto clientLog = std::make_shared<platform::Logger>(logWriter, "", true);
  // Delivery trouble goes to the client's log, and names the client in the daemon's.
  const platform::ClientLog deliveryLog(clientLog, paths.baseName);
  for (const auto& warning : found)
    deliveryLog.print(warning);
  // What -check shows as warnings, a start shows too.
  for (const auto& p : read.allProblems())
    if (p.warning)
      deliveryLog.printf("WARN[config]: {}", p.errorText());

  const OutputFileResult output = openOutputFile(read.output, paths.outputPath);
  clientOutputFile = output.file;
  const auto rotatingOutput = rotatingOutputFile(read.output, paths.outputPath);
  const bool rotate = rotatingOutput != nullptr;
  if (rotate)
    outputRotateLogger = std::make_shared<platform::Logger>(rotatingOutput, "", false);

  const bool syslogFormat = read.syslogFormat;
  // For the JSON formats the output file is where events go: without it they
  // would be taken and written nowhere. (A rotating output opens its own file.)
  if (!syslogFormat && !read.kafka && output.openError && !rotate)
    return fail(fmt::format("unable to open output file: {}", output.openError->text()));

  const std::shared_ptr<const SyslogConfig> syslogConfig = read.syslog;
  const std::shared_ptr<quorlaneapi::ConnectorConfig> connectorConfig = read.client.connector;
  completeClientConfig(*connectorConfig, read.client.credentials, paths.offsetsPath);

  deliveryLog_ = deliveryLog;
  if (read.kafka) {
    const transport::KafkaSettings& k = read.kafka->producer;
    const std::string& keyField = read.kafka->keyField;
    logf(
        "INFO[clientwrapper]: Records of {} go to Kafka topic {} at {} (acks={}, idempotence={}, "
        "compression={}, tls={}, sasl={}, key={})",
        paths.baseName, platform::quote(k.topic), k.bootstrapServers,
        k.acks == transport::KafkaAcks::All ? "all" : "leader", platform::boolText(k.idempotence),
        k.compression, platform::boolText(k.tls),
        k.saslMechanism.empty() ? "none" : k.saslMechanism,
        keyField.empty() ? "partition" : platform::quote(keyField));
    transport::KafkaSettings settings = k;
    settings.log = deliveryLog;
    auto producer = transport::KafkaProducer::create(std::move(settings));
    if (!producer)
      return fail(fmt::format(
          "failed to start - unable to make the Kafka producer for topic {}.  reason: {}",
          platform::quote(k.topic), producer.error().text()));
    kafka_ = std::make_shared<transport::KafkaDestination>(
        std::move(*producer), keyField,
        syslogFormat ? syslogConfig->RetryInterval : kOutputRetryInterval,
        platform::realTimeSource(), deliveryStop_.get_token(), deliveryLog);
  }

  quorlaneapi::EventHandler handler;
  if (syslogFormat) {
    logf("INFO[clientwrapper]: Syslog Configuration for {}: {}", paths.baseName,
         syslogConfig->String());
    // Without a server the copy is the only destination: a copy that cannot be
    // opened would have the events taken and written nowhere.
    if (!syslogConfig->SendToServer && !read.kafka && output.openError && !rotate)
      return fail(fmt::format("unable to open output file: {}", output.openError->text()));
    // A rotating output takes the place of the output file.
    auto originator = NewSyslogOriginator(syslogConfig, nullptr, platform::realTimeSource(),
                                          {.copyFile = rotate ? nullptr : clientOutputFile,
                                           .rotatingCopy = rotate ? outputRotateLogger : nullptr,
                                           .log = deliveryLog,
                                           .kafka = kafka_});
    if (!originator)
      return fail(originator.error());
    syslogOriginator = *originator;
    handler = [h = syslogOriginator](const std::string& event, pipeline::EventBatch& batch) {
      return h->Handle(event, batch);
    };
  } else {
    if (rotate)
      jsonOutput_ =
          std::make_unique<pipeline::FileOutput>(outputRotateLogger->output(), paths.outputPath);
    else if (clientOutputFile)
      jsonOutput_ = std::make_unique<pipeline::FileOutput>(clientOutputFile, paths.outputPath);
    if (jsonOutput_ && !kafka_)
      jsonPolicy_ = std::make_unique<pipeline::DeliveryPolicy>(
          *jsonOutput_, pipeline::DeliveryPolicy::Kind::File, kOutputRetryInterval,
          platform::realTimeSource(), deliveryStop_.get_token(), *outputMeters_, nullptr,
          deliveryLog);
    handler = [this](const std::string& event, pipeline::EventBatch& batch) {
      return printFeedToStdOut(event, batch);
    };
  }

  if (syslogOriginator) {
    syslogOriginator->SetCorrelationIDEnabled(connectorConfig->CorrelationIDEnabled);
    syslogOriginator->SetFormatFloatsEnabled(connectorConfig->FormatFloatsEnabled);
  }

  // Rotated with the client log's limits; only its owner reads the events.
  platform::RotatingWriterSettings rejectedSettings = logWriter->settings();
  rejectedSettings.filename = paths.rejectedEventsPath;
  rejectedSettings.fileMode = platform::kPrivateFileMode;
  auto rejected =
      rejectedEventsFile(std::make_shared<platform::RotatingWriter>(std::move(rejectedSettings)),
                         paths.rejectedEventsPath);

  auto streamMeters = std::make_shared<quorlaneapi::StreamMeters>();
  auto client = quorlaneapi::NewClient(connectorConfig, std::move(handler), clientLog,
                                       paths.offsetsPath, platform::realTimeSource(), nullptr,
                                       std::move(rejected), streamMeters);
  if (!client)
    return fail(client.error());
  QlClient = std::move(*client);
  ClientMeters meters{.name = paths.baseName,
                      .streams = streamMeters,
                      .startedAt = platform::realTimeSource().monotonicNow()};
  if (syslogOriginator) {
    if (!kafka_)
      meters.delivery = std::shared_ptr<const DeliveryMeters>(syslogOriginator,
                                                              &syslogOriginator->deliveryMeters());
    meters.syslogConnection = syslogOriginator->connection();
    if (syslogOriginator->hasCopy()) {
      meters.output =
          std::shared_ptr<const DeliveryMeters>(syslogOriginator, &syslogOriginator->copyMeters());
      meters.outputRole =
          syslogOriginator->copyIsOnlyDestination() ? OutputRole::File : OutputRole::Copy;
    }
  } else if (jsonPolicy_) {
    meters.output = outputMeters_;
    meters.outputRole = OutputRole::File;
  } else if (jsonOutput_) {
    meters.output = outputMeters_;
    meters.outputRole = OutputRole::Copy;
  }
  meters.kafka = kafka_;
  if (read.statsInterval.count() > 0)
    stats_ = std::make_unique<StatsReporter>(meters, clientLog, read.statsInterval,
                                             platform::realTimeSource());
  if (registry_)
    registry_->add(config_, std::move(meters));
  startTask_ = std::make_unique<platform::SerialTask>(
      platform::sharedWorkPool(), [client = QlClient.get(), clientLog] {
        quorlaneapi::runTask("QuorlaneClient", *clientLog, [client] { client->Start(); });
      });
  startTask_->schedule();
  return {};
}

void ClientWrapper::noteInOwnLog(const BasicProperties& props, std::string_view line) {
  const std::string path = deriveClientPaths(config_, props, baseLogDir_).logPath;
  auto fd = platform::openNoFollow(path, O_WRONLY | O_CREAT | O_APPEND, platform::kFileMode);
  if (!fd)
    return;  // the daemon log has the line too
  std::string text = platform::logTimestamp();
  text += line;
  text += '\n';
  (void)platform::FdWriter(*fd).write(text);
  ::close(*fd);
}

void ClientWrapper::Stop() {
  logf("INFO[clientwrapper]: stopping client: {}", config_);
  if (registry_)
    registry_->remove(config_);
  stats_.reset();
  // Retries and waits for a destination end first, so that every stream can
  // end its buffer at a record boundary; the outputs close only once the
  // streams have ended, so nothing that counts as handled misses its copy.
  deliveryStop_.request_stop();
  if (syslogOriginator)
    syslogOriginator->StopDelivery();
  // A run that waits for Kafka's acknowledgements gets a short grace, so
  // that what is in flight can still count and its offsets be stored.
  if (kafka_)
    kafka_->stopDelivery();
  if (QlClient)
    QlClient->Shutdown();
  startTask_.reset();
  if (syslogOriginator)
    syslogOriginator->Close();
  if (kafka_) {
    if (auto closed = kafka_->close(); !closed)
      deliveryLog_.printf("WARN[kafka]: {}; their events are sent again after the next start",
                          closed.error().text());
  }
  if (clientOutputFile) {
    if (auto closed = clientOutputFile->close(); !closed) {
      logf("ERROR[clientwrapper]: Failed to close client output file due to error: {}",
           closed.error());
    }
  }
  logf("INFO[clientwrapper]: client stopped: {}", config_);
}

platform::Result<std::string> ClientWrapper::printFeedToStdOut(const std::string& event,
                                                               pipeline::EventBatch& batch) {
  const std::string_view keyField = kafka_ ? std::string_view(kafka_->keyField()) : "";
  std::string key;
  auto indented = indentJson(event, keyField, &key);
  if (!indented)
    return fail(indented.error());
  std::string text = std::move(*indented);
  text += '\n';
  if (!batch.end)
    batch.end = [this](pipeline::EventBatch& b) { return writeOutput(b); };
  if (!kafka_) {
    batch.addRecord(text);
    return text;
  }
  // An event without the member keeps its partition's key.
  const std::string_view recordKey = key.empty() ? batch.partition : std::string_view(key);
  if (auto fits = kafka_->fits(recordKey, std::string_view(text).substr(0, text.size() - 1)); !fits)
    return fail(fits.error());
  if (keyField.empty())
    batch.addRecord(text);
  else
    batch.addRecord(text, std::string(recordKey));
  return text;
}

platform::Result<std::string> ClientWrapper::printFeedToStdOut(const std::string& event) {
  pipeline::EventBatch batch;
  auto printed = printFeedToStdOut(event, batch);
  if (auto written = batch.finish(); printed && !written)
    return fail(written.error());
  return printed;
}

platform::Status ClientWrapper::writeOutput(pipeline::EventBatch& batch) {
  if (kafka_) {
    const pipeline::Records records = batch.records();
    size_t delivered = 0;
    auto sent = kafka_->deliver(records, batch.partition, delivered, batch.wait);
    copyJson(records.firstOf(delivered));
    batch.delivered(delivered);
    return sent;
  }
  // Without an output file the events are taken and written nowhere.
  if (!jsonPolicy_)
    return {};
  size_t written = 0;
  auto delivered = jsonPolicy_->deliver(batch.records(), written, batch.wait);
  batch.delivered(written);
  return delivered;
}

void ClientWrapper::copyJson(const pipeline::Records& records) {
  if (!jsonOutput_ || records.empty())
    return;
  size_t written = 0;
  const platform::Status copied = jsonOutput_->write(records, written);
  outputMeters_->success.fetch_add(written, std::memory_order_relaxed);
  for (size_t i = 0; i < written; ++i)
    outputMeters_->bytes.fetch_add(records.record(i).size(), std::memory_order_relaxed);
  if (copied)
    return;
  outputMeters_->failure.fetch_add(records.size() - written, std::memory_order_relaxed);
  deliveryLog_.printf(
      "WARN[output]: Failed to copy {} records to {} due to error=[{}]; Kafka has them",
      records.size() - written, jsonOutput_->name(), copied.error().text());
}

ClientFactory clientWrapperFactory(std::string baseLogDir, MetricsRegistry* registry) {
  return [baseLogDir = std::move(baseLogDir), registry](const std::string& configPath) {
    return std::make_unique<ClientWrapper>(configPath, baseLogDir, registry);
  };
}

}  // namespace quorlaneclient
