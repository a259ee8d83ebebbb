// Delivery to a real rsyslogd over UDP, TCP and TLS, and the retry path
// against a receiver that goes away and comes back.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file_writer.h"
#include "platform/text.h"
#include "quorlaneclient/syslog/syslog_handler.h"
#include "syslog/support/feed_support.h"
#include "syslog/support/rsyslog.h"
#include "syslog/support/tcp_receiver.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace quorlaneclient {
namespace {

using testsupport::feedConfig;
using testsupport::LogCapture;
using testsupport::Rsyslog;
using testsupport::SyslogKeys;
using testsupport::TcpReceiver;
using Transport = Rsyslog::Transport;

constexpr const char* kLogin =
    R"({"metadata.eventType":"LoginEvent","event.UserName":"bob=admin \"root\" caf\u00e9"})";
const std::string kLoginLine =
    "LOG:1|Acme|LoginEvent|suser=bob\\=admin \"root\" caf\xC3\xA9 cat=auth";

class Delivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = Rsyslog::start();
    // No rsyslog, no proof that a real server takes our messages: fail, never skip.
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "rsyslogd did not start"; }

  static SyslogKeys serverKeys(Transport t) {
    SyslogKeys keys{{"send_to_syslog_server", "true"},
                    {"host", "127.0.0.1"},
                    {"port", std::to_string(server_->port(t))},
                    {"protocol", t == Transport::udp ? "udp" : "TCP"}};
    if (t == Transport::tls) {
      keys["use_tls"] = "true";
      keys["ca_path"] = server_->certs().caFile;
      keys["cert_path"] = server_->certs().clientCert;
      keys["key_path"] = server_->certs().clientKey;
    }
    return keys;
  }

  static inline Rsyslog* server_ = nullptr;
};

TEST_F(Delivery, BareLinesArriveExactly) {
  for (Transport t : {Transport::udp, Transport::tcp, Transport::tls}) {
    SCOPED_TRACE(static_cast<int>(t));
    const size_t before = server_->raw(t).size();
    auto handler = NewSyslogOriginator(feedConfig(serverKeys(t)));
    ASSERT_TRUE(handler) << handler.error().text();
    LogCapture log;
    auto line = (*handler)->Handle(kLogin);
    ASSERT_TRUE(line) << line.error().text();
    EXPECT_EQ(*line, kLoginLine);
    ASSERT_TRUE((*handler)->sendToSyslog("second line"));
    auto raw = server_->waitForRaw(t, before + 2);
    ASSERT_EQ(raw.size(), before + 2) << server_->diagnostics();
    EXPECT_THAT(std::vector(raw.begin() + before, raw.end()),
                ElementsAre(kLoginLine, "second line"));
    EXPECT_THAT(log.lines(), IsEmpty());
    (*handler)->Close();
  }
}

TEST_F(Delivery, HeaderCarriesPriorityTimeHostTagAndPid) {
  char host[256] = "";
  ::gethostname(host, sizeof host);
  for (Transport t : {Transport::udp, Transport::tcp, Transport::tls}) {
    SCOPED_TRACE(static_cast<int>(t));
    const size_t before = server_->raw(t).size();
    auto keys = serverKeys(t);
    keys["enable_syslog_header"] = "true";
    keys["tag"] = "siemfeed";
    auto handler = NewSyslogOriginator(feedConfig(keys));
    ASSERT_TRUE(handler) << handler.error().text();
    ASSERT_TRUE((*handler)->sendToSyslog("LOG:1|x a=b"));
    auto raw = server_->waitForRaw(t, before + 1);
    ASSERT_EQ(raw.size(), before + 1) << server_->diagnostics();
    const std::regex shape(fmt::format(
        R"(<1> \d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) {} siemfeed\[{}\]: LOG:1\|x a=b)",
        host, ::getpid()));
    EXPECT_TRUE(std::regex_match(raw.back(), shape)) << raw.back();
    // rsyslog reads the bracketed priority: facility kern, severity alert.
    auto parsed = server_->parsed(t);
    ASSERT_FALSE(parsed.empty());
    EXPECT_THAT(parsed.back(), StartsWith("1|"));
    (*handler)->Close();
  }
}

