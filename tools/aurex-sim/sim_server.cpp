#include "sim_server.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "platform/logger.h"
#include "platform/text.h"
#include "sockets.h"
#include "task_queue.h"

namespace aurexsim {

namespace json = boost::json;
using namespace std::chrono;

namespace {

constexpr size_t kRecentRequests = 100;
constexpr size_t kMaxConnectionThreads = 4096;
// Long enough for a consumer that pauses reading while its own output is down;
// shutdown does not wait for it, since it shuts the sockets down.
constexpr time_t kWriteTimeoutSecs = 120;
constexpr int kListenBacklog = 1024;
constexpr const char* kJson = "application/json";
// Not a type the HTTP library compresses: a compressed stream would hold back
// heartbeats until enough data has gathered.
constexpr const char* kStreamType = "application/x-ndjson";

// The HTTP library's server with a way to close its listener at any moment,
// even before the accept loop has started (its own stop() then does nothing).
template <typename Base>
class Listener : public Base {
 public:
  using Base::Base;

  int listenerFd() const { return this->svr_sock_; }
  void closeListener() {
    const auto fd = this->svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
};

using PlainListener = Listener<httplib::Server>;
using TlsListener = Listener<httplib::SSLServer>;

void closeListener(httplib::Server& server, bool tls) {
  if (tls)
    static_cast<TlsListener&>(server).closeListener();
  else
    static_cast<PlainListener&>(server).closeListener();
}

int listenerFd(httplib::Server& server, bool tls) {
  return tls ? static_cast<TlsListener&>(server).listenerFd()
             : static_cast<PlainListener&>(server).listenerFd();
}

std::string randomToken() {
  unsigned char bytes[20];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error("no random bytes for a token");
  std::string token;
  token.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes)
    fmt::format_to(std::back_inserter(token), "{:02x}", b);
  return token;
}

std::string rfc3339(system_clock::time_point when) {
  const std::time_t seconds = system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Query escaping as HTML forms do it: space as "+", all but letters, digits and
// -_.~ as %XX.
std::string formEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0)
    return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0)
    return std::nullopt;
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
    ++padding;
  out.resize(static_cast<size_t>(n) - std::min<size_t>(padding, 2));
  return out;
}

// Compares secrets without an early exit on the first differing byte.
bool sameSecret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

void replyJson(httplib::Response& res, int status, const json::value& body) {
  res.status = status;
  res.set_content(json::serialize(body), kJson);
}

void replyError(httplib::Response& res, int status, std::string_view message) {
  replyJson(
      res, status,
      json::object{{"errors", json::array{json::object{{"code", status}, {"message", message}}}}});
}

