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

constexpr std::string_view kClosedHandleError =
    "vt.quorlaneclient[sysloghandler]: cannot call Handle(\u2026) on closed SyslogHandler";

// One parser per thread, its working stack kept between events, and a first
// block of memory for the decoded event so that most events decode without a
// heap allocation.
struct DecodeScratch {
  boost::json::parser parser{boost::json::storage_ptr(), platform::eventDecodeOptions()};
  alignas(std::max_align_t) unsigned char block[16 * 1024];
};

DecodeScratch& decodeScratch() {
  // Held on the heap: a thread_local of this size would be cleared by every
  // thread the process starts, decoding or not, and stay resident in each.
  thread_local std::unique_ptr<DecodeScratch> scratch;
  if (scratch == nullptr)
    scratch = std::make_unique<DecodeScratch>();
  return *scratch;
}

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
  const auto* writer = dynamic_cast<const platform::RotatingWriter*>(logger.output().get());
  return writer != nullptr ? writer->settings().filename : std::string();
}

}  // namespace

SyslogMeters& syslogMeters() {
  static SyslogMeters meters;
  return meters;
}

SyslogHandler::SyslogHandler(std::shared_ptr<const SyslogConfig> config,
                             std::shared_ptr<platform::SyslogWriter> writer,
                             platform::TimeSource& time)
    : config_(config), formatter_(config), time_(time), writer_(std::move(writer)) {}

SyslogHandler::~SyslogHandler() = default;

void SyslogHandler::SetCorrelationIDEnabled(bool enabled) {
  correlationIDEnabled_.store(enabled);
}

void SyslogHandler::SetFormatFloatsEnabled(bool enabled) {
  formatFloatsEnabled_.store(enabled);
}

std::shared_ptr<platform::SyslogWriter> SyslogHandler::currentWriter() const {
  std::lock_guard lock(writerMutex_);
  return writer_;
}

Error SyslogHandler::shutdownError(std::string_view line, int64_t attempts,
                                   const Error& last) const {
  return Error(fmt::format(
      "vt.quorlaneclient[sysloghandler]: failed to send this event output={} to syslog server {} "
      "times before client shutdown with last error=\"{}\"",
      platform::quote(line), attempts, last.text()));
}

Status SyslogHandler::sendToSyslog(std::string_view line) {
  size_t delivered = 0;
  return sendToSyslog(std::span(&line, 1), delivered);
}

Status SyslogHandler::sendToSyslog(std::span<const std::string_view> lines, size_t& delivered) {
  delivered = 0;
  auto writer = currentWriter();
  if (!config_->SendToServer || (writer == nullptr && !done_.stop_requested())) {
    for (delivered = 0; delivered < lines.size(); ++delivered)
      platform::logLine("WARN[syslog]: Syslog not configured");
    return {};
  }
  auto& meters = syslogMeters();
  while (delivered < lines.size()) {
    // Closed before the first attempt: the line was not delivered, and saying
    // otherwise would let its event be counted as handled and lost.
    if (writer == nullptr || done_.stop_requested())
      return fail(shutdownError(lines[delivered], 0, Error("SyslogHandler is closed")));
    const auto rest = lines.subspan(delivered);
    for (const std::string_view line : rest)
      formatter_.verboseLog("Sending alert ", line);
    size_t went = 0;
    auto sent = writer->AlertAll(rest, went);
    uint64_t bytes = 0;
    for (size_t i = 0; i < went; ++i) {
      bytes += rest[i].size();
      formatter_.verboseLog("Alert transmission did not report errors", "");
    }
    meters.attempt.fetch_add(went + (sent ? 0 : 1), std::memory_order_relaxed);
    meters.success.fetch_add(went, std::memory_order_relaxed);
    delivery_.success.fetch_add(went, std::memory_order_relaxed);
    delivery_.bytes.fetch_add(bytes, std::memory_order_relaxed);
    delivered += went;
    if (sent)
      return {};
    if (auto retried = retryUntilSent(lines[delivered], sent.error()); !retried)
      return retried;
    ++delivered;
    writer = currentWriter();
  }
  return {};
}