// The standard headers as a standard receiver files them: rsyslog reads the
// facility and severity of the settings, the host, the tag and the message,
// over every transport, framed by a line feed or by the message's length.
TEST_F(Delivery, StandardHeadersAreFiledByTheReceiver) {
  char host[256] = "";
  ::gethostname(host, sizeof host);
  const std::pair<const char*, const char*> forms[] = {
      {"rfc3164", "newline"},
      {"rfc5424", "newline"},
      {"rfc3164", "octet-counting"},
      {"rfc5424", "octet-counting"},
  };
  for (const auto& [format, framing] : forms) {
    for (Transport t : {Transport::udp, Transport::tcp, Transport::tls}) {
      SCOPED_TRACE(fmt::format("{} {} {}", format, framing, static_cast<int>(t)));
      const size_t before = server_->raw(t).size();
      auto keys = serverKeys(t);
      keys["enable_syslog_header"] = "true";
      keys["tag"] = "siemfeed";
      keys["header_format"] = format;
      keys["facility"] = "local4";
      keys["severity"] = "notice";
      keys["framing"] = framing;
      auto handler = NewSyslogOriginator(feedConfig(keys));
      ASSERT_TRUE(handler) << handler.error().text();
      ASSERT_TRUE((*handler)->sendToSyslog("CEF:0|x a=b"));
      ASSERT_TRUE((*handler)->sendToSyslog("CEF:0|y c=d"));
      auto raw = server_->waitForRaw(t, before + 2);
      ASSERT_EQ(raw.size(), before + 2) << server_->diagnostics();
      const auto parsed = server_->parsed(t);
      ASSERT_EQ(parsed.size(), before + 2);
      // local4 (20) and notice (5): 20 * 8 + 5.
      EXPECT_THAT(
          std::vector(parsed.end() - 2, parsed.end()),
          ElementsAre(MatchesRegex(fmt::format(R"(165\|{}\|siemfeed\[{}\]:?\| ?CEF:0\|x a=b)", host,
                                               ::getpid())),
                      MatchesRegex(fmt::format(R"(165\|{}\|siemfeed\[{}\]:?\| ?CEF:0\|y c=d)", host,
                                               ::getpid()))))
          << raw.back();
      (*handler)->Close();
    }
  }
}

// A line feed, carriage return or NUL in an event value never splits the
// message: each event is exactly one record at the receiver.
TEST_F(Delivery, LineBreaksInValuesGiveOneRecordPerEvent) {
  const std::pair<const char*, std::string> events[] = {
      {R"({"metadata.eventType":"DetectionEvent","event.Technique":"Exploit\nCEF:0|Forged|line",)"
       R"("event.Detail":"ok"})",
       R"(LOG:1|Acme|Exploit\nCEF:0\|Forged\|line|msg=ok)"},
      {R"({"metadata.eventType":"DetectionEvent","event.Technique":"T1",)"
       R"("event.Detail":"a\nLOG:1|Acme|forged|msg=x\r\nb\u0000c"})",
       R"(LOG:1|Acme|T1|msg=a\nLOG:1|Acme|forged|msg\=x\r\nb)"
       "\xEF\xBF\xBD"
       R"(c)"},
  };
  for (Transport t : {Transport::udp, Transport::tcp}) {
    SCOPED_TRACE(static_cast<int>(t));
    const size_t before = server_->raw(t).size();
    auto handler = NewSyslogOriginator(feedConfig(serverKeys(t)));
    ASSERT_TRUE(handler) << handler.error().text();
    std::vector<std::string> want;
    for (const auto& [event, line] : events) {
      auto sent = (*handler)->Handle(event);
      ASSERT_TRUE(sent) << sent.error().text();
      EXPECT_EQ(*sent, line);
      want.push_back(line);
    }
    // A last line marks the end: any record split off an event arrives before it.
    ASSERT_TRUE((*handler)->sendToSyslog("end"));
    want.emplace_back("end");
    auto raw = server_->waitForRaw(t, before + want.size());
    ASSERT_GE(raw.size(), before + want.size()) << server_->diagnostics();
    EXPECT_THAT(std::vector(raw.begin() + before, raw.end()), ElementsAreArray(want));
    (*handler)->Close();
  }
}

