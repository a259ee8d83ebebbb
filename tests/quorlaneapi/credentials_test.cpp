#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/text.h"
#include "platform/time_source.h"
#include "quorlaneapi/oauth2_credentials.h"
#include "test_support.h"

namespace quorlaneapi {
namespace {

using namespace std::chrono_literals;
using testing::FakeApi;
using testing::ProcessLogCapture;

TEST(BasicCredentials, SetsBasicAuthorization) {
  BasicCredentials creds("user", "pa ss");
  HttpRequest request;
  request.setHeader("authorization", "old");
  ASSERT_TRUE(creds.prepare(&request));
  EXPECT_EQ(*request.header("Authorization"), "Basic dXNlcjpwYSBzcw==");
  EXPECT_EQ(request.headers.size(), 1u);
}

TEST(OAuth2Credentials, InvalidSettingsAreReportedOnEveryPrepareWithoutARequest) {
  ProcessLogCapture processLog;
  struct Case {
    const char *id, *secret, *url, *want;
  } cases[] = {
      {"  ", "s3cret", "",
       "quorlane[oauth2]: invalid OAuth2 credentials: client_id must be a non-empty string [AND] "
       "request_token_url must be a non-empty URL string"},
      {"id", "s3cret", "ftp://host/token",
       "quorlane[oauth2]: invalid OAuth2 credentials: request_token_url='ftp://host/token' is not "
       "a "
       "valid URL error=\"quorlane[oauth2]: invalid scheme='ftp' must be either 'http' or "
       "'https'\""},
      {"id", "", "https:///token",
       "quorlane[oauth2]: invalid OAuth2 credentials: client_secret must be a non-empty string "
       "[AND] request_token_url='https:///token' is not a valid URL error=\"quorlane[oauth2]: url "
       "host must be non-empty\""},
      {"id", "s3cret", "ftp://id:pa55@host/token",
       "quorlane[oauth2]: invalid OAuth2 credentials: request_token_url='ftp://***@host/token' is "
       "not a valid URL error=\"quorlane[oauth2]: invalid scheme='ftp' must be either 'http' or "
       "'https'\""},
  };
  for (const auto& c : cases) {
    OAuth2Credentials creds(c.id, c.secret, c.url);
    ASSERT_FALSE(creds.validate());
    EXPECT_EQ(creds.validate().error().text(), c.want);
    HttpRequest request;
    for (int i = 0; i < 2; ++i) {
      auto ok = creds.prepare(&request);
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().text(), "FATAL: Invalid OAuth2 credential settings error=" +
                                       platform::quote(c.want) + "\n");
    }
    EXPECT_EQ(request.header("Authorization"), nullptr);
  }
  EXPECT_TRUE(
      processLog.writer->waitFor("ERROR: error(s) found during OAuth2Credentials validate. Check "
                                 "additional logs for details"));
  EXPECT_EQ(processLog.writer->text().find("s3cret"), std::string::npos);
  OAuth2Credentials ok("id", "secret", "https://host/token");
  EXPECT_FALSE(ok.prepare(nullptr));
}

TEST(OAuth2Credentials, ConcurrentFirstUseMakesOneTokenRequest) {
  ProcessLogCapture processLog;
  FakeApi api;
  api.setTokenDelay(200ms);
  OAuth2Credentials creds("my id", "my secret&", api.url("/oauth2/token"));
  std::vector<std::jthread> threads;
  std::vector<HttpRequest> requests(4);
  std::atomic<int> failures{0};
  for (auto& r : requests)
    threads.emplace_back([&] {
      if (!creds.prepare(&r))
        ++failures;
    });
  threads.clear();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(api.tokenRequests(), 1);
  for (const auto& r : requests)
    EXPECT_EQ(*r.header("Authorization"), "bearer bearer-secret");
  const auto token = api.requests("/oauth2/token").at(0);
  EXPECT_EQ(token.method, "POST");
  EXPECT_EQ(token.body, "client_id=my+id&client_secret=my+secret%26");
  EXPECT_EQ(token.header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST(OAuth2Credentials, FailedFirstTokenIsRetriedByTheNextPrepare) {
  ProcessLogCapture processLog;
  FakeApi api;
  api.setToken("{}");
  OAuth2Credentials creds("id", "the-secret", api.url("/oauth2/token"));
  HttpRequest request;
  auto first = creds.prepare(&request);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(),
            "quorlane[oauth2]: call to get access token returned empty token without an error");
  api.setToken(R"({"access_token":"t2","expires_in":60})");
  ASSERT_TRUE(creds.prepare(&request));
  EXPECT_EQ(*request.header("Authorization"), "bearer t2");
  EXPECT_EQ(api.tokenRequests(), 2);
  // Once a token is held, prepare asks for no other.
  ASSERT_TRUE(creds.prepare(&request));
  EXPECT_EQ(api.tokenRequests(), 2);
  EXPECT_EQ(processLog.writer->text().find("the-secret"), std::string::npos);
}

TEST(OAuth2Credentials, RefreshesAtTheTokenPeriodThenEveryMinuteAfterAFailure) {
  ProcessLogCapture processLog;
  FakeApi api;
  platform::ManualTimeSource time;
  api.setToken(R"({"access_token":"t1","expires_in":100})");
  OAuth2Credentials creds("id", "secret", api.url("/oauth2/token"), time);
  HttpRequest request;
  ASSERT_TRUE(creds.prepare(&request));
  EXPECT_TRUE(processLog.writer->waitFor(
      "INFO: Scheduling OAuth2 token refresh every 1m39s to stay within expiry of 1m40s"));

  api.setToken(R"({"access_token":"t2","expires_in":100})");
  time.advance(98s);
  EXPECT_EQ(api.tokenRequests(), 1);
  time.advance(1s);
  ASSERT_TRUE(processLog.writer->waitFor(
      "INFO: Successfully refreshed OAuth2 access token for API Gateway"));
  ASSERT_TRUE(creds.prepare(&request));
  EXPECT_EQ(*request.header("Authorization"), "bearer t2");

  api.setToken("{}");
  time.advance(99s);
  ASSERT_TRUE(processLog.writer->waitFor("ERROR: failed to refresh access token due to error=["));
  ASSERT_TRUE(testing::eventually([&] { return time.armedTimers() == 1; }));
  time.advance(59s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(api.tokenRequests(), 3);
  time.advance(1s);
  ASSERT_TRUE(testing::eventually([&] { return api.tokenRequests() == 4; }));
  // The last good token stays in use.
  ASSERT_TRUE(creds.prepare(&request));
  EXPECT_EQ(*request.header("Authorization"), "bearer t2");
}

TEST(OAuth2Credentials, RefreshingEndsWithTheCredentials) {
  ProcessLogCapture processLog;
  FakeApi api;
  platform::ManualTimeSource time;
  api.setToken(R"({"access_token":"t1","expires_in":100})");
  {
    OAuth2Credentials creds("id", "secret", api.url("/oauth2/token"), time);
    HttpRequest request;
    ASSERT_TRUE(creds.prepare(&request));
    ASSERT_TRUE(testing::eventually([&] { return time.armedTimers() == 1; }));
  }
  // A client removed from a running daemon leaves no refresh behind.
  EXPECT_EQ(time.armedTimers(), 0u);
  time.advance(1h);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(api.tokenRequests(), 1);
}

// A token the API refuses is replaced by the next prepare, by one token
// request however many tasks were refused with it, and never sooner than five
// seconds after the last replacement, also when that one failed.
TEST(OAuth2Credentials, RefusedTokenIsReplacedAtMostEveryFiveSeconds) {
  ProcessLogCapture processLog;
  FakeApi api;
  platform::ManualTimeSource time;
  auto token = [&](const char* name) {
    api.setToken(fmt::format(R"({{"access_token":"{}","expires_in":3600}})", name));
  };
  token("t1");
  OAuth2Credentials creds("id", "secret", api.url("/oauth2/token"), time);
  HttpRequest request;
  auto prepared = [&]() -> std::string {
    auto ok = creds.prepare(&request);
    return ok ? *request.header("Authorization") : ok.error().text();
  };
  ASSERT_EQ(prepared(), "bearer t1");

  token("t2");
  // Refusals of what these credentials do not hold change nothing.
  creds.refused("bearer other");
  creds.refused("Basic dXNlcjpwYXNz");
  EXPECT_EQ(prepared(), "bearer t1");
  creds.refused("bearer t1");
  creds.refused("bearer t1");
  EXPECT_EQ(prepared(), "bearer t2");
  // A late refusal of the old token leaves the new one.
  creds.refused("bearer t1");
  EXPECT_EQ(prepared(), "bearer t2");
  EXPECT_EQ(api.tokenRequests(), 2);

  token("t3");
  creds.refused("bearer t2");
  time.advance(4s);
  EXPECT_EQ(prepared(),
            "quorlane[oauth2]: the API refused the access token; a new one is requested at most "
            "every 5s, the next in 1s");
  EXPECT_EQ(api.tokenRequests(), 2);
  time.advance(1s);
  EXPECT_EQ(prepared(), "bearer t3");

  api.setToken("{}");
  creds.refused("bearer t3");
  time.advance(5s);
  EXPECT_EQ(prepared(),
            "quorlane[oauth2]: call to get access token returned empty token without an error");
  token("t4");
  time.advance(4s);
  EXPECT_NE(prepared(), "bearer t4");
  time.advance(1s);
  EXPECT_EQ(prepared(), "bearer t4");
  EXPECT_EQ(api.tokenRequests(), 5);
  EXPECT_EQ(
      processLog.writer->count(
          "WARN: the API refused the OAuth2 access token; the next request asks for a new one"),
      3u);
  EXPECT_EQ(processLog.writer->text().find("t1"), std::string::npos);
}

std::shared_ptr<HttpClient> tokenClient(std::chrono::nanoseconds fetchTimeout) {
  auto settings = HttpClient::Settings::fromEnvironment(5s, 0s, 0s);
  settings.fetchTimeout = fetchTimeout;
  return std::make_shared<HttpClient>(settings);
}

// A refresh whose answer never ends fails at the token client's time-out, and
// the refreshes after it go on: the token never goes stale for good.
TEST(OAuth2Credentials, AStalledRefreshFailsAndLaterRefreshesGoOn) {
  ProcessLogCapture processLog;
  testing::StallingServer server;
  platform::ManualTimeSource time;
  server.answerWith(R"({"access_token":"t1","expires_in":100})");
  OAuth2Credentials creds("id", "secret", server.url("/token"), time, tokenClient(1s));
  HttpRequest request;
  ASSERT_TRUE(creds.prepare(&request));
  ASSERT_TRUE(time.waitForArmedTimers(1));

  server.setMode(testing::StallingServer::Mode::TrickleBody);
  time.advance(99s);
  ASSERT_TRUE(processLog.writer->waitFor("ERROR: failed to refresh access token due to error=["));
  ASSERT_TRUE(testing::eventually([&] { return time.armedTimers() == 1; }));
  server.answerWith(R"({"access_token":"t2","expires_in":100})");
  time.advance(60s);
  ASSERT_TRUE(processLog.writer->waitFor(
      "INFO: Successfully refreshed OAuth2 access token for API Gateway"));
  ASSERT_TRUE(creds.prepare(&request));
  EXPECT_EQ(*request.header("Authorization"), "bearer t2");
}

// A refresh waiting for a silent server is ended by its stop token when the
// credentials go: nothing is left running that uses them.
TEST(OAuth2Credentials, DestroyingTheCredentialsEndsARefreshInFlight) {
  ProcessLogCapture processLog;
  testing::StallingServer server;
  platform::ManualTimeSource time;
  server.answerWith(R"({"access_token":"t1","expires_in":100})");
  auto creds = std::make_unique<OAuth2Credentials>("id", "secret", server.url("/token"), time,
                                                   tokenClient(0s));
  HttpRequest request;
  ASSERT_TRUE(creds->prepare(&request));
  ASSERT_TRUE(time.waitForArmedTimers(1));
  server.setMode(testing::StallingServer::Mode::Silent);
  time.advance(99s);
  ASSERT_TRUE(server.waitForRequests(2));

  auto destroyed = std::async(std::launch::async, [&] { creds.reset(); });
  EXPECT_EQ(destroyed.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(server.waitForAbandoned(1));
  EXPECT_EQ(processLog.writer->text().find("failed to refresh"), std::string::npos);
}

// A token goes into the Authorization header: one with control characters is
// a malformed answer, not a header of the API's choosing.
TEST(OAuth2Credentials, TokenWithControlCharactersIsRefused) {
  ProcessLogCapture processLog;
  FakeApi api;
  for (const char* body : {R"({"access_token":"t\r\nX-Injected: yes","expires_in":60})",
                           R"({"access_token":"t\u0000","expires_in":60})",
                           R"({"access_token":"t\u007f","expires_in":60})"}) {
    SCOPED_TRACE(body);
    api.setToken(body);
    OAuth2Credentials creds("id", "secret", api.url("/oauth2/token"));
    HttpRequest request;
    auto prepared = creds.prepare(&request);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().text(),
              "invalid token response: access_token holds a control character");
    EXPECT_EQ(request.header("Authorization"), nullptr);
  }
}

// The token request's body holds the client secret: a redirect, to another
// server or from https to http, is a refusal and the body goes nowhere else.
TEST(OAuth2Credentials, TokenRequestFollowsNoRedirect) {
  testing::ScriptedServer elsewhere([](const testing::ScriptedServer::Request&) {
    return testing::ScriptedServer::response("200 OK", "",
                                             R"({"access_token":"t1","expires_in":60})");
  });
  for (const bool tls : {false, true}) {
    for (const std::string status : {"307 Temporary Redirect", "308 Permanent Redirect"}) {
      SCOPED_TRACE(fmt::format("{} from {}", status, tls ? "https" : "http"));
      testing::ScriptedServer token(
          [&](const testing::ScriptedServer::Request&) {
            return testing::ScriptedServer::response(
                status, "Location: " + elsewhere.url("/token") + "\r\n", "");
          },
          tls ? std::optional(testing::loopbackTls()) : std::nullopt);
      OAuth2Credentials creds("id", "s3cret", token.url("/token"), platform::realTimeSource(),
                              testing::loopbackTlsClient());
      auto answer = creds.requestToken();
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text(), "quorlane[oauth2]: token request answered " +
                                           platform::quote(status) +
                                           ": redirects are not followed");
      EXPECT_EQ(token.requests().size(), 1u);
      EXPECT_TRUE(elsewhere.requests().empty());
    }
  }
}

// A lifetime far past what a signed count of nanoseconds holds is renewed
// daily, not turned into a period of a millisecond.
TEST(OAuth2Credentials, HugeLifetimeIsHeldToADay) {
  ProcessLogCapture processLog;
  FakeApi api;
  platform::ManualTimeSource time;
  api.setToken(R"({"access_token":"t1","expires_in":34732913247785872})");
  OAuth2Credentials creds("id", "secret", api.url("/oauth2/token"), time);
  HttpRequest request;
  ASSERT_TRUE(creds.prepare(&request));
  EXPECT_TRUE(processLog.writer->waitFor(
      "INFO: Scheduling OAuth2 token refresh every 23h45m36s to stay within expiry of 24h0m0s"))
      << processLog.writer->text();
  time.advance(23h);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(api.tokenRequests(), 1);
  time.advance(46min);
  EXPECT_TRUE(testing::eventually([&] { return api.tokenRequests() == 2; }));
}

TEST(BoundedLifetime, HeldToADayAndNeverWrapped) {
  EXPECT_EQ(boundedLifetime(100), 100s);
  EXPECT_EQ(boundedLifetime(86400), 86400s);
  EXPECT_EQ(boundedLifetime(86401), 86400s);
  EXPECT_EQ(boundedLifetime(INT64_MAX), 86400s);
  EXPECT_EQ(boundedLifetime(0), 0s);
  EXPECT_EQ(boundedLifetime(-5), -5s);
}

TEST(RefreshPeriod, NinetyNinePercentRounded) {
  EXPECT_EQ(refreshPeriod(1799s), 1781010ms);
  EXPECT_EQ(refreshPeriod(1800s), 1782s);
  EXPECT_EQ(refreshPeriod(std::chrono::nanoseconds(3)), std::chrono::nanoseconds(3));
}

}  // namespace
}  // namespace quorlaneapi
