#include "quorlaneclient/metrics/metrics_listener.h"

#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "quorlaneclient/metrics/health.h"
#include "quorlaneclient/metrics/prometheus.h"

namespace quorlaneclient {

using platform::fail;

std::string ListenAddress::String() const {
  if (host.find(':') != std::string::npos)
    return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

platform::Result<ListenAddress> parseListenAddress(std::string_view text) {
  ListenAddress address{"127.0.0.1", 0};
  std::string_view port = text;
  if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos)
      return fail(fmt::format("{:?} is not PORT, HOST:PORT or [IPV6]:PORT", text));
    if (host.empty())
      return fail(fmt::format("{:?} names no host before its port", text));
    address.host = std::string(host);
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 ||
      value > 65535)
    return fail(fmt::format("{:?} has no port from 1 to 65535", text));
  address.port = value;
  return address;
}

class MetricsListener::Impl {
 public:
  Impl(Sampler sampler, platform::TimeSource& time) : sampler_(std::move(sampler)), time_(time) {}

  // Runs the library's daemon on the address: its own thread polls every
  // connection, so a client that stalls holds up nobody.
  bool start(const sockaddr* address, bool ipv6, uint16_t port) {
    const unsigned flags = MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC | (ipv6 ? MHD_USE_IPv6 : 0);
    daemon_ = MHD_start_daemon(
        flags, port, nullptr, nullptr, &Impl::answer, this, MHD_OPTION_SOCK_ADDR, address,
        MHD_OPTION_CONNECTION_LIMIT, ListenerLimits::kConnections,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, ListenerLimits::kMemoryPerConnection,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(ListenerLimits::kIdle.count()),
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, this, MHD_OPTION_END);
    return daemon_ != nullptr;
  }

  ~Impl() {
    // Stops the polling thread and closes the listening socket and every
    // connection without waiting for any peer; each connection's close comes
    // through onConnection, which ends its timer.
    if (daemon_ != nullptr)
      MHD_stop_daemon(daemon_);
  }

 private:
  static MHD_Result answer(void* self, MHD_Connection* connection, const char* url,
                           const char* method, const char* /*version*/, const char* /*uploadData*/,
                           size_t* /*uploadSize*/, void** /*requestContext*/) {
    // Nothing may unwind into the library's C frames.
    try {
      return static_cast<Impl*>(self)->route(connection, url, method);
    } catch (...) {
      return MHD_NO;  // the library closes the connection
    }
  }

