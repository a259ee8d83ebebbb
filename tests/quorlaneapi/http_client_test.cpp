#include <gtest/gtest.h>

#include <stdlib.h>

#include <future>

#include "quorlaneapi/http_client.h"
#include "test_support.h"

namespace quorlaneapi {
namespace {

using namespace std::chrono_literals;
using testing::FakeApi;
using testing::ScriptedServer;
using testing::StallingServer;

std::string landed(const ScriptedServer::Request&) {
  return ScriptedServer::response("200 OK", "", "landed");
}

// Chunks that arrive together end together: a server that sends each event in
// its own chunk must not make each event a read of its own for the caller.
TEST(HttpClient, ChunksOfOneReadEndInOneReadEnd) {
  constexpr int kChunks = 50;
  ScriptedServer server([](const ScriptedServer::Request&) {
    std::string answer =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < kChunks; ++i)
      answer += fmt::format("{:x}\r\nevent {:02}\n\r\n", 9, i);
    return answer + "0\r\n\r\n";
  });
  struct Counting : HttpTransfer {
    bool onResponse(int, std::string_view) override { return true; }
    bool onBody(std::string_view data) override {
      body += data;
      ++pieces;
      return true;
    }
    void onReadEnd() override { readEnds.push_back(pieces); }
    std::string body;
    int pieces = 0;
    std::vector<int> readEnds;  // the pieces seen at each read's end
  } transfer;
  HttpClient http(HttpClient::Settings{});
  HttpRequest request;
  request.url = server.url("/feed");
  const TransferOutcome outcome = http.run(request, transfer, {});
  ASSERT_FALSE(outcome.error) << outcome.error->text();
  ASSERT_EQ(transfer.body.size(), 9u * kChunks);
  EXPECT_EQ(transfer.pieces, kChunks);
  // The answer was sent in one write: its chunks came in one read.
  EXPECT_EQ(transfer.readEnds, std::vector<int>{kChunks});
}

// A redirect that begins encrypted stays encrypted; the rest are followed.
TEST(HttpClient, RedirectsNeverLeaveHttps) {
  ScriptedServer plain(landed);
  ScriptedServer tls(landed, testing::loopbackTls());
  struct Case {
    bool fromTls;
    const ScriptedServer& to;
    bool followed;
  } cases[] = {
      {true, plain, false},
      {true, tls, true},
      {false, plain, true},
      {false, tls, true},
  };
  auto http = testing::loopbackTlsClient();
  for (const auto& c : cases) {
    const std::string target = c.to.url("/landing");
    SCOPED_TRACE(fmt::format("{} to {}", c.fromTls ? "https" : "http", target));
    const size_t before = c.to.requests().size();
    auto answer = [&](const ScriptedServer::Request&) {
      return ScriptedServer::response("302 Found", "Location: " + target + "\r\n", "");
    };
    ScriptedServer from(answer, c.fromTls ? std::optional(testing::loopbackTls()) : std::nullopt);
    HttpRequest request;
    request.url = from.url("/start");
    auto response = http->fetch(request);
    EXPECT_EQ(c.to.requests().size() - before, c.followed ? 1u : 0u);
    if (c.followed) {
      ASSERT_TRUE(response) << response.error().text();
      EXPECT_EQ(response->body, "landed");
    } else {
      EXPECT_FALSE(response);
    }
  }
}

// However the server stalls it, a request read whole ends as a failure once
// its time-out has passed; no response-header limit is set here to help.
TEST(HttpClient, AStalledAnswerFailsAtTheFetchTimeout) {
  auto settings = HttpClient::Settings::fromEnvironment(5s, 0s, 0s);
  settings.fetchTimeout = 1s;
  HttpClient http(settings);
  for (const auto mode : {StallingServer::Mode::Silent, StallingServer::Mode::TrickleHeaders,
                          StallingServer::Mode::TrickleBody}) {
    SCOPED_TRACE(static_cast<int>(mode));
    StallingServer server;
    server.setMode(mode);
    HttpRequest request;
    request.url = server.url("/discover");
    std::stop_source giveUp;
    auto fetched =
        std::async(std::launch::async, [&] { return http.fetch(request, giveUp.get_token()); });
    const bool ended = fetched.wait_for(30s) == std::future_status::ready;
    giveUp.request_stop();
    const auto response = fetched.get();
    ASSERT_TRUE(ended);
    const auto& error = response ? response->readError : std::optional(response.error());
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->text().find("timed out"), std::string::npos) << error->text();
  }
}

