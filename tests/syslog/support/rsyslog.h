#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace testsupport {

// A certificate authority, a server certificate and a client certificate made
// with the openssl command in `dir` (PEM files; EC keys, quick to make).
struct TestCertificates {
  std::string caFile, caKey;
  std::string serverCert, serverKey;
  std::string clientCert, clientKey;

  // serverNames is an openssl subjectAltName value, "DNS:localhost,IP:127.0.0.1".
  static platform::Result<TestCertificates> make(const std::string& dir,
                                                 const std::string& serverNames);
};

// Runs a command to its end; the error holds its exit status.
platform::Status runCommand(const std::vector<std::string>& argv);

// A real rsyslogd of our own: its own configuration, work directory and PID
// file in a temporary directory, listening on loopback ports it picked (UDP,
// plain TCP, TLS, and on request RELP plain and over TLS), writing what each
// input receives to two files: the raw message as it came (%rawmsg%) and the
// fields rsyslog parsed from it.
class Rsyslog {
 public:
  enum class Transport { udp, tcp, tls, relp, relpTls };

  struct Options {
    // "anon" takes any client; "x509/certvalid" wants a client certificate of
    // our CA. The RELP TLS input checks clients the same way.
    std::string tlsAuthMode = "x509/certvalid";
    std::string serverNames = "DNS:localhost,IP:127.0.0.1";
    // Adds the RELP inputs (imrelp) and makes rsyslog durable per
    // acknowledgement: every message goes through its rules in the input's own
    // thread (direct queues) and the files are flushed before the input
    // answers, so a message rsyslog acknowledged is in the file, even if
    // rsyslogd is killed right after.
    bool relp = false;
  };

  // Fails loudly when rsyslogd is not installed or does not come up.
  static platform::Result<std::unique_ptr<Rsyslog>> start(Options options);
  static platform::Result<std::unique_ptr<Rsyslog>> start() { return start(Options{}); }
  ~Rsyslog();

  int port(Transport t) const;
  const TestCertificates& certs() const { return certs_; }
  const std::string& dir() const { return dir_; }

  // The messages received so far on one input, one per line.
  std::vector<std::string> raw(Transport t) const;
  // The file that holds them: its size tells cheaply whether more came.
  std::string rawPath(Transport t) const;
  // The same messages as rsyslog parsed them: "PRI|HOSTNAME|TAG|MSG".
  std::vector<std::string> parsed(Transport t) const;
  // Waits (generously) until at least n messages have arrived on the input.
  std::vector<std::string> waitForRaw(
      Transport t, size_t n, std::chrono::seconds timeout = std::chrono::seconds(20)) const;
  // rsyslogd's own messages, for failure reports.
  std::string diagnostics() const;

  // Kills rsyslogd at once (SIGKILL, as a crash would) and reaps it.
  void kill();
  // Starts rsyslogd again (after kill()) on the same ports, appending to the
  // same files; returns once every input listens and messages get through.
  platform::Status restart();

 private:
  Rsyslog() = default;
  platform::Status launch();
  void writeConfig() const;
  platform::Status run();
  bool ready();
  void stop(int signal);

  Options options_;
  std::string dir_;
  TestCertificates certs_;
  pid_t pid_ = -1;
  int udpPort_ = 0, tcpPort_ = 0, tlsPort_ = 0, relpPort_ = 0, relpTlsPort_ = 0;
};

}  // namespace testsupport
