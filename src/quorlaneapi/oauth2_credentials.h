#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/time_source.h"
#include "quorlaneapi/http_client.h"
#include "quorlaneapi/records.h"

namespace quorlaneapi {

// OAuth2 client credentials: a token is requested at first use, kept fresh by
// a refresh timer that lives as long as the credentials, and sent as a bearer token.
class OAuth2Credentials : public Credentials {
 public:
  static constexpr std::chrono::seconds kRefusedTokenInterval{5};
  struct TokenResponse {
    std::string accessToken;
    int64_t expiresIn = 0;
    std::string tokenType;
  };

  // tokenClient: where token requests go; by default a client of its own, whose
  // requests end within the fetch time-out. proxy: the proxy of every token
  // request (see HttpRequest::proxy); none: the token client's own.
  OAuth2Credentials(std::string clientId, std::string clientSecret, std::string requestTokenUrl,
                    platform::TimeSource& time = platform::realTimeSource(),
                    std::shared_ptr<HttpClient> tokenClient = nullptr,
                    std::optional<std::string> proxy = std::nullopt);
  // Ends the refreshing, a token request in flight included, and waits for it.
  ~OAuth2Credentials() override;
  OAuth2Credentials(const OAuth2Credentials&) = delete;
  OAuth2Credentials& operator=(const OAuth2Credentials&) = delete;

  platform::Status prepare(HttpRequest* request, std::stop_token stop = {}) override;
  // A refused token is replaced by the next prepare, but by at most one token
  // request per kRefusedTokenInterval: an API that refuses every token meets
  // a token request every few seconds, not one per retry of every task.
  void refused(std::string_view authorization) override;
  platform::Status validate() const;
  platform::Result<TokenResponse> requestToken(std::stop_token stop = {}) const;

  const std::string ClientID;
  const std::string RequestTokenURL;
  const std::optional<std::string> Proxy;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The token answer's body as a token: an error when it is not a JSON object,
// a member has the wrong type, or the token is empty or not header-safe.
platform::Result<OAuth2Credentials::TokenResponse> decodeTokenResponse(std::string_view body);

// Whether a text is an absolute http or https URL with a host.
platform::Status validateURL(std::string_view text);

// The refresh period for a lifetime: 99 % of it, rounded to the nanosecond.
std::chrono::nanoseconds refreshPeriod(std::chrono::nanoseconds lifetime);

// Lifetimes that the API gives (a token's expires_in, a session's refresh
// interval) are held to at most one day before use: what lives longer is
// simply renewed daily, and no period computed from them can overflow. Zero
// and negative values pass unchanged; their callers treat them as unusable.
inline constexpr std::chrono::seconds kMaxApiLifetime = std::chrono::hours(24);
std::chrono::seconds boundedLifetime(int64_t seconds);

}  // namespace quorlaneapi
