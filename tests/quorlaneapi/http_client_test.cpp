#include "quorlaneapi/http_client.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace quorlaneapi {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace quorlaneapi
