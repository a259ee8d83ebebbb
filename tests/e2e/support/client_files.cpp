/*
 * Builds client configuration text for end-to-end tests from the shipped samples. It reads the
 * sample from the source tree, fills the @WORK@, @API_PORT@ and @SYSLOG_PORT@ placeholders, then
 * applies the test's own edits in order. freePort and simArgs supply the ports and the
 * simulated-API arguments that these files point at.
 */
#include "e2e/support/client_files.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "syslog/support/tcp_receiver.h"

namespace e2e {

std::string readSample(const std::string& name) {
  // A missing sample opens a failed stream, so the result is an empty string rather than an error.
  std::ifstream in(QC_SOURCE_DIR "/samples/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string clientFile(const std::string& sample, const Sandbox& sandbox, int apiPort,
                       int syslogPort,
                       const std::vector<std::pair<std::string, std::string>>& edits) {
  std::string text = replaceAll(readSample(sample), "@WORK@", sandbox.dir());
  text = replaceAll(text, "@API_PORT@", std::to_string(apiPort));
  text = replaceAll(text, "@SYSLOG_PORT@", std::to_string(syslogPort));
  for (const auto& [from, to] : edits) {
    // Edits run after the placeholders are filled, so a `from` can match filled-in text, and each
    // edit sees the result of the edits before it.
    EXPECT_NE(text.find(from), std::string::npos) << sample << " has no " << from;
    text = replaceAll(text, from, to);
  }
  return text;
}

std::string runnableClientFile(const Sandbox& sandbox) {
  return clientFile("vt.quorlaneclient_json.cfg", sandbox, 9, 0);
}

int freePort() {
  // The port is free again once the socket closes, so another process can take it before the
  // caller binds it.
  const int fd = testsupport::boundLoopbackSocket(SOCK_STREAM);
  const int port = testsupport::localPort(fd);
  ::close(fd);
  return port;
}

std::vector<std::string> simArgs(std::vector<std::string> more) {
  std::vector<std::string> args = {"--partitions",     "2",
                                   "--heartbeat-secs", "1",
                                   "--event-types",    "LoginEvent,DetectionSummaryEvent"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

}  // namespace e2e
