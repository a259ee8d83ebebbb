/*
 * Turns JSON events into syslog lines and sends them to a syslog server, a Kafka destination or a
 * file copy. `Handle` decodes each event with a per-thread parser and memory block, then filters
 * and formats it. It adds the line to an `EventBatch` and sets `endBatch` as the batch's end step.
 * `endBatch` sends the whole buffer at once and copies only the lines that went. Server sends go
 * through `serverPolicy_` into `ServerOutput`, which reads the writer under `writerMutex_` so
 * `Close` can take it away at any time. `StopDelivery` and `Close` both raise `done_`;
 * `NewSyslogOriginator` dials the writer from the settings.
 */
#include "quorlaneclient/syslog/syslog_handler.h"

#include <cctype>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#include "platform/json_decode.h"
#include "platform/logger.h"
#include "platform/rotating_writer.h"
#include "platform/text.h"

namespace quorlaneclient {

using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Returned by `Handle` once `Close` has set `closed_`, before any decoding.
constexpr std::string_view kClosedHandleError =
    "vt.quorlaneclient[sysloghandler]: cannot call Handle(\u2026) on closed SyslogHandler";

// One parser per thread, its working stack kept between events, and a first
// block of memory for the decoded event so that most events decode without a
// heap allocation.
struct DecodeScratch {
  // The parser is reused for every event its thread decodes; a null `storage_ptr` gives it the
  // default memory resource for its own working stack.
  boost::json::parser parser{boost::json::storage_ptr(), platform::eventDecodeOptions()};
  // Aligned for any object, because the `monotonic_resource` in `Handle` hands out pieces of this
  // block from its start. An event whose decoded form is larger than 16 KiB goes on to the
  // resource's upstream heap.
  alignas(std::max_align_t) unsigned char block[16 * 1024];
};

DecodeScratch& decodeScratch() {
  // Held on the heap: a thread_local of this size would be cleared by every
  // thread the process starts, decoding or not, and stay resident in each.
  thread_local std::unique_ptr<DecodeScratch> scratch;
  // Created on a thread's first event and freed by the `unique_ptr` when that thread exits.
  if (scratch == nullptr)
    scratch = std::make_unique<DecodeScratch>();
  return *scratch;
}

// Names the kind for the "is not an object" error. `Handle` deals with objects and nulls before
// calling it, so only the kinds listed here reach it in practice. For example, the event `42`
// decodes as int64 and reads "a JSON number is not an object".
const char* jsonKindName(boost::json::kind kind) {
  switch (kind) {
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    default:
      return "value";
  }
}

// The file that a copy logger writes to, for the lines that name it.
std::string rotatingFileName(const platform::Logger& logger) {
  // Only a `RotatingWriter` output has a file name; any other output gives an empty name.
  const auto* writer = dynamic_cast<const platform::RotatingWriter*>(logger.output().get());
  return writer != nullptr ? writer->settings().filename : std::string();
}

}  // namespace

// A function-local static: one set of meters for the process, built on the first call, with
// thread-safe initialisation.
SyslogMeters& syslogMeters() {
  static SyslogMeters meters;
  return meters;
}

// `config` is copied, not moved, because the later initialisers still read it. `connection_` is
// null unless the writer is a `NetSyslogWriter`. `serverPolicy_` is declared after
// `serverOutput_`, `done_` and `delivery_`, so they exist before it takes them.
SyslogHandler::SyslogHandler(std::shared_ptr<const SyslogConfig> config,
                             std::shared_ptr<transport::SyslogWriter> writer,
                             platform::TimeSource& time, SyslogOutputs outputs)
    : config_(config),
      outputs_(std::move(outputs)),
      formatter_(config),
      time_(time),
      writer_(std::move(writer)),
      connection_(std::dynamic_pointer_cast<const transport::NetSyslogWriter>(writer_)),
      serverPolicy_(serverOutput_, pipeline::DeliveryPolicy::Kind::SyslogServer,
                    config->RetryInterval, time, done_.get_token(), delivery_,
                    &syslogMeters().counts, outputs_.log) {}

// The rotating copy wins over the plain output file. A new `FileOutput` is built on every call.
std::optional<pipeline::FileOutput> SyslogHandler::copyOutput() const {
  if (outputs_.rotatingCopy != nullptr)
    return pipeline::FileOutput(outputs_.rotatingCopy->output(),
                                rotatingFileName(*outputs_.rotatingCopy));
  if (outputs_.copyFile != nullptr)
    return pipeline::FileOutput(outputs_.copyFile, outputs_.copyFile->name());
  return std::nullopt;
}

