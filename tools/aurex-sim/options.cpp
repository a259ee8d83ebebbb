#include "options.h"

#include <cmath>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "platform/text.h"

namespace aurexsim {

using platform::fail;
using platform::Result;
using platform::Status;

int StatusFault::take() {
  if (!active())
    return 0;
  if (remaining != kUnlimited)
    --remaining;
  return code;
}

namespace {

Result<int64_t> wholeNumber(std::string_view name, std::string_view text, int64_t min,
                            int64_t max) {
  auto value = platform::parseInt64(text);
  if (!value || *value < min || *value > max)
    return fail(fmt::format("{}: expected a whole number from {} to {}, got {}", name, min, max,
                            platform::quote(text)));
  return *value;
}

Result<double> decimalNumber(std::string_view name, std::string_view text, double max) {
  std::string copy(text);
  char* end = nullptr;
  const double value = copy.empty() ? NAN : std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(value) || value < 0 ||
      value > max)
    return fail(fmt::format("{}: expected a number from 0 to {}, got {}", name, max,
                            platform::quote(text)));
  return value;
}

constexpr int64_t kMaxCount = std::numeric_limits<int64_t>::max();
constexpr double kMaxSeconds = 365.0 * 24 * 3600;

// Parsers of one option's value; their errors name the option.
template <typename T>
using Parser = std::function<Result<T>(std::string_view)>;

template <typename T>
Parser<T> whole(std::string name, int64_t min, int64_t max) {
  return [name, min, max](std::string_view text) -> Result<T> {
    auto value = wholeNumber(name, text, min, max);
    if (!value)
      return fail(value.error());
    return static_cast<T>(*value);
  };
}

Parser<Seconds> seconds(std::string name) {
  return [name](std::string_view text) -> Result<Seconds> {
    auto value = decimalNumber(name, text, kMaxSeconds);
    if (!value)
      return fail(value.error());
    return Seconds(*value);
  };
}

Parser<StatusFault> statusFault(std::string name) {
  return [name](std::string_view text) -> Result<StatusFault> {
    auto fault = parseStatusFault(text);
    if (!fault)
      return fail(fmt::format("{}: {}", name, fault.error().text()));
    return fault;
  };
}

Result<std::vector<std::string>> typeList(std::string_view text) {
  std::vector<std::string> types;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = platform::trimSpace(text.substr(start, comma - start));
    if (!item.empty())
      types.emplace_back(item);
    start = comma + 1;
  }
  if (types.empty())
    return fail("--event-types: expected a comma-separated list of event types");
  for (const auto& type : types)
    for (char c : type)
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
        return fail(fmt::format("--event-types: invalid event type {}", platform::quote(type)));
  return types;
}

// The faults share one setter per name between the command line and the
// run-time JSON body, so both accept the same names and values.
using FaultSetter = std::function<Status(Faults&, std::string_view)>;

template <typename T>
FaultSetter faultField(T Faults::*field, Parser<T> parse) {
  return [field, parse = std::move(parse)](Faults& faults, std::string_view text) -> Status {
    auto value = parse(text);
    if (!value)
      return fail(value.error());
    faults.*field = std::move(*value);
    return {};
  };
}

const std::map<std::string, FaultSetter, std::less<>>& faultSetters() {
  static const std::map<std::string, FaultSetter, std::less<>> setters = {
      {"discovery-status", faultField(&Faults::discoveryStatus, statusFault("discovery-status"))},
      {"stream-status", faultField(&Faults::streamStatus, statusFault("stream-status"))},
      {"refresh-status", faultField(&Faults::refreshStatus, statusFault("refresh-status"))},
      {"close-after",
       faultField(&Faults::closeAfter, whole<uint64_t>("close-after", 0, kMaxCount))},
      {"silent-after",
       faultField(&Faults::silentAfter, whole<uint64_t>("silent-after", 0, kMaxCount))},
      {"slow-headers", faultField(&Faults::slowHeaders, seconds("slow-headers"))},
  };
  return setters;
}

}  // namespace

Result<StatusFault> parseStatusFault(std::string_view text) {
  text = platform::trimSpace(text);
  if (text.empty() || text == "0")
    return StatusFault{};
  const size_t colon = text.find(':');
  auto code = wholeNumber("status", text.substr(0, colon), 100, 599);
  if (!code)
    return fail(fmt::format("expected CODE or CODE:COUNT with CODE from 100 to 599, got {}",
                            platform::quote(text)));
  StatusFault fault{static_cast<int>(*code), kUnlimited};
  if (colon != std::string_view::npos) {
    auto times = wholeNumber("count", text.substr(colon + 1), 1, kMaxCount);
    if (!times)
      return fail(fmt::format("expected CODE or CODE:COUNT with a positive COUNT, got {}",
                              platform::quote(text)));
    fault.remaining = static_cast<uint64_t>(*times);
  }
  return fault;
}

