#pragma once

#include <string>
#include <utility>
#include <vector>

#include "e2e/support/program.h"

namespace e2e {

// A file of samples/ as it is shipped.
std::string readSample(const std::string& name);

// A sample client file filled in for the sandbox, the simulated API and a
// syslog port, with `edits` (from, to) made to it; an edit that finds nothing
// fails the test.
std::string clientFile(const std::string& sample, const Sandbox& sandbox, int apiPort,
                       int syslogPort,
                       const std::vector<std::pair<std::string, std::string>>& edits = {});

// A client file that starts: it writes JSON, so it needs no syslog server,
// and nothing answers at its API's port, which it retries in the background.
// Its offsets file is the sandbox's "stream_offsets".
std::string runnableClientFile(const Sandbox& sandbox);

// A loopback TCP port that nothing listens on now.
int freePort();

// Arguments of the simulated API: events of two partitions, of the types
// every sample maps, heartbeats every second, then `more`.
std::vector<std::string> simArgs(std::vector<std::string> more);

}  // namespace e2e