SyslogHandler::~SyslogHandler() = default;

// Read with relaxed order in `Handle`, so the change reaches events handled after it.
void SyslogHandler::SetCorrelationIDEnabled(bool enabled) {
  correlationIDEnabled_.store(enabled);
}

void SyslogHandler::SetFormatFloatsEnabled(bool enabled) {
  formatFloatsEnabled_.store(enabled);
}

// Hands out a copy under the lock. The caller keeps the writer alive even if `Close` moves
// `writer_` out in the meantime.
std::shared_ptr<transport::SyslogWriter> SyslogHandler::currentWriter() const {
  std::lock_guard lock(writerMutex_);
  return writer_;
}

Error SyslogHandler::shutdownError(std::string_view line, int64_t attempts,
                                   const Error& last) const {
  // An `Error::stopped`, quoting the line without its trailing newline.
  return Error::stopped(fmt::format(
      "vt.quorlaneclient[sysloghandler]: failed to send this event output={} to syslog server {} "
      "times before client shutdown with last error=\"{}\"",
      platform::quote(line), attempts, last.text()));
}

// `Records` is one string of newline-ended lines plus each line's end offset. The line "abc"
// becomes "abc\n" with end 4. The newline is needed because the outputs strip each record's last
// character.
Status SyslogHandler::sendToSyslog(std::string_view line) {
  std::string record(line);
  record += '\n';
  const size_t end = record.size();
  size_t delivered = 0;
  return deliverToServer(pipeline::Records{record, std::span(&end, 1)}, delivered, nullptr);
}

Status SyslogHandler::deliverToServer(const pipeline::Records& lines, size_t& delivered,
                                      meters::OutputWait* wait) {
  delivered = 0;
  if (lines.empty())
    return {};
  // With no server configured, or no writer while nothing has stopped delivery, each line logs a
  // warning and counts as delivered. For example, three lines give three warnings and `delivered`
  // = 3.
  if (!config_->SendToServer || (currentWriter() == nullptr && !done_.stop_requested())) {
    for (delivered = 0; delivered < lines.size(); ++delivered)
      platform::logLine("WARN[syslog]: Syslog not configured");
    return {};
  }
  // Closed before the first attempt: the line was not delivered, and saying
  // otherwise would let its event be counted as handled and lost.
  if (currentWriter() == nullptr) {
    const std::string_view first = lines.record(0);
    return fail(
        shutdownError(first.substr(0, first.size() - 1), 0, Error("SyslogHandler is closed")));
  }
  // The policy writes through `serverOutput_` and records into `delivery_` and the process-wide
  // `syslogMeters()` counts given to it in the constructor.
  return serverPolicy_.deliver(lines, delivered, wait);
}

Status SyslogHandler::ServerOutput::write(const pipeline::Records& records, size_t& written) {
  written = 0;
  // Read again on each write, so a `Close` between retries makes the next attempt fail instead of
  // using a closed writer.
  auto writer = handler_.currentWriter();
  if (writer == nullptr)
    return fail("SyslogHandler is closed");
  // The views point into `records` and are only used during this call.
  std::vector<std::string_view> lines;
  lines.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string_view record = records.record(i);
    lines.push_back(record.substr(0, record.size() - 1));
    handler_.formatter_.verboseLog("Sending alert ", lines.back());
  }
  Status sent = writer->AlertAll(lines, written);
  // One confirmation is logged for each line that `AlertAll` reported as written.
  for (size_t i = 0; i < written; ++i)
    handler_.formatter_.verboseLog("Alert transmission did not report errors", "");
  return sent;
}

void SyslogHandler::StopDelivery() {
  done_.request_stop();
  // The writer is not released, so `Close` can still close it later. If `Close` already took it,
  // there is nothing to interrupt.
  if (auto writer = currentWriter())
    writer->Interrupt();
}

