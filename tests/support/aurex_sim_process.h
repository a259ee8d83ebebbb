#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "platform/error.h"
#include "support/process.h"

namespace testsupport {

struct HttpReply {
  int status = 0;
  std::string body;
};

// The simulated Aurex Streaming API server (tools/aurex-sim) as a child process
// on a free loopback port. `aurex-sim --help` lists its options and endpoints:
//
//   AurexSimProcess sim;
//   ASSERT_TRUE(sim.start({"--partitions", "1", "--events", "100"}));
//   ... point the client at sim.tokenUrl() and sim.discoverUrl() ...
//   sim.setFaults({{"stream-status", "503:1"}});
//   EXPECT_EQ(sim.stats().at("streamRequests").as_int64(), 2);
//
// Credentials default to demo-client/demo-secret (OAuth2) and demo-user/demo-pass
// (basic). The destructor stops a simulator that is still running.
class AurexSimProcess {
 public:
  AurexSimProcess() = default;
  ~AurexSimProcess();
  AurexSimProcess(const AurexSimProcess&) = delete;
  AurexSimProcess& operator=(const AurexSimProcess&) = delete;

  // Path of the built simulator.
  static std::string binary();

  // Starts the simulator with the extra arguments (no --port needed) and waits
  // until it says it listens. With --tls-cert it serves HTTPS, and the helpers
  // below trust that certificate.
  platform::Status start(const std::vector<std::string>& extraArgs = {});
  // SIGTERM, then waits for the end; an error unless it ended cleanly with 0.
  platform::Status stop();

  int port() const { return port_; }
  bool tls() const { return !certPath_.empty(); }
  pid_t pid() const { return process_.pid(); }
  // "http://127.0.0.1:PORT", or "https://..." when serving TLS.
  std::string baseUrl() const;
  std::string tokenUrl() const { return baseUrl() + "/oauth2/token"; }
  // The discovery URL, to which a client adds ?appId=...&format=...
  std::string discoverUrl() const { return baseUrl() + "/streams/v1/discover"; }

  // GET /_sim/stats: counters, the last requests of each kind and the faults.
  // On failure it records a test failure and returns an empty object.
  boost::json::object stats() const;
  // POST /_sim/faults, named like the command-line options: {"stream-status": "503:2"},
  // {"close-after": 10}; 0 or null clears one.
  platform::Status setFaults(const boost::json::object& faults) const;
  // One request (Connection: close) for endpoints without a helper. target is
  // the path and query; headers are full lines such as "Authorization: bearer x".
  platform::Result<HttpReply> request(const std::string& method, const std::string& target,
                                      const std::string& body = {},
                                      const std::vector<std::string>& headers = {}) const;

  // Writes a self-signed certificate for 127.0.0.1 and localhost, and its key,
  // into the directory; returns (certificate path, key path). The certificate
  // also serves clients as the trust anchor.
  static platform::Result<std::pair<std::string, std::string>> makeLoopbackCertificate(
      const std::string& dir);

 private:
  ChildProcess process_;
  int port_ = 0;
  std::string certPath_;
};

}  // namespace testsupport