Status applyFaults(Faults& faults, const boost::json::object& changes) {
  Faults updated = faults;
  for (const auto& [key, value] : changes) {
    const auto setter = faultSetters().find(std::string_view(key));
    if (setter == faultSetters().end())
      return fail(fmt::format("unknown fault {}", platform::quote(key)));
    std::string text;
    if (value.is_string())
      text = std::string(value.get_string());
    else if (value.is_int64() || value.is_uint64())
      text = boost::json::serialize(value);
    else if (value.is_double())
      text = fmt::format("{}", value.get_double());
    else if (value.is_null() || (value.is_bool() && !value.get_bool()))
      text = "0";
    else
      return fail(fmt::format("{}: expected a number or a text", std::string_view(key)));
    if (auto status = setter->second(updated, text); !status)
      return status;
  }
  faults = updated;
  return {};
}

namespace {
boost::json::value statusFaultJson(const StatusFault& fault) {
  if (!fault.active())
    return nullptr;
  if (fault.remaining == kUnlimited)
    return fault.code;
  return boost::json::value(fmt::format("{}:{}", fault.code, fault.remaining));
}
}  // namespace

boost::json::object faultsToJson(const Faults& faults) {
  return {
      {"discovery-status", statusFaultJson(faults.discoveryStatus)},
      {"stream-status", statusFaultJson(faults.streamStatus)},
      {"refresh-status", statusFaultJson(faults.refreshStatus)},
      {"close-after", faults.closeAfter},
      {"silent-after", faults.silentAfter},
      {"slow-headers", faults.slowHeaders.count()},
  };
}

std::string usageText() {
  return R"(Usage: aurex-sim [OPTIONS]

A simulated Aurex Streaming API server on 127.0.0.1. Prints one line
"listening on 127.0.0.1:PORT" once it accepts connections; ends on SIGTERM or SIGINT.

Endpoints:
  POST /oauth2/token                  form client_id, client_secret
  GET  /streams/v1/discover?appId=X&format=json|flatjson
  GET  /streams/v1/feed/<p>?appId=X&format=F[&offset=N][&eventType=A,B]
  POST /streams/v1/refresh/<p>?appId=X
  GET  /_sim/stats                    counters and the last requests
  POST /_sim/faults                   JSON object with the fault options below
  POST /_sim/revoke                   refuse every token and session issued so far

Server:
  --port N                 port to bind (default 0: any free port)
  --tls-cert FILE          serve HTTPS with this PEM certificate (with --tls-key)
  --tls-key FILE           PEM private key of the certificate
  --verbose                log every request to standard error

Streams:
  --partitions N           number of partitions (default 2)
  --events N               events per partition (default unlimited); after the last
                           one the stream stays open with heartbeats
  --rate N                 events per second per stream (default 0: as fast as possible)
  --event-size BYTES       pad each event's Detail text to about this size (default 0)
  --bad-line-at OFFSET     send a line that is not JSON instead of the event at this
                           offset of each partition (default 0: none)
  --format-default F       json or flatjson, when discovery names none (default json)
  --chunk event|BYTES      how the body is cut into HTTP chunks: event puts every
                           line in a chunk of its own, as a server that flushes
                           after each event (lines ready at once go out in one
                           write, as they pile up before a slow reader); BYTES
                           ends a chunk, sent at once, at the line that brings it
                           to that many bytes (default 65536)
  --heartbeat-secs S       blank line after S seconds without events (default 5; 0: none)
  --event-types A,B,...    event types to generate
                           (default LoginEvent,AuditEvent,DetectionSummaryEvent)

Sessions and credentials:
  --session-interval S     session lifetime and refresh interval (default 1800; 0: never lapses)
  --token-expires-in S     access token lifetime (default 1799; 0 or less: never expires)
  --client-id ID           OAuth2 client id (default demo-client)
  --client-secret SECRET   OAuth2 client secret (default demo-secret)
  --username NAME          basic user name (default demo-user)
  --password PASS          basic password (default demo-pass)

Faults (also settable at run time through POST /_sim/faults):
  --discovery-status CODE[:COUNT]  answer discovery with CODE, COUNT times or always
  --stream-status CODE[:COUNT]     answer stream requests with CODE
  --refresh-status CODE[:COUNT]    answer session refreshes with CODE
  --close-after N                  end each stream after N events
  --silent-after N                 send nothing more after N events, holding the connection
  --slow-headers S                 delay each stream's response headers by S seconds
)";
}