void SyslogHandler::Close() {
  bool first = false;
  // `call_once` makes repeated or concurrent calls close the writer only once. `closed_` is set
  // first so `Handle` refuses new events, and `done_` ends waiting retries.
  std::call_once(closeOnce_, [&] {
    first = true;
    closed_.store(true);
    done_.request_stop();
    std::shared_ptr<transport::SyslogWriter> writer;
    {
      std::lock_guard lock(writerMutex_);
      // Moved out under the lock but closed outside it, so a slow close does not block callers of
      // `currentWriter`. `connection_` still holds a network writer for its counters.
      writer = std::move(writer_);
    }
    if (writer != nullptr) {
      if (auto closed = writer->Close(); !closed)
        platform::logf("ERROR[syslog]: Failed to close syslog writer due to error=[{:+}]",
                       closed.error());
    }
  });
  if (!first)
    platform::logLine("WARN[syslog]: Close called on already closed SyslogHandler");
}

Result<std::string> SyslogHandler::Handle(const std::string& event) {
  // A batch of one: `finish` ends it here, so the line is sent before returning. A handled event
  // whose batch end failed returns that end's error, while a failed `Handle` keeps its own error.
  pipeline::EventBatch batch;
  auto handled = Handle(event, batch);
  auto ended = batch.finish();
  if (handled && !ended)
    return fail(ended.error());
  return handled;
}

Status SyslogHandler::endBatch(pipeline::EventBatch& batch) {
  const pipeline::Records lines = batch.records();
  size_t delivered = 0;
  // A Kafka destination replaces the syslog server entirely.
  const Status sent = outputs_.kafka != nullptr
                          ? outputs_.kafka->deliver(lines, batch.partition, delivered, batch.wait)
                          : deliverToServer(lines, delivered, batch.wait);
  // The copy holds exactly the lines that went: a line that did not go is
  // sent and copied again after a restart, and would be there twice.
  const pipeline::Records copied = lines.firstOf(delivered);
  std::optional<pipeline::FileOutput> copy = copyOutput();
  // In this case `SendToServer` is false, so `deliverToServer` reported every line as delivered
  // and the copy gets the whole buffer.
  if (copy && copyIsOnlyDestination()) {
    // Without a server the copy is the events' only destination: it holds
    // the partition and is retried like a server.
    pipeline::DeliveryPolicy policy(*copy, pipeline::DeliveryPolicy::Kind::File,
                                    config_->RetryInterval, time_, done_.get_token(), copyMeters_,
                                    nullptr, outputs_.log);
    size_t written = 0;
    const Status copiedAll = policy.deliver(copied, written, batch.wait);
    batch.delivered(written);
    return copiedAll;
  }
  // Beside a server or Kafka, copy failures never change the result; the batch's delivered count
  // comes from the real destination.
  if (copy)
    writeCopy(*copy, copied);
  batch.delivered(delivered);
  return sent;
}

void SyslogHandler::writeCopy(pipeline::FileOutput& copy, const pipeline::Records& lines) {
  if (lines.empty())
    return;
  const std::string_view joined = lines.joined();
  if (outputs_.rotatingCopy != nullptr)
    formatter_.verboseLog("Send transformed line to output rotate",
                          joined.substr(0, joined.size() - 1));
  else
    formatter_.verboseLog("Send transformed line to output fallback",
                          joined.substr(0, joined.size() - 1));
  size_t written = 0;
  const Status copied = copy.write(lines, written);
  // Lines count as successes even on a partial write, but bytes are added only when the whole
  // joined buffer was written.
  copyMeters_.success.fetch_add(written, std::memory_order_relaxed);
  copyMeters_.bytes.fetch_add(copied ? joined.size() : 0, std::memory_order_relaxed);
  if (copied)
    return;
  // Each line is named, as when each was written alone.
  copyMeters_.failure.fetch_add(lines.size() - written, std::memory_order_relaxed);
  for (size_t i = written; i < lines.size(); ++i) {
    const std::string_view line = lines.record(i);
    outputs_.log.printf(
        "WARN[syslog]: Failed to write output={} to output file={} due to error=[{:+}]",
        platform::quote(line.substr(0, line.size() - 1)), platform::quote(copy.path()),
        copied.error());
  }
}