Status SyslogHandler::retryUntilSent(std::string_view line, Error last) {
  syslogMeters().failure.fetch_add(1, std::memory_order_relaxed);
  delivery_.failure.fetch_add(1, std::memory_order_relaxed);
  // Counted as waiting until the line is delivered or given up.
  delivery_.waiting.fetch_add(1, std::memory_order_relaxed);
  struct WaitEnd {
    std::atomic<int64_t>& waiting;
    ~WaitEnd() { waiting.fetch_sub(1, std::memory_order_relaxed); }
  } waitEnd{delivery_.waiting};
  platform::logf(
      "WARN[syslog]: Failed to send event to syslog server due to error=\"{}\" but will retry "
      "every {} until successful or client shuts down",
      last.text(), platform::formatDuration(config_->RetryInterval));

  const std::stop_token stop = done_.get_token();
  for (int64_t attempt = 1;; ++attempt) {
    platform::sleepFor(time_, config_->RetryInterval, stop);
    if (stop.stop_requested())
      return fail(shutdownError(line, attempt, last));
    auto writer = currentWriter();
    if (writer == nullptr)
      return fail(shutdownError(line, attempt, last));
    platform::logf("INFO[syslog]: Retry attempt #{} to send event to syslog server", attempt);
    delivery_.retries.fetch_add(1, std::memory_order_relaxed);
    auto sent = writer->Alert(line);
    if (sent) {
      delivery_.bytes.fetch_add(line.size(), std::memory_order_relaxed);
      platform::logf(
          "INFO[syslog]: Communication to syslog server recovered and event sent on retry "
          "attempt #{}",
          attempt);
      return {};
    }
    last = sent.error();
  }
}

