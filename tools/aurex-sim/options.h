#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "platform/error.h"

namespace aurexsim {

using Seconds = std::chrono::duration<double>;

inline constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

// An HTTP status to answer instead of the normal one, for the next `remaining`
// requests (kUnlimited: every request). Code 0 means no fault.
struct StatusFault {
  int code = 0;
  uint64_t remaining = 0;

  bool active() const { return code != 0 && remaining > 0; }
  // Consumes one use and returns the code to answer, or 0 when not active.
  int take();
};

// Faults to inject; settable on the command line and at run time.
struct Faults {
  StatusFault discoveryStatus;
  StatusFault streamStatus;
  StatusFault refreshStatus;
  uint64_t closeAfter = 0;   // end each stream after this many events (0: never)
  uint64_t silentAfter = 0;  // go silent, holding the connection, after this many events (0: never)
  Seconds slowHeaders{0};    // delay before a stream's response headers
};

struct SimOptions {
  int port = 0;
  std::string tlsCert;
  std::string tlsKey;
  int partitions = 2;
  uint64_t events = kUnlimited;  // per partition
  double rate = 0;               // events per second per stream; 0: as fast as possible
  size_t eventSize = 0;          // pad events to about this many bytes; 0: natural size
  uint64_t badLineAt = 0;        // a line that is not JSON instead of this offset's event; 0: none
  // A chunk of the stream's body ends at the first event line that brings it
  // to this many bytes.
  size_t chunkBytes = 64 * 1024;
  // Every line of the body in an HTTP chunk of its own instead.
  bool chunkPerEvent = false;
  std::string formatDefault = "json";
  Seconds heartbeat{5};  // 0: no heartbeats
  int64_t sessionInterval = 1800;
  int64_t tokenExpiresIn = 1799;
  std::string clientId = "demo-client";
  std::string clientSecret = "demo-secret";
  std::string username = "demo-user";
  std::string password = "demo-pass";
  std::vector<std::string> eventTypes = {"LoginEvent", "AuditEvent", "DetectionSummaryEvent"};
  Faults faults;
  bool verbose = false;
  bool help = false;

  bool tls() const { return !tlsCert.empty(); }
};

// Reads the command line (argv[0] excluded). "--name value" and "--name=value"
// are both accepted.
platform::Result<SimOptions> parseOptions(const std::vector<std::string_view>& args);

std::string usageText();

// "CODE" or "CODE:COUNT"; "0" or "" clears the fault.
platform::Result<StatusFault> parseStatusFault(std::string_view text);

// Applies the members of a JSON object named like the command-line options
// ("discovery-status", "close-after", ...) to the faults. Nothing is changed
// when any member is unknown or has a bad value.
platform::Status applyFaults(Faults& faults, const boost::json::object& changes);

boost::json::object faultsToJson(const Faults& faults);

}  // namespace aurexsim
