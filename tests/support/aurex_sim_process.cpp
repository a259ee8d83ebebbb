/*
 * Runs the aurex-sim tool as a child process for tests and talks HTTP or HTTPS to it over
 * loopback. start launches the binary, remembers any --tls-cert path and reads the port from the
 * first output line. request then opens a new Connection per call, sends one request with
 * Connection: close, reads until the peer closes, and parseReply extracts the status and body.
 * stats and setFaults use the /_sim endpoints, stop ends the process with SIGTERM and then
 * SIGKILL, and makeLoopbackCertificate creates a self-signed certificate with the openssl command.
 */
#include "support/aurex_sim_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace testsupport {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(30);
constexpr int kRequestTimeoutSecs = 30;

// Takes the oldest entry of OpenSSL's thread error queue; when the queue is empty, the text stays
// "unknown error".
platform::Error sslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0)
    ERR_error_string_n(code, text, sizeof text);
  return platform::Error(fmt::format("{}: {}", what, text));
}

// A blocking connection to 127.0.0.1 with time-outs on every read and write,
// optionally through TLS that trusts only the given certificate.
class Connection {
 public:
  // Frees the SSL object before its context and closes the socket last; each is released only if
  // open got that far, so a half-done open leaks nothing.
  ~Connection() {
    if (ssl_ != nullptr)
      SSL_free(ssl_);
    if (ctx_ != nullptr)
      SSL_CTX_free(ctx_);
    if (fd_ >= 0)
      ::close(fd_);
  }

  platform::Status open(int port, const std::string& trustedCert) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
      return platform::fail(platform::Error::system("socket", "", errno));
    // 30-second time-outs make a silent simulator fail the request instead of hanging the test;
    // the setsockopt results are not checked.
    timeval timeout{kRequestTimeoutSecs, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return platform::fail(platform::Error::system("connect", "127.0.0.1", errno));
    // An empty path means plain HTTP: ssl_ stays null, which writeAll and readAll use to choose
    // send and recv.
    if (trustedCert.empty())
      return {};
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr || SSL_CTX_load_verify_locations(ctx_, trustedCert.c_str(), nullptr) != 1)
      return platform::fail(sslError("cannot load the trusted certificate"));
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1") != 1 ||
        SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1)
      return platform::fail(sslError("TLS handshake with 127.0.0.1 failed"));
    return {};
  }

  platform::Status writeAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ssl_ != nullptr
                            ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                            : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      // Only a plain send interrupted by a signal is retried; a zero return or any TLS failure
      // ends the write.
      if (n <= 0) {
        if (ssl_ == nullptr && n < 0 && errno == EINTR)
          continue;
        return platform::fail("cannot send the request");
      }
      // A partial write leaves the rest in data for the next round.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Reads until the peer closes the connection.
  platform::Result<std::string> readAll() {
    std::string data;
    char buffer[16384];
    for (;;) {
      const ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof buffer)
                                        : ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        data.append(buffer, static_cast<size_t>(n));
        continue;
      }
      // For TLS, any non-positive return counts as the end, so whatever arrived before an error is
      // still returned.
      if (n == 0 || ssl_ != nullptr)
        return data;  // end of input (for TLS, with or without close_notify)
      if (errno == EINTR)
        continue;
      return platform::fail(platform::Error::system("recv", "127.0.0.1", errno));
    }
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Needs a status line and a blank line ending the headers; the size check keeps offset 9 inside
// the text. For example, "HTTP/1.1 404 Not Found" gives 404, and the body is everything after the
// blank line.
platform::Result<HttpReply> parseReply(const std::string& raw) {
  const size_t headerEnd = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.") || headerEnd == std::string::npos || raw.size() < 12)
    return platform::fail(fmt::format("not an HTTP response: {:.200}", raw));
  HttpReply reply;
  reply.status = std::atoi(raw.c_str() + 9);
  reply.body = raw.substr(headerEnd + 4);
  return reply;
}

}  // namespace

// A destructor cannot return a status, so a failed stop becomes a test failure.
AurexSimProcess::~AurexSimProcess() {
  if (process_.running()) {
    if (auto status = stop(); !status)
      ADD_FAILURE() << "aurex-sim: " << status.error().text();
  }
}

std::string AurexSimProcess::binary() {
  return QC_BINARY_DIR "/tools/aurex-sim/aurex-sim";
}