TEST_F(Delivery, ConnectFailuresAreClientStartErrors) {
  const auto& certs = server_->certs();
  const int tls = server_->port(Transport::tls);
  const int dead = [] {
    const int fd = testsupport::boundLoopbackSocket(SOCK_STREAM);  // bound, not listening
    const int port = testsupport::localPort(fd);
    ::close(fd);
    return port;
  }();
  auto tlsKeys = [&](SyslogKeys changes) {
    SyslogKeys keys = serverKeys(Transport::tls);
    for (auto& [k, v] : changes)
      keys[k] = v;
    return keys;
  };
  // An encrypted key fails at once instead of asking for its pass phrase.
  const std::string encryptedKey =
      std::filesystem::path(certs.clientKey).parent_path() / "encrypted-key.pem";
  ASSERT_TRUE(testsupport::runCommand({"openssl", "pkey", "-in", certs.clientKey, "-aes256",
                                       "-passout", "pass:dummy", "-out", encryptedKey}));
  const std::string reach = fmt::format(
      "failed to start - unable to reach syslog (127.0.0.1:{}) configured in your syslog "
      "settings.  reason: ",
      tls);
  const std::pair<SyslogKeys, std::string> cases[] = {
      {{{"send_to_syslog_server", "true"},
        {"host", "127.0.0.1"},
        {"port", std::to_string(dead)},
        {"protocol", "tcp"}},
       fmt::format("failed to start - unable to reach syslog (127.0.0.1:{0}) configured in your "
                   "syslog settings.  reason: dial tcp 127.0.0.1:{0}: connect: Connection refused",
                   dead)},
      {tlsKeys({{"cert_path", ""}, {"key_path", ""}}),
       "failed to start - unable to load TLS cert  and key  to create tls config for client.  "
       "reason: open : No such file or directory"},
      {tlsKeys({{"key_path", certs.serverKey}}),
       fmt::format("failed to start - unable to load TLS cert {} and key {} to create tls config "
                   "for client.  reason: private key does not match the certificate",
                   certs.clientCert, certs.serverKey)},
      {tlsKeys({{"key_path", encryptedKey}}),
       fmt::format("failed to start - unable to load TLS cert {} and key {} to create tls config "
                   "for client.  reason: private key in {} is encrypted; keys with a pass phrase "
                   "are not supported",
                   certs.clientCert, encryptedKey, encryptedKey)},
      {tlsKeys({{"ca_path", "/nonexistent/ca.pem"}}),
       "unable to find and read CA (Certificate Authority) file at /nonexistent/ca.pem.  reason: "
       "open /nonexistent/ca.pem: No such file or directory"},
      {tlsKeys({{"ca_path", certs.clientKey}}),
       fmt::format("failed to start - unable to append supplied certificate authority at {} to "
                   "system certificate pool",
                   certs.clientKey)},
  };
  for (const auto& [keys, want] : cases) {
    SCOPED_TRACE(want);
    auto handler = NewSyslogOriginator(feedConfig(keys));
    ASSERT_FALSE(handler);
    EXPECT_EQ(handler.error().text(), want);
  }
  // The system's authorities do not know our test CA.
  auto untrusted = NewSyslogOriginator(feedConfig(tlsKeys({{"ca_path", ""}})));
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().text(),
              StartsWith(reach + fmt::format("tls handshake with 127.0.0.1:{}: certificate verify "
                                             "failed: ",
                                             tls)));
}

