#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/time_source.h"
#include "quorlaneclient/metrics/meters_registry.h"

namespace quorlaneclient {

struct ListenAddress {
  std::string host;
  int port = 0;
  std::string String() const;
};

// "PORT" (on the loopback address), "HOST:PORT" or "[IPV6]:PORT"; the port
// from 1 to 65535.
platform::Result<ListenAddress> parseListenAddress(std::string_view text);

// What one client of the listener may take. A scrape is one short request
// with a small answer; anything bigger, slower or more numerous is a client
// to drop, never one to wait for.
struct ListenerLimits {
  // Request line and headers of one connection, with its buffers.
  static constexpr size_t kMemoryPerConnection = 8 * 1024;
  // Connections at once; at the limit the oldest is closed for a newcomer.
  static constexpr unsigned kConnections = 16;
  // Without a byte either way a connection is closed after this long...
  static constexpr std::chrono::seconds kIdle{3};
  // ...and whatever it does, after this long.
  static constexpr std::chrono::seconds kLife{5};
  // A port that cannot be bound is tried again this often.
  static constexpr std::chrono::seconds kRetry{30};
};

// The HTTP listener of the counters: GET or HEAD of /metrics (Prometheus text)
// and /health (200 or 503 with a short JSON body); other paths are 404, other
// methods 405; Range is ignored. It runs on its own thread, closes each
// connection after its answer and holds every client to ListenerLimits.
class MetricsListener {
 public:
  using Sampler = std::function<std::vector<ClientSample>()>;

  // Binds the address; an address that cannot be bound is an error. The time
  // source ends connections that outlive ListenerLimits::kLife.
  static platform::Result<std::unique_ptr<MetricsListener>> start(
      const ListenAddress& address, Sampler sampler,
      platform::TimeSource& time = platform::realTimeSource());
  // Closes every connection at once: a stop never waits for a client.
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  class Impl;

 private:
  explicit MetricsListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A listener that keeps trying: monitoring must not keep events from flowing,
// so an address that cannot be bound (a port still held by another process)
// is tried again every ListenerLimits::kRetry until it serves or is destroyed.
class RetryingMetricsListener {
 public:
  // Told the outcome of the first try, and of the retry that finally serves.
  using Report = std::function<void(const platform::Status&)>;

  RetryingMetricsListener(ListenAddress address, MetricsListener::Sampler sampler,
                          platform::TimeSource& time, Report report);
  // Ends the retries, and the listener if it serves.
  ~RetryingMetricsListener();
  RetryingMetricsListener(const RetryingMetricsListener&) = delete;
  RetryingMetricsListener& operator=(const RetryingMetricsListener&) = delete;

 private:
  platform::Status tryStart();

  const ListenAddress address_;
  const MetricsListener::Sampler sampler_;
  platform::TimeSource& time_;
  const Report report_;
  // Set by the constructor or, later, by the retrying thread alone.
  std::unique_ptr<MetricsListener> listener_;
  std::jthread retrying_;
};

}  // namespace quorlaneclient