platform::Status AurexSimProcess::start(const std::vector<std::string>& extraArgs) {
  if (process_.running())
    return platform::fail("aurex-sim is already running");
  std::vector<std::string> argv = {binary()};
  // Cleared first so that a restart without --tls-cert uses plain HTTP; both "--tls-cert path" and
  // "--tls-cert=path" are read, the later one winning, and 11 is the length of "--tls-cert=".
  certPath_.clear();
  for (size_t i = 0; i < extraArgs.size(); ++i) {
    argv.push_back(extraArgs[i]);
    if (extraArgs[i] == "--tls-cert" && i + 1 < extraArgs.size())
      certPath_ = extraArgs[i + 1];
    else if (extraArgs[i].starts_with("--tls-cert="))
      certPath_ = extraArgs[i].substr(11);
  }
  if (auto status = process_.start(argv); !status)
    return status;
  // The first output line must announce the port within 30 seconds; otherwise the child is killed
  // and reaped so it does not outlive the failed start.
  const auto line = process_.readLine(kStartTimeout);
  constexpr std::string_view kPrefix = "listening on 127.0.0.1:";
  if (!line || !line->starts_with(kPrefix)) {
    process_.signal(SIGKILL);
    process_.wait(kStopTimeout);
    return platform::fail(
        fmt::format("aurex-sim did not start: {}", line ? *line : std::string("no port line")));
  }
  port_ = std::atoi(line->c_str() + kPrefix.size());
  return {};
}

platform::Status AurexSimProcess::stop() {
  if (!process_.running())
    return {};
  process_.signal(SIGTERM);
  // wait gives no value when time runs out; the process is then killed and stop still fails, while
  // a clean end needs status 0.
  auto code = process_.wait(kStopTimeout);
  if (!code) {
    process_.signal(SIGKILL);
    process_.wait(kStopTimeout);
    return platform::fail("aurex-sim did not end within its time after SIGTERM");
  }
  if (*code != 0)
    return platform::fail(fmt::format("aurex-sim ended with status {}", *code));
  return {};
}

std::string AurexSimProcess::baseUrl() const {
  return fmt::format("{}://127.0.0.1:{}", tls() ? "https" : "http", port_);
}

platform::Result<HttpReply> AurexSimProcess::request(
    const std::string& method, const std::string& target, const std::string& body,
    const std::vector<std::string>& headers) const {
  // The Connection destructor closes the socket on every return path.
  Connection connection;
  if (auto status = connection.open(port_, certPath_); !status)
    return platform::fail(status.error());
  // Content-Length is always sent, 0 for an empty body, and extra headers are appended as given,
  // each ended by CR LF.
  std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nContent-Length: {}\r\n", method,
      target, port_, body.size());
  for (const auto& header : headers)
    request += header + "\r\n";
  request += "\r\n" + body;
  if (auto status = connection.writeAll(request); !status)
    return platform::fail(status.error());
  auto raw = connection.readAll();
  if (!raw)
    return platform::fail(raw.error());
  return parseReply(*raw);
}

// On any failure this records a test failure and returns an empty object, so the calling test goes
// on but is marked failed.
boost::json::object AurexSimProcess::stats() const {
  auto reply = request("GET", "/_sim/stats");
  if (!reply || reply->status != 200) {
    ADD_FAILURE() << "aurex-sim stats: "
                  << (reply ? fmt::format("status {}", reply->status) : reply.error().text());
    return {};
  }
  boost::system::error_code error;
  auto value = boost::json::parse(reply->body, error);
  if (error || !value.is_object()) {
    ADD_FAILURE() << "aurex-sim stats are not a JSON object: " << reply->body;
    return {};
  }
  return std::move(value.as_object());
}

platform::Status AurexSimProcess::setFaults(const boost::json::object& faults) const {
  auto reply = request("POST", "/_sim/faults", boost::json::serialize(faults),
                       {"Content-Type: application/json"});
  if (!reply)
    return platform::fail(reply.error());
  if (reply->status != 200)
    return platform::fail(
        fmt::format("aurex-sim refused the faults ({}): {}", reply->status, reply->body));
  return {};
}

platform::Result<std::pair<std::string, std::string>> AurexSimProcess::makeLoopbackCertificate(
    const std::string& dir) {
  const std::string cert = dir + "/cert.pem";
  const std::string key = dir + "/key.pem";
  ChildProcess openssl;
  auto status = openssl.start(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", cert});
  if (!status)
    return platform::fail(status.error());
  // Its progress output goes to standard output; drain it so it never blocks.
  while (openssl.readLine(kStartTimeout)) {
  }
  // The code is empty on time-out, which compares unequal to 0 and is shown as -1.
  const auto code = openssl.wait(kStartTimeout);
  if (code != 0)
    return platform::fail(fmt::format("openssl req failed with status {}", code.value_or(-1)));
  return std::pair{cert, key};
}

}  // namespace testsupport