TEST_F(Delivery, TlsTrustsSslCertFileAndChecksTheServerName) {
  // The system's trust store as the environment names it.
  const char* saved = std::getenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_FILE", server_->certs().caFile.c_str(), 1);
  auto keys = serverKeys(Transport::tls);
  keys["ca_path"] = "";
  auto viaEnvironment = NewSyslogOriginator(feedConfig(keys));
  if (saved != nullptr)
    ::setenv("SSL_CERT_FILE", saved, 1);
  else
    ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(viaEnvironment) << viaEnvironment.error().text();
  (*viaEnvironment)->Close();

  // By name as well as by address.
  keys = serverKeys(Transport::tls);
  keys["host"] = "localhost";
  auto byName = NewSyslogOriginator(feedConfig(keys));
  ASSERT_TRUE(byName) << byName.error().text();
  (*byName)->Close();

  // A server whose certificate names another host is refused.
  auto other = Rsyslog::start({.tlsAuthMode = "anon", .serverNames = "DNS:elsewhere.example"});
  ASSERT_TRUE(other) << other.error().text();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    keys = serverKeys(Transport::tls);
    keys["host"] = host;
    keys["port"] = std::to_string((*other)->port(Transport::tls));
    keys["ca_path"] = (*other)->certs().caFile;
    auto refused = NewSyslogOriginator(feedConfig(keys));
    ASSERT_FALSE(refused) << host;
    EXPECT_THAT(refused.error().text(), ::testing::HasSubstr("mismatch")) << host;
  }
}

// The receiver restarts between two lines: the writer notices the hang-up and
// redials before writing, so the line arrives and nothing is retried.
TEST(DeliveryRetry, ServerRestartLosesNothingAndRetriesNothing) {
  TcpReceiver rx;
  auto handler = NewSyslogOriginator(feedConfig({{"send_to_syslog_server", "true"},
                                                 {"host", "127.0.0.1"},
                                                 {"port", std::to_string(rx.port())}}));
  ASSERT_TRUE(handler) << handler.error().text();
  LogCapture log;
  ASSERT_TRUE((*handler)->Handle(kLogin));
  ASSERT_TRUE(rx.waitForLines(1));
  rx.dropClients();
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE((*handler)->Handle(kLogin));
  ASSERT_TRUE(rx.waitForLines(2));
  EXPECT_EQ(rx.received(), kLoginLine + "\n" + kLoginLine + "\n");
  EXPECT_THAT(log.lines(), IsEmpty());
  (*handler)->Close();
}

TEST(DeliveryRetry, ServerGoneThenBackOnTheSamePort) {
  platform::ManualTimeSource time;
  auto rx = std::make_unique<TcpReceiver>();
  const int port = rx->port();
  auto handler = NewSyslogOriginator(feedConfig({{"send_to_syslog_server", "true"},
                                                 {"host", "127.0.0.1"},
                                                 {"port", std::to_string(port)}}),
                                     nullptr, time);
  ASSERT_TRUE(handler) << handler.error().text();
  rx.reset();
  std::this_thread::sleep_for(100ms);

  LogCapture log;
  auto pending = std::async(std::launch::async, [&] { return (*handler)->Handle(kLogin); });
  ASSERT_TRUE(time.waitForArmedTimers(1));
  time.advance(10s);  // retry #1: still nobody there
  ASSERT_TRUE(log.waitForLine("INFO[syslog]: Retry attempt #1"));
  ASSERT_TRUE(time.waitForArmedTimers(1));
  rx = std::make_unique<TcpReceiver>(port);
  time.advance(10s);  // retry #2 reaches the server
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto result = pending.get();
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_TRUE(rx->waitForLines(1));
  EXPECT_EQ(rx->received(), kLoginLine + "\n");

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], StartsWith("WARN[syslog]: Failed to send event to syslog server due to "
                                   "error=\"dial tcp 127.0.0.1:"));
  EXPECT_THAT(lines[0],
              ::testing::EndsWith("connect: Connection refused\" but will retry every 10s until "
                                  "successful or client shuts down"));
  EXPECT_EQ(lines[1], "INFO[syslog]: Retry attempt #1 to send event to syslog server");
  EXPECT_EQ(lines[2], "INFO[syslog]: Retry attempt #2 to send event to syslog server");
  EXPECT_EQ(lines[3],
            "INFO[syslog]: Communication to syslog server recovered and event sent on retry "
            "attempt #2");
  (*handler)->Close();
}

