#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "quorlaneclient/metrics/meters_registry.h"

namespace quorlaneclient {

// How long a partition may be connecting or retrying (rediscovery backs off
// to 30 s between attempts), or a client may be without any stream, before
// it counts as unhealthy: a few attempts, so that one dropped stream does
// not page anyone.
inline constexpr std::chrono::seconds kHealthRetryLimit{120};

// How long a partition may wait for a destination (the syslog server, the
// output file) before it counts as unhealthy: longer than any healthy
// delivery takes, short enough to page while events pile up upstream.
inline constexpr std::chrono::seconds kUnhealthyWait{5};

struct HealthVerdict {
  bool healthy = true;
  std::string body;  // a short JSON text that says why
};

// Unhealthy while a client's start is retried or failed on its file, at
// once, with the reason. Otherwise healthy while every client's streams are streaming, or
// connecting or retrying within the limit. A stream held by a destination for longer than
// kUnhealthyWait is unhealthy: its events no longer flow.
HealthVerdict decideHealth(const std::vector<ClientSample>& clients,
                           std::chrono::nanoseconds retryLimit = kHealthRetryLimit);

}  // namespace quorlaneclient
