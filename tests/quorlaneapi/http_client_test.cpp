#include <gtest/gtest.h>

#include <future>

#include "quorlaneapi/http_client.h"
#include "test_support.h"

namespace quorlaneapi {
namespace {

using namespace std::chrono_literals;
using testing::StallingServer;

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