void SyslogHandler::Close() {
  bool first = false;
  std::call_once(closeOnce_, [&] {
    first = true;
    closed_.store(true);
    done_.request_stop();
    std::shared_ptr<platform::SyslogWriter> writer;
    {
      std::lock_guard lock(writerMutex_);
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
  platform::EventBatch batch;
  auto handled = Handle(event, batch);
  auto ended = batch.finish();
  if (handled && !ended)
    return fail(ended.error());
  return handled;
}

Status SyslogHandler::endBatch(platform::EventBatch& batch) {
  const std::string_view output = batch.output;
  const size_t count = batch.lineEnds.size();
  std::vector<std::string_view> lines;
  lines.reserve(count);
  for (size_t i = 0, start = 0; i < count; start = batch.lineEnds[i++])
    lines.push_back(output.substr(start, batch.lineEnds[i] - 1 - start));
  size_t delivered = 0;
  const Status sent = sendToSyslog(lines, delivered);
  if (!sent)
    platform::logf("ERROR[syslog]: Failure returned from send to syslog: {}", sent.error().text());
  // The copy holds each line sent or tried, as if the lines had gone one by
  // one: the line that waited in vain is copied too, the lines after it not.
  const std::string_view copy =
      output.substr(0, delivered < count ? batch.lineEnds[delivered] : output.size());
  if (auto copied = writeCopy(copy); !copied && !config_->SendToServer)
    return copied;
  if (!sent) {
    batch.done = delivered == 0 ? 0 : batch.lineEnds[delivered - 1];
    return sent;
  }
  return {};
}

Status SyslogHandler::writeCopy(std::string_view copy) {
  if (copy.empty())
    return {};
  // The lines and their line feeds in one write.
  const std::string_view bare = copy.substr(0, copy.size() - 1);
  Status copied;
  if (config_->OutputRotateLogger != nullptr) {
    formatter_.verboseLog("Send transformed line to output rotate", bare);
    copied = config_->OutputRotateLogger->tryPrint(copy);
  } else if (config_->OutputFile != nullptr) {
    formatter_.verboseLog("Send transformed line to output fallback", bare);
    copied = config_->OutputFile->write(copy);
  }
  if (copied)
    return {};
  const std::string copyName = config_->OutputRotateLogger != nullptr
                                   ? rotatingFileName(*config_->OutputRotateLogger)
                                   : config_->OutputFile->name();
  // Every line is named, as when each was written alone.
  for (size_t pos = 0; pos < copy.size();) {
    const size_t nl = copy.find('\n', pos);
    platform::logf("WARN[syslog]: Failed to write output={} to output file={} due to error=[{:+}]",
                   platform::quote(copy.substr(pos, nl - pos)), platform::quote(copyName),
                   copied.error());
    pos = nl + 1;
  }
  // Without a server the copy is the events' only destination: events written
  // nowhere must not count as handled. Lines the server took are delivered, and
  // refusing them would only send them again after a restart.
  return fail(fmt::format(
      "vt.quorlaneclient[sysloghandler]: failed to write output={} to output file={} due to "
      "error=[{}]",
      platform::quote(bare), platform::quote(copyName), copied.error().text()));
}

Result<std::string> SyslogHandler::Handle(const std::string& event, platform::EventBatch& batch) {
  if (closed_.load())
    return fail(std::string(kClosedHandleError));
  formatter_.verboseLog("Handling message", event);

  // The decoded event lives in `memory`, which must outlive it.
  DecodeScratch& scratch = decodeScratch();
  boost::json::monotonic_resource memory(scratch.block, sizeof scratch.block);
  boost::system::error_code ec;
  boost::json::value decoded = platform::decodeJson(scratch.parser, event, &memory, ec);
  if (ec) {
    Error decodeError = Error::refusal(fmt::format("cannot decode event: {}", ec.message()));
    platform::logf("ERROR[syslog]: Failure unmarshalling json: {}", decodeError.text());
    return fail(decodeError);
  }
  if (decoded.is_null()) {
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
  if (!included)
    return std::string();

  std::string line;
  formatter_.processInto(object, sectionKey,
                         FormatFlags{correlationIDEnabled_.load(std::memory_order_relaxed),
                                     formatFloatsEnabled_.load(std::memory_order_relaxed)},
                         line);
  if (line.empty()) {
    formatter_.verboseLog("Transformed output is empty", line);
    return line;
  }

  // Sent and copied with the rest of the buffer's lines at its end.
  if (!batch.end)
    batch.end = [this](platform::EventBatch& b) { return endBatch(b); };
  batch.output += line;
  batch.output += '\n';
  batch.lineEnds.push_back(batch.output.size());
  return line;
}

Result<std::shared_ptr<platform::TlsClientConfig>> syslogTlsConfig(const SyslogConfig& config,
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
  auto tls = platform::TlsClientConfig::withSystemRoots();
  if (!tls) {
    problem("use_tls", fmt::format("failed to start - unable to read system cert pool.  reason: {}",
                                   tls.error().text()));
    return fail(*first);
  }
  if (!config.TLSCAPath.empty()) {
    auto pem = platform::readWholeFile(config.TLSCAPath);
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
      if (auto current = platform::certificatesCurrent(config.TLSCAPath); !current)
        problem("ca_path", current.error().text());
    }
  }
  if (auto cert = (*tls)->useClientCertificate(config.TLSCertPath, config.TLSKeyPath); !cert) {
    // The reader names the file it could not use; a key that cannot be read or
    // does not fit the certificate is the key's problem.
    const std::string& reason = cert.error().text();
    const bool keyProblem = reason.find("private key") != std::string::npos ||
                            (reason.find(config.TLSKeyPath) != std::string::npos &&
                             reason.find(config.TLSCertPath) == std::string::npos);
    problem(keyProblem ? "key_path" : "cert_path",
            fmt::format("failed to start - unable to load TLS cert {} and key {} to create tls "
                        "config for client.  reason: {}",
                        config.TLSCertPath, config.TLSKeyPath, reason));
  } else if (problems != nullptr) {
    if (auto current = platform::certificatesCurrent(config.TLSCertPath); !current)
      problem("cert_path", current.error().text());
  }
  if (first)
    return fail(*first);
  return std::move(*tls);
}

Result<std::shared_ptr<SyslogHandler>> NewSyslogOriginator(
    std::shared_ptr<const SyslogConfig> config, std::shared_ptr<platform::SyslogWriter> writer,
    platform::TimeSource& time) {
  if (writer == nullptr && config->SendToServer) {
    const std::string address = fmt::format("{}:{}", config->Host, config->Port);
    platform::SyslogDialOptions options{
        .address = address, .priority = platform::kSyslogAlert, .tag = config->Tag};
    if (config->UseTLS) {
      auto tls = syslogTlsConfig(*config);
      if (!tls)
        return fail(tls.error());
      options.network = "tcp";
      options.tls = std::move(*tls);
    } else {
      options.network = config->Protocol;
      for (char& c : options.network)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    auto dialled = platform::NetSyslogWriter::dial(std::move(options));
    if (!dialled)
      return fail(fmt::format(
          "failed to start - unable to reach syslog ({}) configured in your syslog settings.  "
          "reason: {}",
          address, dialled.error().text()));
    writer = std::move(*dialled);
  }
  if (writer != nullptr && !config->EnableSyslogHeader)
    writer->SetFormatter(platform::bareSyslogFormat);
  return std::make_shared<SyslogHandler>(std::move(config), std::move(writer), time);
}

}  // namespace quorlaneclient