  MHD_Result route(MHD_Connection* connection, std::string_view path, std::string_view method) {
    // The answer comes as soon as the headers are read; a body, if any, is
    // never read, and the connection closes after the answer.
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD)
      return respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "", nullptr, "GET, HEAD");
    if (path == "/metrics")
      return respond(connection, MHD_HTTP_OK, renderPrometheus(sampler_()),
                     "text/plain; version=0.0.4; charset=utf-8");
    if (path == "/health") {
      const HealthVerdict verdict = decideHealth(sampler_());
      return respond(connection, verdict.healthy ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE,
                     verdict.body, "application/json");
    }
    return respond(connection, MHD_HTTP_NOT_FOUND, "", nullptr);
  }

  // The whole body, whatever Range asks: the library has no range support.
  static MHD_Result respond(MHD_Connection* connection, unsigned status, std::string_view body,
                            const char* contentType, const char* allow = nullptr) {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
      return MHD_NO;
    if (contentType != nullptr)
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    if (allow != nullptr)
      MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
  }

  // The library's time-out counts only silence; a client that trickles a
  // byte now and then is ended by a timer of its own when its life is over.
  static void onConnection(void* self, MHD_Connection* connection, void** socketContext,
                           MHD_ConnectionNotificationCode code) {
    auto* impl = static_cast<Impl*>(self);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
      impl->track(connection, socketContext);
    else
      impl->untrack(connection, socketContext);
  }

  void track(MHD_Connection* connection, void** socketContext) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr)
      return;
    try {
      auto timer = time_.createTimer([this, connection] { endIfOpen(connection); });
      {
        std::lock_guard lock(mutex_);
        // A crowd of connections that send nothing must not keep a scrape
        // waiting until they time out: at the limit the oldest gives way.
        if (open_.size() + 1 >= ListenerLimits::kConnections) {
          const auto oldest = std::min_element(open_.begin(), open_.end(), [](auto& a, auto& b) {
            return a.second.sequence < b.second.sequence;
          });
          if (oldest != open_.end())
            ::shutdown(oldest->second.fd, SHUT_RDWR);
        }
        open_[connection] = {info->connect_fd, ++opened_};
      }
      timer->enable(ListenerLimits::kLife);
      *socketContext = timer.release();
    } catch (...) {
      // Without its timer the connection still ends after kIdle of silence.
      std::lock_guard lock(mutex_);
      open_.erase(connection);
    }
  }

  void untrack(MHD_Connection* connection, void** socketContext) {
    {
      std::lock_guard lock(mutex_);
      open_.erase(connection);
    }
    // Outside the lock: deleting the timer waits for its callback, which takes the lock.
    delete static_cast<platform::Timer*>(*socketContext);
    *socketContext = nullptr;
  }

  // The library closes a socket only after it has said the connection closed,
  // and that removes it from open_ first: a socket found here is still this
  // connection's. Shutting it down wakes the polling thread, which reads the
  // end and closes the connection on its own thread.
  void endIfOpen(MHD_Connection* connection) {
    std::lock_guard lock(mutex_);
    if (const auto it = open_.find(connection); it != open_.end())
      ::shutdown(it->second.fd, SHUT_RDWR);
  }

  const Sampler sampler_;
  platform::TimeSource& time_;
  MHD_Daemon* daemon_ = nullptr;
  struct Open {
    MHD_socket fd;
    uint64_t sequence;  // in the order the connections came
  };
  // Guards open_ and opened_: the polling thread adds and removes, a timer's
  // callback reads.
  std::mutex mutex_;
  std::unordered_map<MHD_Connection*, Open> open_;
  uint64_t opened_ = 0;
};

platform::Result<std::unique_ptr<MetricsListener>> MetricsListener::start(
    const ListenAddress& address, Sampler sampler, platform::TimeSource& time) {
  auto impl = std::make_unique<Impl>(std::move(sampler), time);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  bool started = false;
  if (::getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found) ==
      0) {
    for (const addrinfo* a = found; a != nullptr && !started; a = a->ai_next) {
      if (a->ai_family == AF_INET || a->ai_family == AF_INET6)
        started =
            impl->start(a->ai_addr, a->ai_family == AF_INET6, static_cast<uint16_t>(address.port));
    }
    ::freeaddrinfo(found);
  }
  if (!started)
    return fail(fmt::format("cannot listen for metrics on {}: the address is in use or not local",
                            address.String()));
  return std::unique_ptr<MetricsListener>(new MetricsListener(std::move(impl)));
}

MetricsListener::MetricsListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsListener::~MetricsListener() = default;

RetryingMetricsListener::RetryingMetricsListener(ListenAddress address,
                                                 MetricsListener::Sampler sampler,
                                                 platform::TimeSource& time, Report report)
    : address_(std::move(address)),
      sampler_(std::move(sampler)),
      time_(time),
      report_(std::move(report)) {
  auto started = tryStart();
  report_(started);
  if (started)
    return;
  // A thread of its own, not the shared timer thread: resolving a host name
  // may take a while. Its waits end at once with the stop.
  retrying_ = std::jthread([this](std::stop_token stop) {
    while (platform::sleepFor(time_, ListenerLimits::kRetry, stop)) {
      if (auto retried = tryStart()) {
        report_(retried);
        return;
      }
    }
  });
}

RetryingMetricsListener::~RetryingMetricsListener() {
  if (retrying_.joinable()) {
    retrying_.request_stop();
    retrying_.join();
  }
}

platform::Status RetryingMetricsListener::tryStart() {
  auto listener = MetricsListener::start(address_, sampler_, time_);
  if (!listener)
    return std::unexpected(listener.error());
  listener_ = std::move(*listener);
  return {};
}

}  // namespace quorlaneclient