Result<std::string> SyslogHandler::Handle(const std::string& event, pipeline::EventBatch& batch) {
  // Checked before decoding, so a closed handler does no parsing.
  if (closed_.load())
    return fail(std::string(kClosedHandleError));
  formatter_.verboseLog("Handling message", event);

  // The decoded event lives in `memory`, which must outlive it.
  DecodeScratch& scratch = decodeScratch();
  // The arena is dropped when `Handle` returns. Only the `std::string` line leaves the function,
  // and `position` also lives in this memory.
  boost::json::monotonic_resource memory(scratch.block, sizeof scratch.block);
  boost::system::error_code ec;
  boost::json::value decoded = platform::decodeJson(scratch.parser, event, &memory, ec);
  if (ec) {
    Error decodeError = Error::refusal(fmt::format("cannot decode event: {}", ec.message()));
    platform::logf("ERROR[syslog]: Failure unmarshalling json: {}", decodeError.text());
    return fail(decodeError);
  }
  if (decoded.is_null()) {
    // The event `null` is treated as an empty object and goes on through filtering.
    decoded = boost::json::object(&memory);
  } else if (!decoded.is_object()) {
    Error decodeError = Error::refusal(fmt::format(
        "cannot decode event: a JSON {} is not an object", jsonKindName(decoded.kind())));
    platform::logf("ERROR[syslog]: Failure unmarshalling json: {}", decodeError.text());
    return fail(decodeError);
  }
  boost::json::object& object = decoded.get_object();

  unfoldAuditKeyValues(object);
  auto [included, sectionKey] = isEventIncluded(formatter_, object);
  // An excluded event is no error: it is marked skipped and returns an empty line.
  if (!included) {
    batch.skipped = true;
    return std::string();
  }
  std::optional<boost::json::object> position;
  if (formatter_.mapsStreamPosition())
    position.emplace(streamPosition(object, batch.partition, &memory));

  std::string line;
  formatter_.processInto(object, sectionKey,
                         FormatFlags{correlationIDEnabled_.load(std::memory_order_relaxed),
                                     formatFloatsEnabled_.load(std::memory_order_relaxed)},
                         line, position ? &*position : nullptr);
  if (line.empty()) {
    formatter_.verboseLog("Transformed output is empty", line);
    // An event that formats to nothing is skipped like a filtered one.
    batch.skipped = true;
    return line;
  }

  // Sent and copied with the rest of the buffer's lines at its end.
  if (!batch.end)
    batch.end = [this](pipeline::EventBatch& b) { return endBatch(b); };
  if (outputs_.kafka == nullptr) {
    batch.addRecord(line);
    return line;
  }
  // An event without the member keeps its partition's key.
  std::string key = outputs_.kafka->keyField().empty()
                        ? std::string()
                        : platform::memberText(object, outputs_.kafka->keyField())
                              .value_or(std::string(batch.partition));
  // A line too large for the destination fails here, before it is added, so it does not hold up
  // the rest of the buffer.
  if (auto fits = outputs_.kafka->fits(key.empty() ? batch.partition : key, line); !fits)
    return fail(fits.error());
  if (outputs_.kafka->keyField().empty())
    batch.addRecord(line);
  else
    batch.addRecord(line, std::move(key));
  return line;
}

