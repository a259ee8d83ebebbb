#include <gtest/gtest.h>

#include "quorlaneapi/http_client.h"
#include "test_support.h"

namespace quorlaneapi {
namespace {

using testing::ScriptedServer;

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

}  // namespace
}  // namespace quorlaneapi