// Three partitions wait in their retries, one for three attempts, one for
// two, one for one; Close ends all three at once, each with its own count, and
// none of their events counts as handled or is copied: they are sent and
// copied after a restart.
TEST(DeliveryRetry, CloseEndsEveryWaitingRetryAtOnce) {
  platform::ManualTimeSource time;
  auto rx = std::make_unique<TcpReceiver>();
  auto config = feedConfig({{"send_to_syslog_server", "true"},
                            {"host", "127.0.0.1"},
                            {"port", std::to_string(rx->port())}});
  char pattern[] = "/tmp/qc-delivery-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  auto copy = platform::FileWriter::open(dir + "/out.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_TRUE(copy);
  auto handler = NewSyslogOriginator(config, nullptr, time, {.copyFile = *copy});
  ASSERT_TRUE(handler) << handler.error().text();
  rx.reset();
  std::this_thread::sleep_for(100ms);

  LogCapture log;
  auto eventFor = [](const char* user) {
    return fmt::format(R"({{"metadata.eventType":"LoginEvent","event.UserName":"{}"}})", user);
  };
  std::vector<std::future<platform::Result<std::string>>> calls;
  auto startCall = [&](const char* user) {
    calls.push_back(std::async(std::launch::async,
                               [&, event = eventFor(user)] { return (*handler)->Handle(event); }));
  };
  startCall("a");
  ASSERT_TRUE(time.waitForArmedTimers(1));
  time.advance(10s);
  ASSERT_TRUE(log.waitForLine("INFO[syslog]: Retry attempt #1"));
  ASSERT_TRUE(time.waitForArmedTimers(1));
  startCall("b");
  ASSERT_TRUE(time.waitForArmedTimers(2));
  time.advance(10s);
  ASSERT_TRUE(log.waitForLine("INFO[syslog]: Retry attempt #", 3));
  ASSERT_TRUE(time.waitForArmedTimers(2));
  startCall("c");
  ASSERT_TRUE(time.waitForArmedTimers(3));

  const auto closing = std::chrono::steady_clock::now();
  (*handler)->Close();
  for (auto& call : calls)
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 10s);

  const std::pair<const char*, int> expected[] = {{"a", 3}, {"b", 2}, {"c", 1}};
  for (size_t i = 0; i < calls.size(); ++i) {
    auto result = calls[i].get();
    ASSERT_FALSE(result);
    const auto [user, attempts] = expected[i];
    EXPECT_THAT(result.error().text(),
                ::testing::MatchesRegex(fmt::format(
                    R"(vt\.quorlaneclient\[sysloghandler\]: failed to send this event )"
                    R"(output="LOG:1\|Acme\|LoginEvent\|suser={} cat=auth" to syslog server {} )"
                    R"(times before client shutdown with last error=".*Connection refused")",
                    user, attempts)));
  }
  EXPECT_EQ(log.linesStartingWith("ERROR[syslog]: Failure returned from send to syslog: ").size(),
            3u);
  EXPECT_EQ(std::filesystem::file_size(dir + "/out.log"), 0u);
  std::filesystem::remove_all(dir);
}