std::string queryOf(const httplib::Request& req) {
  const size_t q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

std::optional<int> partitionOf(const httplib::Request& req, int partitions) {
  auto index = platform::parseInt64(req.matches[1].str());
  if (!index || *index < 0 || *index >= partitions)
    return std::nullopt;
  return static_cast<int>(*index);
}

std::optional<EventFormat> formatNamed(std::string_view name) {
  if (name == "json")
    return EventFormat::Json;
  if (name == "flatjson")
    return EventFormat::FlatJson;
  return std::nullopt;
}

int64_t toNanos(steady_clock::time_point t) {
  return duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

struct SimServer::Session {
  int partition = 0;
  std::string appId;
  std::string format;
  // Steady-clock nanoseconds; refreshes move it while streams read it.
  std::atomic<int64_t> expiresAt{INT64_MAX};
};

struct SimServer::Stream {
  SimServer& server;
  int partition = 0;
  EventFormat format = EventFormat::Json;
  uint64_t nextOffset = 1;
  std::vector<bool> allowedTypes;  // empty: every type
  bool anyTypeAllowed = true;
  uint64_t closeAfter = 0;
  uint64_t silentAfter = 0;
  std::shared_ptr<Session> session;
  int socket = -1;
  std::string buffer;
  std::string framed;  // the buffer's lines as chunks, with --chunk event

  explicit Stream(SimServer& s) : server(s) { ++server.openStreams_; }
  ~Stream() { --server.openStreams_; }
};

SimServer::SimServer(SimOptions options)
    : options_(std::move(options)),
      generator_(options_.eventTypes, options_.eventSize),
      faults_(options_.faults),
      eventsSent_(static_cast<size_t>(options_.partitions)),
      lastOffsetSent_(static_cast<size_t>(options_.partitions)) {
  if (pipe2(stopPipe_, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  if (options_.tls())
    server_ = std::make_unique<TlsListener>(options_.tlsCert.c_str(), options_.tlsKey.c_str());
  else
    server_ = std::make_unique<PlainListener>();
  server_->new_task_queue = [] { return new ElasticTaskQueue(kMaxConnectionThreads); };
  server_->set_tcp_nodelay(true);
  server_->set_write_timeout(kWriteTimeoutSecs, 0);
  if (options_.verbose) {
    server_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      platform::logf("aurex-sim: {} {} -> {}", req.method, req.target, res.status);
    });
  }
  routes();
}

SimServer::~SimServer() {
  shutdown();
  server_.reset();
  ::close(stopPipe_[0]);
}

platform::Status SimServer::bind() {
  if (!server_->is_valid())
    return platform::fail(fmt::format("cannot load the TLS certificate {} and key {}",
                                      platform::quote(options_.tlsCert),
                                      platform::quote(options_.tlsKey)));
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
      return platform::fail("cannot bind 127.0.0.1 to a free port");
  } else {
    if (!server_->bind_to_port("127.0.0.1", options_.port))
      return platform::fail(fmt::format("cannot bind 127.0.0.1:{}", options_.port));
    port_ = options_.port;
  }
  // The library listens with a backlog of 5, far too few for hundreds of
  // clients connecting at once; listen(2) again raises it.
  ::listen(listenerFd(*server_, options_.tls()), kListenBacklog);
  return {};
}

bool SimServer::serve() {
  const bool ok = server_->listen_after_bind();
  return ok || stopping_;
}

void SimServer::shutdown() {
  std::call_once(shutdownOnce_, [this] {
    stopping_ = true;
    // Closing the write end wakes every poll on the read end at once.
    ::close(stopPipe_[1]);
    closeListener(*server_, options_.tls());
    if (port_ > 0)
      shutdownSocketsOnPort(port_);
  });
}

std::string SimServer::baseUrl() const {
  return fmt::format("{}://127.0.0.1:{}", options_.tls() ? "https" : "http", port_);
}

int SimServer::takeFault(StatusFault Faults::*fault) {
  std::lock_guard lock(faultsMutex_);
  return (faults_.*fault).take();
}

void SimServer::record(std::deque<json::object>& list, json::object entry) {
  std::lock_guard lock(recentMutex_);
  list.push_back(std::move(entry));
  if (list.size() > kRecentRequests)
    list.pop_front();
}

void SimServer::routes() {
  auto bindHandler =
      [this](void (SimServer::*handler)(const httplib::Request&, httplib::Response&)) {
        return [this, handler](const httplib::Request& req, httplib::Response& res) {
          (this->*handler)(req, res);
        };
      };
  server_->Post("/oauth2/token", bindHandler(&SimServer::handleToken));
  server_->Get("/streams/v1/discover", bindHandler(&SimServer::handleDiscover));
  server_->Get(R"(/streams/v1/feed/([^/?]+))", bindHandler(&SimServer::handleFeed));
  server_->Post(R"(/streams/v1/refresh/([^/?]+))", bindHandler(&SimServer::handleRefresh));
  server_->Get("/_sim/stats", bindHandler(&SimServer::handleStats));
  server_->Get("/_sim/faults", bindHandler(&SimServer::handleFaults));
  server_->Post("/_sim/faults", bindHandler(&SimServer::handleFaults));
  server_->Post("/_sim/revoke", bindHandler(&SimServer::handleRevoke));
}

void SimServer::handleToken(const httplib::Request& req, httplib::Response& res) {
  ++tokenRequests_;
  httplib::Params form;
  httplib::detail::parse_query_text(req.body, form);
  auto field = [&form](const char* name) {
    const auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  const std::string clientId = field("client_id");
  const bool granted = sameSecret(clientId, options_.clientId) &&
                       sameSecret(field("client_secret"), options_.clientSecret);
  record(recentTokens_, {{"clientId", clientId}, {"status", granted ? 200 : 401}});
  if (!granted) {
    replyJson(res, 401, json::object{{"error", "invalid_client"}});
    return;
  }
  const std::string token = randomToken();
  {
    std::lock_guard lock(authMutex_);
    const auto now = Clock::now();
    std::erase_if(tokens_, [now](const auto& entry) { return entry.second <= now; });
    tokens_[token] = options_.tokenExpiresIn > 0 ? now + seconds(options_.tokenExpiresIn)
                                                 : Clock::time_point::max();
  }
  ++tokensIssued_;
  replyJson(res, 200,
            json::object{{"access_token", token},
                         {"expires_in", options_.tokenExpiresIn},
                         {"token_type", "bearer"}});
}

SimServer::Authorization SimServer::authorize(const httplib::Request& req) {
  Authorization auth;
  const std::string header = req.get_header_value("Authorization");
  if (header.empty())
    return auth;
  const size_t space = header.find(' ');
  auth.scheme = header.substr(0, space);
  std::transform(auth.scheme.begin(), auth.scheme.end(), auth.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string credentials(
      platform::trimSpace(space == std::string::npos ? std::string_view()
                                                     : std::string_view(header).substr(space + 1)));
  if (auth.scheme == "bearer") {
    std::lock_guard lock(authMutex_);
    const auto it = tokens_.find(credentials);
    auth.granted = it != tokens_.end() && Clock::now() < it->second;
  } else if (auth.scheme == "basic") {
    if (const auto decoded = base64Decode(credentials)) {
      const size_t colon = decoded->find(':');
      auth.granted = colon != std::string::npos &&
                     sameSecret(decoded->substr(0, colon), options_.username) &&
                     sameSecret(decoded->substr(colon + 1), options_.password);
    }
  }
  return auth;
}

void SimServer::handleDiscover(const httplib::Request& req, httplib::Response& res) {
  ++discoveries_;
  const Authorization auth = authorize(req);
  auto done = [&](int status) {
    record(recentDiscoveries_,
           {{"query", queryOf(req)}, {"authorization", auth.scheme}, {"status", status}});
  };
  if (const int faultCode = takeFault(&Faults::discoveryStatus); faultCode != 0) {
    replyError(res, faultCode, "simulated discovery fault");
    return done(faultCode);
  }
  if (!auth.granted) {
    replyError(res, 401, "access denied: invalid or expired authorization");
    return done(401);
  }
  const std::string appId = req.get_param_value("appId");
  if (appId.empty()) {
    replyError(res, 400, "missing appId");
    return done(400);
  }
  const std::string format =
      req.has_param("format") ? req.get_param_value("format") : options_.formatDefault;
  if (!formatNamed(format)) {
    replyError(res, 400, fmt::format("unsupported format {}", platform::quote(format)));
    return done(400);
  }

  const auto now = Clock::now();
  const bool lapses = options_.sessionInterval > 0;
  const int64_t expiresAt = lapses ? toNanos(now + seconds(options_.sessionInterval)) : INT64_MAX;
  const std::string expiration = rfc3339(system_clock::now() + seconds(options_.sessionInterval));
  const std::string base = baseUrl();
  const std::string appQuery = formEscape(appId);
  json::array resources;
  {
    std::lock_guard lock(authMutex_);
    std::erase_if(sessions_, [now](const auto& entry) {
      return entry.second->expiresAt.load() <= toNanos(now);
    });
    for (int p = 0; p < options_.partitions; ++p) {
      auto session = std::make_shared<Session>();
      session->partition = p;
      session->appId = appId;
      session->format = format;
      session->expiresAt = expiresAt;
      const std::string token = randomToken();
      sessions_[token] = session;
      resources.push_back(json::object{
          {"dataFeedURL", fmt::format("{}/streams/v1/feed/{}?appId={}&format={}", base, p, appQuery,
                                      formEscape(format))},
          {"sessionToken", json::object{{"token", token}, {"expiration", expiration}}},
          {"refreshActiveSessionURL",
           fmt::format("{}/streams/v1/refresh/{}?appId={}", base, p, appQuery)},
          {"refreshActiveSessionInterval", options_.sessionInterval},
      });
    }
  }
  const auto count = static_cast<int64_t>(resources.size());
  replyJson(
      res, 200,
      json::object{
          {"meta", json::object{{"pagination",
                                 json::object{{"offset", 0}, {"count", count}, {"total", count}}}}},
          {"resources", std::move(resources)}});
  done(200);
}

void SimServer::handleFeed(const httplib::Request& req, httplib::Response& res) {
  ++streamRequests_;
  const std::optional<int> partition = partitionOf(req, options_.partitions);
  auto done = [&](int status) {
    record(recentStreams_,
           {{"target", req.target}, {"partition", partition.value_or(-1)}, {"status", status}});
  };
  Faults faults;
  int faultCode = 0;
  {
    std::lock_guard lock(faultsMutex_);
    faultCode = faults_.streamStatus.take();
    faults = faults_;
  }
  if (faultCode != 0) {
    replyError(res, faultCode, "simulated stream fault");
    return done(faultCode);
  }
  if (!partition) {
    replyError(res, 404, "no such partition");
    return done(404);
  }

  std::shared_ptr<Session> session;
  {
    const std::string header = req.get_header_value("Authorization");
    std::lock_guard lock(authMutex_);
    if (header.starts_with("Token ")) {
      const auto it = sessions_.find(header.substr(6));
      if (it != sessions_.end() && it->second->partition == *partition &&
          toNanos(Clock::now()) < it->second->expiresAt.load())
        session = it->second;
    }
  }
  if (!session) {
    replyError(res, 401, "invalid or expired session token for this partition");
    return done(401);
  }

  auto stream = std::make_shared<Stream>(*this);
  stream->partition = *partition;
  stream->session = session;
  stream->closeAfter = faults.closeAfter;
  stream->silentAfter = faults.silentAfter;
  const std::string formatName =
      req.has_param("format") ? req.get_param_value("format") : session->format;
  const auto format = formatNamed(formatName);
  if (!format) {
    replyError(res, 400, fmt::format("unsupported format {}", platform::quote(formatName)));
    return done(400);
  }
  stream->format = *format;
  if (req.has_param("offset")) {
    auto offset = platform::parseUint64(req.get_param_value("offset"));
    if (!offset) {
      replyError(res, 400, "offset must be a whole number");
      return done(400);
    }
    stream->nextOffset = std::max<uint64_t>(*offset, 1);
  }
  if (const std::string filter = req.get_param_value("eventType"); !filter.empty()) {
    const auto& types = generator_.eventTypes();
    stream->allowedTypes.assign(types.size(), false);
    size_t start = 0;
    while (start <= filter.size()) {
      const size_t comma = std::min(filter.find(',', start), filter.size());
      const std::string_view name =
          platform::trimSpace(std::string_view(filter).substr(start, comma - start));
      for (size_t i = 0; i < types.size(); ++i)
        if (types[i] == name)
          stream->allowedTypes[i] = true;
      start = comma + 1;
    }
    stream->anyTypeAllowed =
        std::ranges::find(stream->allowedTypes, true) != stream->allowedTypes.end();
  }
  stream->socket = findConnectionSocket(req.local_port, req.remote_addr, req.remote_port);

  if (faults.slowHeaders > Seconds::zero()) {
    const auto until = Clock::now() + duration_cast<Clock::duration>(faults.slowHeaders);
    if (waitFor(stopPipe_[0], stream->socket, until) != Wake::Deadline) {
      replyError(res, 503, "shutting down");
      return done(503);
    }
  }
  done(200);
  if (options_.verbose)
    platform::logf("aurex-sim: stream of partition {} opens at offset {}", stream->partition,
                   stream->nextOffset);
  res.status = 200;
  auto provider = [this, stream](size_t, httplib::DataSink& sink) {
    return runStream(*stream, sink);
  };
  if (options_.chunkPerEvent) {
    // runStream frames the body itself: the library makes one chunk of
    // each write, and a write per line would make this server the bottleneck.
    res.set_header("Transfer-Encoding", "chunked");
    res.set_content_provider(kStreamType, std::move(provider));
  } else {
    res.set_chunked_content_provider(kStreamType, std::move(provider));
  }
}

bool SimServer::runStream(Stream& stream, httplib::DataSink& sink) {
  const uint64_t lastOffset = options_.events;
  const bool rateLimited = options_.rate > 0;
  const auto heartbeat = duration_cast<Clock::duration>(options_.heartbeat);
  const auto start = Clock::now();
  auto lastWrite = start;
  uint64_t sent = 0;
  auto& eventsSent = eventsSent_[static_cast<size_t>(stream.partition)];
  auto& lastOffsetSent = lastOffsetSent_[static_cast<size_t>(stream.partition)];
  std::string& buffer = stream.buffer;
  buffer.reserve(options_.chunkBytes + std::max<size_t>(options_.eventSize, 4096));

  auto send = [&](std::string_view data) {
    if (!sink.write(data.data(), data.size()))
      return false;
    lastWrite = Clock::now();
    return true;
  };
  // Whole lines, one chunk of their own each with --chunk event.
  auto write = [&](std::string_view lines) {
    if (!options_.chunkPerEvent)
      return send(lines);
    std::string& framed = stream.framed;
    framed.clear();
    for (size_t start = 0; start < lines.size();) {
      const size_t end = std::min(lines.find('\n', start), lines.size() - 1) + 1;
      fmt::format_to(std::back_inserter(framed), "{:x}\r\n", end - start);
      framed.append(lines.substr(start, end - start)).append("\r\n");
      start = end;
    }
    return send(framed);
  };

  for (;;) {
    if (stopping_)
      return false;
    const auto now = Clock::now();
    const int64_t expiresAt = stream.session->expiresAt.load();
    if (toNanos(now) >= expiresAt || (stream.closeAfter > 0 && sent >= stream.closeAfter)) {
      // A lapsed session or the close-after fault: end the body properly.
      if (options_.chunkPerEvent && !send("0\r\n\r\n"))
        return false;
      sink.done();
      return true;
    }
    if (stream.silentAfter > 0 && sent >= stream.silentAfter) {
      // Hold the connection without a byte more until the client gives up.
      waitFor(stopPipe_[0], stream.socket, std::nullopt);
      return false;
    }

    const bool eventsLeft = stream.nextOffset <= lastOffset && stream.anyTypeAllowed;
    uint64_t budget = 0;
    if (eventsLeft) {
      budget = UINT64_MAX;
      if (stream.closeAfter > 0)
        budget = std::min(budget, stream.closeAfter - sent);
      if (stream.silentAfter > 0)
        budget = std::min(budget, stream.silentAfter - sent);
      if (rateLimited) {
        const double elapsed = duration<double>(now - start).count();
        const auto due = static_cast<uint64_t>(std::floor(elapsed * options_.rate)) + 1;
        budget = std::min(budget, due > sent ? due - sent : 0);
      }
    }

    if (budget > 0) {
      buffer.clear();
      uint64_t batch = 0;
      uint64_t last = 0;
      while (batch < budget && buffer.size() < options_.chunkBytes &&
             stream.nextOffset <= lastOffset) {
        const uint64_t offset = stream.nextOffset++;
        if (!stream.allowedTypes.empty() &&
            !stream.allowedTypes[generator_.typeIndex(stream.partition, offset)])
          continue;
        if (offset == options_.badLineAt)
          fmt::format_to(std::back_inserter(buffer), "not JSON: offset {} of partition {}\n",
                         offset, stream.partition);
        else
          generator_.append(buffer, stream.partition, offset, stream.format);
        ++batch;
        last = offset;
      }
      if (batch == 0)
        continue;
      if (!write(buffer))
        return false;
      sent += batch;
      eventsSent += batch;
      lastOffsetSent = std::max(lastOffsetSent.load(), last);
      continue;
    }

    // Nothing to send now: sleep until the next event, heartbeat or the
    // session's end, whichever comes first.
    std::optional<Clock::time_point> wakeAt;
    auto earliest = [&wakeAt](Clock::time_point t) { wakeAt = wakeAt ? std::min(*wakeAt, t) : t; };
    if (heartbeat > Clock::duration::zero())
      earliest(lastWrite + heartbeat);
    if (eventsLeft && rateLimited)
      earliest(start + duration_cast<Clock::duration>(
                           duration<double>(static_cast<double>(sent) / options_.rate)));
    if (expiresAt != INT64_MAX)
      earliest(Clock::time_point(nanoseconds(expiresAt)));
    if (waitFor(stopPipe_[0], stream.socket, wakeAt) != Wake::Deadline)
      return false;
    if (heartbeat > Clock::duration::zero() && Clock::now() >= lastWrite + heartbeat) {
      if (!write("\n"))
        return false;
      ++heartbeatsSent_;
    }
  }
}

void SimServer::handleRefresh(const httplib::Request& req, httplib::Response& res) {
  ++refreshes_;
  const Authorization auth = authorize(req);
  const std::optional<int> partition = partitionOf(req, options_.partitions);
  auto done = [&](int status) {
    record(recentRefreshes_, {{"partition", partition.value_or(-1)},
                              {"query", queryOf(req)},
                              {"authorization", auth.scheme},
                              {"status", status}});
  };
  if (const int faultCode = takeFault(&Faults::refreshStatus); faultCode != 0) {
    replyError(res, faultCode, "simulated refresh fault");
    return done(faultCode);
  }
  if (!auth.granted) {
    replyError(res, 401, "access denied: invalid or expired authorization");
    return done(401);
  }
  if (!partition) {
    replyError(res, 404, "no such partition");
    return done(404);
  }
  const std::string appId = req.get_param_value("appId");
  bool known = false;
  {
    std::lock_guard lock(authMutex_);
    const int64_t now = toNanos(Clock::now());
    const int64_t extended = options_.sessionInterval > 0
                                 ? toNanos(Clock::now() + seconds(options_.sessionInterval))
                                 : INT64_MAX;
    for (auto& [token, session] : sessions_) {
      if (session->partition != *partition || session->appId != appId ||
          session->expiresAt.load() <= now)
        continue;
      session->expiresAt = extended;
      known = true;
    }
  }
  if (!known) {
    replyError(res, 404, "no active session for this partition");
    return done(404);
  }
  replyJson(res, 200, json::object{});
  done(200);
}

void SimServer::handleStats(const httplib::Request&, httplib::Response& res) {
  json::object eventsSent;
  json::object lastOffsets;
  for (size_t p = 0; p < eventsSent_.size(); ++p) {
    eventsSent[std::to_string(p)] = eventsSent_[p].load();
    lastOffsets[std::to_string(p)] = lastOffsetSent_[p].load();
  }
  json::object stats{
      {"tokenRequests", tokenRequests_.load()},   {"tokensIssued", tokensIssued_.load()},
      {"discoveries", discoveries_.load()},       {"streamRequests", streamRequests_.load()},
      {"refreshes", refreshes_.load()},           {"heartbeatsSent", heartbeatsSent_.load()},
      {"openStreams", openStreams_.load()},       {"eventsSent", std::move(eventsSent)},
      {"lastOffsetSent", std::move(lastOffsets)},
  };
  {
    std::lock_guard lock(recentMutex_);
    auto list = [](const std::deque<json::object>& entries) {
      return json::array(entries.begin(), entries.end());
    };
    stats["recentTokenRequests"] = list(recentTokens_);
    stats["recentDiscoveries"] = list(recentDiscoveries_);
    stats["recentStreams"] = list(recentStreams_);
    stats["recentRefreshes"] = list(recentRefreshes_);
  }
  {
    std::lock_guard lock(faultsMutex_);
    stats["faults"] = faultsToJson(faults_);
  }
  replyJson(res, 200, stats);
}

// Refuses every access token and session issued so far, as an API does whose
// signing keys were rotated: open streams end at their next event or
// heartbeat, and every request with an old token or session is answered 401.
// Tokens issued later are good.
void SimServer::handleRevoke(const httplib::Request&, httplib::Response& res) {
  size_t tokens = 0;
  size_t sessions = 0;
  {
    std::lock_guard lock(authMutex_);
    tokens = tokens_.size();
    sessions = sessions_.size();
    tokens_.clear();
    // A stream holds its session and ends once it sees it lapsed.
    for (auto& [token, session] : sessions_)
      session->expiresAt = 0;
    sessions_.clear();
  }
  replyJson(res, 200, json::object{{"revokedTokens", tokens}, {"revokedSessions", sessions}});
}

void SimServer::handleFaults(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(faultsMutex_);
  if (req.method == "POST") {
    boost::system::error_code error;
    const json::value body = json::parse(req.body, error);
    if (error || !body.is_object()) {
      replyJson(res, 400, json::object{{"error", "expected a JSON object of faults"}});
      return;
    }
    if (auto status = applyFaults(faults_, body.get_object()); !status) {
      replyJson(res, 400, json::object{{"error", status.error().text()}});
      return;
    }
  }
  replyJson(res, 200, faultsToJson(faults_));
}

}  // namespace aurexsim