TEST(HttpClient, FetchTimeoutIsAMinuteOrTheConnectAndHeaderTimeOutsTogether) {
  using std::chrono::nanoseconds;
  const struct {
    nanoseconds connect, read, want;
  } cases[] = {
      {5s, 8s, 60s},    {0s, 0s, 60s},   {-5s, -5s, 60s},
      {30s, 90s, 120s}, {-5s, 90s, 90s}, {nanoseconds::max(), 1s, nanoseconds::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fetchTimeoutFor(c.connect, c.read), c.want)
        << c.connect.count() << " " << c.read.count();
    EXPECT_EQ(HttpClient::Settings::fromEnvironment(c.connect, c.read, 0s).fetchTimeout, c.want);
  }
}

TEST(HttpErrors, UrlsAreShownWithoutUserInformation) {
  auto scheme = checkRequestUrl("GET", "ftp://user:pa55@host/x");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().text(), "Get \"ftp://***@host/x\": unsupported protocol scheme \"ftp\"");

  auto parse = checkRequestUrl("GET", "http://user:pa55@host/a b");
  ASSERT_FALSE(parse);
  EXPECT_TRUE(parse.error().text().starts_with("parse \"http://***@host/a b\": "))
      << parse.error().text();

  // Nothing listens on port 1: the transport error names the URL.
  HttpClient http(HttpClient::Settings{});
  HttpRequest request;
  request.url = "http://user:pa55@127.0.0.1:1/x";
  auto refused = http.fetch(request);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Get \"http://***@127.0.0.1:1/x\": "))
      << refused.error().text();
}

TEST(CurlDebug, CredentialsCookiesAndDataAreNotShown) {
  const std::tuple<CurlDebug, std::string_view, std::string_view> cases[] = {
      {CurlDebug::HeaderOut,
       "POST /oauth2/token HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"
       "proxy-authorization: Basic eDp5\r\nCookie: s=1\r\nAccept: */*\r\n\r\n",
       "> POST /oauth2/token HTTP/1.1\r\n> Host: h\r\n> Authorization: [REDACTED]\r\n"
       "> proxy-authorization: [REDACTED]\r\n> Cookie: [REDACTED]\r\n> Accept: */*\r\n> \r\n"},
      {CurlDebug::HeaderIn, "Set-Cookie: id=abc; Path=/\r\n", "< Set-Cookie: [REDACTED]\r\n"},
      {CurlDebug::HeaderIn, "HTTP/1.1 200 OK\r\n", "< HTTP/1.1 200 OK\r\n"},
      {CurlDebug::Text, "Server auth using Basic with user 'bob'\n",
       "* Server auth using Basic with user [REDACTED]\n"},
      {CurlDebug::Text, "Issue another request to this URL: 'http://u:p@h/x'\n",
       "* Issue another request to this URL: 'http://***@h/x'\n"},
      {CurlDebug::DataOut, "client_id=c&client_secret=s", "} [27 bytes data]\n"},
      {CurlDebug::DataIn, "{\"access_token\":\"t\"}", "{ [20 bytes data]\n"},
      {CurlDebug::Other, "\x16\x03\x01", ""},
  };
  for (const auto& [kind, data, want] : cases)
    EXPECT_EQ(curlDebugText(kind, data), want) << data;
}

// The debug switch on a real exchange: standard error shows the exchange but
// neither the authorization nor the token request's secret.
TEST(CurlDebug, VerboseSwitchRedactsTheWire) {
  FakeApi api;
  HttpClient http(HttpClient::Settings{});
  HttpRequest discovery;
  discovery.url = api.url("/discover");
  discovery.setHeader("Authorization", "Basic dXNlcjpwYXNz");
  HttpRequest token;
  token.method = "POST";
  token.url = api.url("/oauth2/token");
  token.body = "client_id=c&client_secret=s3cr3t";
  ::setenv("QC_CURL_VERBOSE", "1", 1);
  ::testing::internal::CaptureStderr();
  const auto discovered = http.fetch(discovery);
  const auto tokened = http.fetch(token);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("QC_CURL_VERBOSE");
  ASSERT_TRUE(discovered && tokened);
  EXPECT_NE(err.find("> GET /discover HTTP/1.1"), std::string::npos) << err;
  EXPECT_NE(err.find("> Authorization: [REDACTED]"), std::string::npos) << err;
  EXPECT_NE(err.find("} [32 bytes data]"), std::string::npos) << err;
  EXPECT_EQ(err.find("dXNlcjpwYXNz"), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
  EXPECT_EQ(err.find("bearer-secret"), std::string::npos) << err;
}

}  // namespace
}  // namespace quorlaneapi