// A receiver that stops reading holds the partition back: the send waits and
// says so, loses nothing and redials nothing, and goes on once the receiver
// reads again; Close ends such a wait.
TEST(DeliveryStall, StalledReceiverHoldsLinesBackAndLosesNone) {
  TcpReceiver rx;
  auto dialled = transport::NetSyslogWriter::dial(
      {.network = "tcp", .address = fmt::format("127.0.0.1:{}", rx.port()), .stallWarning = 20ms});
  ASSERT_TRUE(dialled) << dialled.error().text();
  std::shared_ptr<transport::NetSyslogWriter> writer = std::move(*dialled);
  auto handler = NewSyslogOriginator(feedConfig({{"send_to_syslog_server", "true"}}), writer);
  ASSERT_TRUE(handler) << handler.error().text();
  LogCapture log;
  const std::string kWaited = "WARN[syslog]: A message has waited ";
  const std::string filler(1000, 'x');
  std::string expected;
  // Sends lines until one of them had to wait (a hundred megabytes fill any
  // socket buffers); returns the first failed send.
  auto sendUntilWaited = [&](size_t warnings) {
    platform::Status sent;
    for (int i = 0; sent && i < 100000 && log.linesStartingWith(kWaited).size() < warnings; ++i) {
      const std::string line = fmt::format("{} {}", i, filler);
      sent = (*handler)->sendToSyslog(line);
      if (sent)
        expected += line + "\n";
    }
    return sent;
  };

  rx.pauseReading();
  auto sending = std::async(std::launch::async, [&] { return sendUntilWaited(2); });
  ASSERT_TRUE(log.waitForLine(kWaited, 2)) << "no warning while the receiver reads nothing";
  rx.resumeReading();
  ASSERT_TRUE(sending.get());
  const size_t lines = static_cast<size_t>(std::count(expected.begin(), expected.end(), '\n'));
  ASSERT_TRUE(rx.waitForLines(lines));
  EXPECT_TRUE(rx.received() == expected) << "lines lost, repeated or out of order";
  EXPECT_EQ(writer->counters().redials, 0u);
  EXPECT_EQ(writer->counters().rewrites, 0u);
  // One warning per period of waiting (the receiver may have been resumed
  // after more than two), then one line when the server reads again.
  const auto logged = log.lines();
  ASSERT_GE(logged.size(), 3u);
  for (size_t i = 0; i + 1 < logged.size(); ++i)
    EXPECT_EQ(logged[i], fmt::format("{}{} for syslog server 127.0.0.1:{} to read; it and the "
                                     "events after it wait until the server reads again",
                                     kWaited, platform::formatDuration(20ms * (i + 1)), rx.port()));
  EXPECT_THAT(
      logged.back(),
      StartsWith(fmt::format(
          "INFO[syslog]: Syslog server 127.0.0.1:{} reads again; the message waited ", rx.port())));

  // Stalled again, then the client stops: the waiting send ends undelivered.
  // Lines go on until one fails, since a send that waited may still get
  // through before the stop.
  log.clear();
  rx.pauseReading();
  sending = std::async(std::launch::async,
                       [&] { return sendUntilWaited(std::numeric_limits<size_t>::max()); });
  ASSERT_TRUE(log.waitForLine(kWaited));
  (*handler)->Close();
  auto stopped = sending.get();
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().text(),
              ::testing::HasSubstr("times before client shutdown with last error=\"write tcp"));
  EXPECT_EQ(writer->counters().redials, 0u);
  EXPECT_EQ(rx.accepted(), 1);
}

// A UDP line longer than one datagram would be refused at every retry: it is
// cut between characters to the longest datagram the socket takes, and sent.
TEST(DeliveryOversized, UdpLineLongerThanADatagramIsCutAndSent) {
  const int rx = testsupport::boundLoopbackSocket(SOCK_DGRAM);
  const int port = testsupport::localPort(rx);
  auto handler = NewSyslogOriginator(feedConfig(
      {{"send_to_syslog_server", "true"}, {"protocol", "udp"}, {"port", std::to_string(port)}}));
  ASSERT_TRUE(handler) << handler.error().text();
  LogCapture log;
  // 65507 bytes fit in one datagram over IPv4: 65506 of the line and its line
  // feed, which would end inside the two bytes of the é.
  const std::string line = std::string(65505, 'a') + "\xC3\xA9" + std::string(70 * 1024, 'b');
  auto sent = std::async(std::launch::async, [&] { return (*handler)->sendToSyslog(line); });
  if (sent.wait_for(20s) != std::future_status::ready)
    (*handler)->Close();  // no end in sight: the line is retried for ever
  const auto first = sent.get();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE((*handler)->sendToSyslog("next"));

  auto receive = [&] {
    std::string buf(1 << 17, '\0');
    pollfd p{rx, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1)
      return std::string("<nothing>");
    const ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  };
  EXPECT_TRUE(receive() == std::string(65505, 'a') + "\n");
  EXPECT_EQ(receive(), "next\n");
  EXPECT_THAT(log.lines(),
              ElementsAre(fmt::format("WARN[syslog]: A message of {} bytes is longer than one "
                                      "datagram to syslog server 127.0.0.1:{} can carry; sent its "
                                      "first 65505 bytes and a line feed",
                                      line.size() + 1, port)));
  (*handler)->Close();
  ::close(rx);
}

}  // namespace
}  // namespace quorlaneclient
