#include <gtest/gtest.h>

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
