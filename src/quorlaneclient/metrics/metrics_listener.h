#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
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

// The HTTP listener of the counters: GET or HEAD of /metrics (Prometheus text)
// and /health (200 or 503 with a short JSON body); other paths are 404, other
// methods 405. It serves one request at a time and closes each connection
// after its answer.
class MetricsListener {
 public:
  using Sampler = std::function<std::vector<ClientSample>()>;

  // Binds the address; an address that cannot be bound is an error.
  static platform::Result<std::unique_ptr<MetricsListener>> start(const ListenAddress& address,
                                                                  Sampler sampler);
  // Stops accepting and waits for the request in progress.
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  class Impl;

 private:
  explicit MetricsListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorlaneclient
