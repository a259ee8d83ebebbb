#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorlaneclient/metrics/meters_registry.h"

namespace quorlaneclient {

// A label value as the Prometheus text format writes it: backslash, double
// quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);

// Every client's counters in the Prometheus text exposition format (0.0.4):
// names prefixed "quorlane_", counters ending in "_total", labels client and
// partition. Only counts, states and times: no event data, no settings.
std::string renderPrometheus(const std::vector<ClientSample>& clients);

}  // namespace quorlaneclient