Result<std::shared_ptr<transport::TlsClientConfig>> syslogTlsConfig(const SyslogConfig& config,
                                                                    ini::Problems* problems) {
  std::optional<Error> first;
  // Without a list the first problem ends the reading; with one, each is
  // listed under its key and the reading goes on where it can.
  auto problem = [&](std::string_view key, std::string text) {
    if (problems != nullptr)
      problems->push_back({"Syslog", std::string(key), text});
    if (!first)
      first = Error(std::move(text));
    return problems == nullptr;
  };
  auto tls = transport::TlsClientConfig::withSystemRoots();
  // Without system roots there is nothing to add to, so this ends the reading even when a list is
  // given.
  if (!tls) {
    problem("use_tls", fmt::format("failed to start - unable to read system cert pool.  reason: {}",
                                   tls.error().text()));
    return fail(*first);
  }
  if (!config.TLSCAPath.empty()) {
    auto pem = transport::readWholeFile(config.TLSCAPath);
    if (!pem) {
      if (problem("ca_path",
                  fmt::format(
                      "unable to find and read CA (Certificate Authority) file at {}.  reason: {}",
                      config.TLSCAPath, pem.error().text())))
        return fail(*first);
    } else if ((*tls)->appendCertsFromPem(*pem) == 0) {
      if (problem("ca_path", fmt::format("failed to start - unable to append supplied certificate "
                                         "authority at {} to system certificate pool",
                                         config.TLSCAPath)))
        return fail(*first);
    } else if (problems != nullptr) {
      // Validity dates are checked only when listing problems, and only after the CA was appended.
      if (auto current = transport::certificatesCurrent(config.TLSCAPath); !current)
        problem("ca_path", current.error().text());
    }
  }
  if (auto cert = (*tls)->useClientCertificate(config.TLSCertPath, config.TLSKeyPath); !cert) {
    // The reader names the file it could not use; a key that cannot be read or
    // does not fit the certificate is the key's problem.
    const std::string& reason = cert.error().text();
    // For example, key "/k.pem" and cert "/c.pem" with the reason "open /k.pem: ..." name neither
    // "private key" nor the cert path, so the problem goes under key_path.
    const bool keyProblem = reason.find("private key") != std::string::npos ||
                            (reason.find(config.TLSKeyPath) != std::string::npos &&
                             reason.find(config.TLSCertPath) == std::string::npos);
    // The return value is ignored; `first` is now set, so the check after this branch ends in
    // failure.
    problem(keyProblem ? "key_path" : "cert_path",
            fmt::format("failed to start - unable to load TLS cert {} and key {} to create tls "
                        "config for client.  reason: {}",
                        config.TLSCertPath, config.TLSKeyPath, reason));
  } else if (problems != nullptr) {
    if (auto current = transport::certificatesCurrent(config.TLSCertPath); !current)
      problem("cert_path", current.error().text());
  }
  // Even with a list, any problem makes the result fail with the first one found.
  if (first)
    return fail(*first);
  return std::move(*tls);
}

Result<std::shared_ptr<SyslogHandler>> NewSyslogOriginator(
    std::shared_ptr<const SyslogConfig> config, std::shared_ptr<transport::SyslogWriter> writer,
    platform::TimeSource& time, SyslogOutputs outputs) {
  // A given writer is used as it is; dialling happens only when none was given and lines go to a
  // server.
  if (writer == nullptr && config->SendToServer) {
    const std::string address = fmt::format("{}:{}", config->Host, config->Port);
    transport::SyslogDialOptions options{.address = address,
                                         .priority = transport::kSyslogAlert,
                                         .tag = config->Tag,
                                         .log = outputs.log};
    // The standard headers carry the settings' facility and severity; the
    // classic one always says kern.alert.
    if (config->EnableSyslogHeader && config->HeaderFormat != SyslogConfig::Header::Classic) {
      // The PRI value is facility × 8 plus severity, so facility 16 gives 128, with the severity
      // passed on its own.
      options.priority = config->Facility << 3;
      options.severity = config->Severity;
    }
    options.network = config->Protocol;
    // Lowercased so that settings such as "TCP" or "Relp" match the names below.
    for (char& c : options.network)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (options.network == "relp") {
      options.network = "tcp";
      options.relp = true;
      options.relpWindow = static_cast<size_t>(config->RelpWindow);
    }
    // TLS always runs over TCP, even when the protocol says udp; RELP keeps its flag on the TLS
    // connection.
    if (config->UseTLS) {
      auto tls = syslogTlsConfig(*config);
      if (!tls)
        return fail(tls.error());
      options.network = "tcp";
      options.tls = std::move(*tls);
    }
    // A RELP frame carries its own length.
    options.octetCounting = config->OctetCounting && options.network == "tcp" && !options.relp;
    auto dialled = transport::NetSyslogWriter::dial(std::move(options));
    if (!dialled)
      return fail(fmt::format(
          "failed to start - unable to reach syslog ({}) configured in your syslog settings.  "
          "reason: {}",
          address, dialled.error().text()));
    writer = std::move(*dialled);
  }
  // Given writers also get the formatter of the settings. The Classic header matches none of these
  // branches, so its writer keeps the formatter it already has.
  if (writer != nullptr && !config->EnableSyslogHeader)
    writer->SetFormatter(transport::bareSyslogFormat);
  else if (writer != nullptr && config->HeaderFormat == SyslogConfig::Header::Rfc3164)
    writer->SetFormatter(transport::rfc3164SyslogFormat);
  else if (writer != nullptr && config->HeaderFormat == SyslogConfig::Header::Rfc5424)
    writer->SetFormatter(transport::rfc5424SyslogFormat);
  return std::make_shared<SyslogHandler>(std::move(config), std::move(writer), time,
                                         std::move(outputs));
}

}  // namespace quorlaneclient
