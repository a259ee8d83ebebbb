// The token answer decoder on any body: it fails cleanly or gives a usable
// token (not blank, safe in a header) and the lifetime the body held.
#include <boost/json/parse.hpp>

#include "fuzz_support.h"
#include "platform/text.h"
#include "quorlaneapi/oauth2_credentials.h"
#include "quorlaneapi/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorlaneapi;
  const std::string_view body = fuzz::text(data, size);
  const auto token = decodeTokenResponse(body);
  if (!token)
    return 0;
  FUZZ_CHECK(isHeaderSafe(token->accessToken));
  FUZZ_CHECK(!platform::trimSpace(token->accessToken).empty());
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(body, ec);
  FUZZ_CHECK(!ec && doc.is_object());
  const auto& obj = doc.get_object();
  FUZZ_CHECK(obj.at("access_token").get_string() == token->accessToken);
  const auto* type = obj.if_contains("token_type");
  FUZZ_CHECK(token->tokenType ==
             (type == nullptr || type->is_null() ? std::string_view() : type->get_string()));
  const auto* expires = obj.if_contains("expires_in");
  if (expires == nullptr || expires->is_null())
    FUZZ_CHECK(token->expiresIn == 0);
  else
    FUZZ_CHECK(boost::json::value(token->expiresIn) == *expires);
  return 0;
}
