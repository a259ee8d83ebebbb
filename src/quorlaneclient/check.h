#pragma once

#include <string>

#include "platform/logger.h"
#include "settings/ini.h"

namespace quorlaneclient {

// Reads the daemon configuration and, when it names a directory of clients,
// every client file in it, with the readers a start and a client start use, and
// writes every problem found as "FILE: [section] key: what is wrong", or
// "FILE: OK" for a file without any. True when no file has a problem. It
// starts no client and writes no file; only with `reach` does it connect, to
// each client's syslog server and token endpoint, and close again.
bool checkConfiguration(const std::string& configPath, bool reach, platform::Writer& out);

// The problems of one file, one line each, in the form checkConfiguration writes.
std::string problemLines(const std::string& path, const ini::Problems& problems);

// The problems of a client file as its start would meet them: its settings,
// its syslog settings with their mapping sections, and the TLS files these
// name. With `reach`, a file without errors is also tried: a connection to its
// syslog server, and a token from its token endpoint.
ini::Problems clientFileProblems(const ini::Document& document, bool reach = false);

// The problems that refuse a file as a start's errors, one each.
std::vector<platform::Error> problemErrors(const ini::Problems& problems);

}  // namespace quorlaneclient
