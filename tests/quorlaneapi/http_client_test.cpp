#include <gtest/gtest.h>

#include <future>

#include "quorlaneapi/http_client.h"
#include "test_support.h"

namespace quorlaneapi {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;
using testing::StallingServer;

std::string landed(const ScriptedServer::Request&) {
  return ScriptedServer::response("200 OK", "", "landed");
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

}  // namespace
}  // namespace quorlaneapi