Result<SimOptions> parseOptions(const std::vector<std::string_view>& args) {
  SimOptions options;
  using Setter = std::function<Status(std::string_view)>;
  auto field = [](auto& target, auto parse) -> Setter {
    return [&target, parse](std::string_view text) -> Status {
      auto value = parse(text);
      if (!value)
        return fail(value.error());
      target = std::move(*value);
      return {};
    };
  };
  auto path = [](std::string_view text) -> Result<std::string> { return std::string(text); };
  auto nonEmpty = [](std::string name) {
    return [name](std::string_view text) -> Result<std::string> {
      if (text.empty())
        return fail(fmt::format("{}: must not be empty", name));
      return std::string(text);
    };
  };
  auto format = [](std::string_view text) -> Result<std::string> {
    if (text != "json" && text != "flatjson")
      return fail(fmt::format("--format-default: expected json or flatjson, got {}",
                              platform::quote(text)));
    return std::string(text);
  };
  auto rate = [](std::string_view text) { return decimalNumber("--rate", text, 1e9); };
  auto chunk = [&options](std::string_view text) -> Status {
    options.chunkPerEvent = text == "event";
    if (options.chunkPerEvent)
      return {};
    auto bytes = wholeNumber("--chunk", text, 1, 64 << 20);
    if (!bytes)
      return fail(fmt::format("--chunk: expected event or a number of bytes from 1 to {}, got {}",
                              64 << 20, platform::quote(text)));
    options.chunkBytes = static_cast<size_t>(*bytes);
    return {};
  };
  constexpr int64_t kMaxInterval = 10LL * 365 * 24 * 3600;
  const std::map<std::string, Setter, std::less<>> valued = {
      {"--port", field(options.port, whole<int>("--port", 0, 65535))},
      {"--tls-cert", field(options.tlsCert, path)},
      {"--tls-key", field(options.tlsKey, path)},
      {"--partitions", field(options.partitions, whole<int>("--partitions", 1, 100000))},
      {"--events", field(options.events, whole<uint64_t>("--events", 0, kMaxCount))},
      {"--rate", field(options.rate, rate)},
      {"--event-size", field(options.eventSize, whole<size_t>("--event-size", 0, 64 << 20))},
      {"--bad-line-at", field(options.badLineAt, whole<uint64_t>("--bad-line-at", 0, kMaxCount))},
      {"--chunk", chunk},
      {"--format-default", field(options.formatDefault, format)},
      {"--heartbeat-secs", field(options.heartbeat, seconds("--heartbeat-secs"))},
      {"--session-interval",
       field(options.sessionInterval, whole<int64_t>("--session-interval", 0, kMaxInterval))},
      {"--token-expires-in", field(options.tokenExpiresIn,
                                   whole<int64_t>("--token-expires-in", -kMaxCount, kMaxInterval))},
      {"--client-id", field(options.clientId, nonEmpty("--client-id"))},
      {"--client-secret", field(options.clientSecret, nonEmpty("--client-secret"))},
      {"--username", field(options.username, nonEmpty("--username"))},
      {"--password", field(options.password, nonEmpty("--password"))},
      {"--event-types", field(options.eventTypes, typeList)},
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--verbose") {
      options.verbose = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const bool isFault = name.starts_with("--") && faultSetters().contains(name.substr(2));
    const auto setter = valued.find(name);
    if (!isFault && setter == valued.end())
      return fail(fmt::format("unknown option {} (see --help)", platform::quote(arg)));
    if (!value) {
      if (i + 1 >= args.size())
        return fail(fmt::format("{}: missing value", name));
      value = args[++i];
    }
    Status status = isFault ? faultSetters().find(name.substr(2))->second(options.faults, *value)
                            : setter->second(*value);
    if (!status)
      return fail(status.error().text().starts_with("--")
                      ? status.error()
                      : platform::Error(fmt::format("--{}", status.error().text())));
  }
  if (options.tlsCert.empty() != options.tlsKey.empty())
    return fail("--tls-cert and --tls-key go together");
  return options;
}

}  // namespace aurexsim
