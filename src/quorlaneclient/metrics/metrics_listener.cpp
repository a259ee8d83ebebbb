#include "quorlaneclient/metrics/metrics_listener.h"

#include <atomic>
#include <charconv>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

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
  explicit Impl(Sampler sampler) : sampler_(std::move(sampler)) {
    // One worker: answers are small, and a scrape is rare.
    server_.new_task_queue = [] { return new httplib::ThreadPool(1); };
    server_.set_keep_alive_max_count(1);
    // The library's default also sets SO_REUSEPORT, which would let a second
    // process share the port unnoticed: an address in use must be an error.
    server_.set_socket_options([this](socket_t sock) {
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      listening_ = sock;
    });
    // A peer that sends nothing holds the worker, and so the shutdown, this long at most.
    server_.set_read_timeout(2, 0);
    server_.set_write_timeout(2, 0);
    server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "GET" || req.method == "HEAD")
        return httplib::Server::HandlerResponse::Unhandled;
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
      return httplib::Server::HandlerResponse::Handled;
    });
    server_.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(renderPrometheus(sampler_()), "text/plain; version=0.0.4; charset=utf-8");
    });
    server_.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
      const HealthVerdict verdict = decideHealth(sampler_());
      res.status = verdict.healthy ? 200 : 503;
      res.set_content(verdict.body, "application/json");
    });
  }

  bool bind(const ListenAddress& address) {
    return server_.bind_to_port(address.host, address.port);
  }
  void run() {
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
  }
  ~Impl() {
    // The library's own stop is missed when it comes before its accept loop
    // runs. Shutting the listening socket down ends the loop either way: an
    // accept on it fails, at once or when it is first called.
    if (listening_ != INVALID_SOCKET)
      ::shutdown(listening_, SHUT_RDWR);
    if (thread_.joinable())
      thread_.join();
  }

 private:
  Sampler sampler_;
  httplib::Server server_;
  socket_t listening_ = INVALID_SOCKET;
  std::jthread thread_;
};

platform::Result<std::unique_ptr<MetricsListener>> MetricsListener::start(
    const ListenAddress& address, Sampler sampler) {
  auto impl = std::make_unique<Impl>(std::move(sampler));
  if (!impl->bind(address))
    return fail(fmt::format("cannot listen for metrics on {}: the address is in use or not local",
                            address.String()));
  impl->run();
  return std::unique_ptr<MetricsListener>(new MetricsListener(std::move(impl)));
}

MetricsListener::MetricsListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsListener::~MetricsListener() = default;

}  // namespace quorlaneclient
