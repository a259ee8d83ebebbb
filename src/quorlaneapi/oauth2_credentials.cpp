#include "quorlaneapi/oauth2_credentials.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "platform/logger.h"
#include "platform/text.h"
#include "quorlaneapi/util.h"

namespace quorlaneapi {

using namespace std::chrono_literals;
using platform::Error;

namespace {

struct TokenResult {
  std::optional<Error> err;
  std::string token;
  bool credentialsAreInvalid = false;
  bool refused = false;  // the API refused the token: the next prepare replaces it
};

constexpr auto kRetryPeriod = 60s;

std::shared_ptr<HttpClient> defaultTokenClient() {
  // Token requests go through their own client, never the shared one.
  static std::shared_ptr<HttpClient> client =
      std::make_shared<HttpClient>(HttpClient::Settings::fromEnvironment(30s, 0s, 30s));
  return client;
}

}  // namespace

std::chrono::seconds boundedLifetime(int64_t seconds) {
  return std::chrono::seconds(std::min<int64_t>(seconds, kMaxApiLifetime.count()));
}

std::chrono::nanoseconds refreshPeriod(std::chrono::nanoseconds lifetime) {
  return std::chrono::nanoseconds(
      static_cast<int64_t>(std::llround(static_cast<double>(lifetime.count()) * 0.99)));
}

struct OAuth2Credentials::State : std::enable_shared_from_this<State> {
  std::string clientId, clientSecret, url;
  std::optional<std::string> proxy;
  platform::TimeSource* time = nullptr;
  std::shared_ptr<HttpClient> http;

  std::atomic<std::shared_ptr<const TokenResult>> currentToken;
  std::mutex locker;  // guards firstUseDone, lastReplacement and the token requests of prepare
  bool firstUseDone = false;
  // When prepare last asked for a token in place of a refused one.
  std::optional<platform::MonotonicTime> lastReplacement;
  std::once_flag scheduleOnce;

  // The refresh timer; a tick starts a request on a thread of its own, whose
  // stop token ends the request when the credentials go.
  std::mutex refreshMutex;
  std::unique_ptr<platform::Timer> timer;
  std::chrono::nanoseconds period{0};
  bool refreshing = false;
  bool closed = false;
  std::jthread refresher;

  platform::Result<TokenResponse> requestToken(std::stop_token stop) const;
  // Asks for a token and, when one comes, makes it the current one; the
  // answer, for a caller that schedules refreshes from it.
  platform::Result<TokenResponse> replaceToken(std::stop_token stop);
  void scheduleRefresh(const TokenResponse& response);
  void onTick();
  void refreshNow(std::stop_token stop);
  void close();
};

OAuth2Credentials::OAuth2Credentials(std::string clientId, std::string clientSecret,
                                     std::string requestTokenUrl, platform::TimeSource& time,
                                     std::shared_ptr<HttpClient> tokenClient,
                                     std::optional<std::string> proxy)
    : ClientID(clientId),
      RequestTokenURL(requestTokenUrl),
      Proxy(std::move(proxy)),
      state_(std::make_shared<State>()) {
  state_->clientId = std::move(clientId);
  state_->clientSecret = std::move(clientSecret);
  state_->url = std::move(requestTokenUrl);
  state_->time = &time;
  state_->proxy = Proxy;
  state_->http = tokenClient ? std::move(tokenClient) : defaultTokenClient();
}

OAuth2Credentials::~OAuth2Credentials() {
  state_->close();
}

platform::Status validateURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed)
    return platform::fail(fmt::format("parse {}: {}",
                                      platform::quote(platform::maskUrlUserinfo(text)),
                                      parsed.error().message()));
  std::string scheme(parsed->scheme());
  for (auto& c : scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    return platform::fail(fmt::format(
        "quorlane[oauth2]: invalid scheme='{}' must be either 'http' or 'https'", scheme));
  if (parsed->encoded_host().empty())
    return platform::fail("quorlane[oauth2]: url host must be non-empty");
  return {};
}

platform::Status OAuth2Credentials::validate() const {
  std::vector<std::string> complaints;
  if (platform::trimSpace(state_->clientId).empty())
    complaints.emplace_back("client_id must be a non-empty string");
  if (platform::trimSpace(state_->clientSecret).empty())
    complaints.emplace_back("client_secret must be a non-empty string");
  if (platform::trimSpace(state_->url).empty()) {
    complaints.emplace_back("request_token_url must be a non-empty URL string");
  } else if (auto ok = validateURL(state_->url); !ok) {
    complaints.push_back(fmt::format("request_token_url='{}' is not a valid URL error=\"{}\"",
                                     platform::maskUrlUserinfo(state_->url), ok.error().text()));
  }
  if (complaints.empty())
    return {};
  platform::logLine(
      "ERROR: error(s) found during OAuth2Credentials validate. Check additional logs for details");
  return platform::fail(Error::withStack(fmt::format(
      "quorlane[oauth2]: invalid OAuth2 credentials: {}", fmt::join(complaints, " [AND] "))));
}

platform::Result<OAuth2Credentials::TokenResponse> OAuth2Credentials::requestToken(
    std::stop_token stop) const {
  return state_->requestToken(stop);
}

platform::Result<OAuth2Credentials::TokenResponse> OAuth2Credentials::State::requestToken(
    std::stop_token stop) const {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.setHeader("Content-Type", "application/x-www-form-urlencoded");
  request.body =
      "client_id=" + queryEscape(clientId) + "&client_secret=" + queryEscape(clientSecret);
  request.proxy = proxy;
  // The body holds the client secret: it goes to this URL and nowhere else.
  request.followRedirects = false;
  auto response = http->fetch(request, stop);
  if (!response)
    return platform::fail(response.error());
  if (response->readError)
    return platform::fail(*response->readError);
  if (response->status >= 300 && response->status < 400)
    return platform::fail(
        fmt::format("quorlane[oauth2]: token request answered {}: redirects are not followed",
                    platform::quote(response->statusText)));
  // Whatever the status, the body tells: a refusal has no token in it.
  return decodeTokenResponse(response->body);
}

platform::Result<OAuth2Credentials::TokenResponse> decodeTokenResponse(std::string_view body) {
  using TokenResponse = OAuth2Credentials::TokenResponse;
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(body, ec);
  if (ec)
    return platform::fail(fmt::format("invalid token response: {}", ec.message()));
  if (!doc.is_object())
    return platform::fail("invalid token response: not a JSON object");
  TokenResponse out;
  const auto& obj = doc.get_object();
  auto text = [&](std::string_view key, std::string& into) -> platform::Status {
    const auto* v = obj.if_contains(key);
    if (v == nullptr || v->is_null())
      return {};
    if (!v->is_string())
      return platform::fail(fmt::format("invalid token response: {} is not a string", key));
    into = std::string(v->get_string());
    return {};
  };
  if (auto ok = text("access_token", out.accessToken); !ok)
    return platform::fail(ok.error());
  if (auto ok = text("token_type", out.tokenType); !ok)
    return platform::fail(ok.error());
  if (const auto* v = obj.if_contains("expires_in"); v != nullptr && !v->is_null()) {
    if (v->is_int64())
      out.expiresIn = v->get_int64();
    else if (v->is_uint64() && v->get_uint64() <= INT64_MAX)
      out.expiresIn = static_cast<int64_t>(v->get_uint64());
    else
      return platform::fail("invalid token response: expires_in is not a whole number");
  }
  if (!isHeaderSafe(out.accessToken))
    return platform::fail("invalid token response: access_token holds a control character");
  if (platform::trimSpace(out.accessToken).empty())
    return platform::fail(Error::withStack(
        "quorlane[oauth2]: call to get access token returned empty token without an error"));
  return out;
}

void OAuth2Credentials::State::scheduleRefresh(const TokenResponse& response) {
  std::call_once(scheduleOnce, [&] {
    const auto lifetime = boundedLifetime(response.expiresIn);
    // A lifetime that gives no positive period is refreshed at the retry period.
    const auto computed = refreshPeriod(lifetime);
    std::lock_guard lock(refreshMutex);
    period = computed.count() > 0 ? computed : std::chrono::nanoseconds(kRetryPeriod);
    platform::logLine(
        fmt::format("INFO: Scheduling OAuth2 token refresh every {} to stay within expiry of {}\n",
                    platform::formatDuration(period), platform::formatDuration(lifetime)));
    // Refreshing goes on as long as the credentials exist, also after their
    // client has shut down, and ends with them (with the client's settings,
    // when the client is removed or the process ends): no task is left behind
    // that asks for tokens for ever.
    timer = time->createTimer([weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->onTick();
    });
    timer->enable(period);
  });
}

void OAuth2Credentials::State::onTick() {
  std::lock_guard lock(refreshMutex);
  if (closed)
    return;
  timer->enable(period);
  // A refresh still running swallows this tick; the token client's time-out
  // ends a stalled one, so a later tick always gets its turn.
  if (refreshing)
    return;
  refreshing = true;
  // The previous refresh is past its last use of the lock: joining is short.
  if (refresher.joinable())
    refresher.join();
  refresher = std::jthread([this](std::stop_token stop) { refreshNow(stop); });
}

platform::Result<OAuth2Credentials::TokenResponse> OAuth2Credentials::State::replaceToken(
    std::stop_token stop) {
  auto response = requestToken(stop);
  if (!response)
    return response;
  auto result = std::make_shared<TokenResult>();
  result->token = response->accessToken;
  currentToken.store(std::move(result));
  return response;
}

void OAuth2Credentials::State::refreshNow(std::stop_token stop) {
  auto response = replaceToken(stop);
  if (stop.stop_requested())
    return;  // the credentials are going
  {
    std::lock_guard lock(refreshMutex);
    if (!response && !closed) {
      period = kRetryPeriod;
      timer->enable(period);
    }
    refreshing = false;
  }
  if (!response)
    platform::logLine(fmt::format("ERROR: failed to refresh access token due to error=[{:+}]\n",
                                  response.error()));
  else
    platform::logLine("INFO: Successfully refreshed OAuth2 access token for API Gateway");
}

void OAuth2Credentials::State::close() {
  platform::Timer* armed = nullptr;
  std::jthread running;
  {
    std::lock_guard lock(refreshMutex);
    closed = true;
    armed = timer.get();
    running = std::move(refresher);
  }
  // Outside the lock: a tick that is firing needs it to finish.
  if (armed != nullptr)
    armed->disable();
  // Its stop token cancels the token request in flight.
  if (running.joinable()) {
    running.request_stop();
    running.join();
  }
}

platform::Status OAuth2Credentials::prepare(HttpRequest* request, std::stop_token stop) {
  if (request == nullptr)
    return platform::fail(Error::withStack("quorlane[oauth2]: cannot prepare nil request"));
  State& s = *state_;
  bool firstUse = false;
  {
    // Callers that arrive during the first use wait for it.
    std::lock_guard lock(s.locker);
    if (!s.firstUseDone) {
      s.firstUseDone = true;
      firstUse = true;
      auto result = std::make_shared<TokenResult>();
      if (auto ok = validate(); !ok) {
        result->err = ok.error();
        result->credentialsAreInvalid = true;
      } else if (auto response = s.requestToken(stop); !response) {
        result->err = response.error();
      } else {
        result->token = response->accessToken;
        s.scheduleRefresh(*response);
      }
      s.currentToken.store(std::move(result));
    }
  }
  std::shared_ptr<const TokenResult> current = s.currentToken.load();
  if (!current)
    return platform::fail(
        Error::withStack("quorlane[oauth2]: failed to retrieve current OAuth2 token from memory"));
  if (current->credentialsAreInvalid)
    return platform::fail(
        fmt::format("FATAL: Invalid OAuth2 credential settings error={}\n",
                    platform::quote(current->err ? current->err->text() : std::string())));
  // A failed first token request is this call's answer; the next call tries again.
  if (current->err && firstUse)
    return platform::fail(*current->err);
  if (current->err) {
    std::lock_guard lock(s.locker);
    // Another caller may have fetched a token meanwhile.
    current = s.currentToken.load();
    if (current->err) {
      auto response = s.replaceToken(stop);
      if (!response)
        return platform::fail(response.error());
      s.scheduleRefresh(*response);
      current = s.currentToken.load();
    }
    request->setHeader("Authorization", "bearer " + current->token);
    return {};
  }
  if (current->refused) {
    std::lock_guard lock(s.locker);
    // Another caller may have replaced it meanwhile, or the refresh task.
    current = s.currentToken.load();
    if (current->refused) {
      const auto now = s.time->monotonicNow();
      if (s.lastReplacement && now - *s.lastReplacement < kRefusedTokenInterval)
        return platform::fail(Error::withStack(fmt::format(
            "quorlane[oauth2]: the API refused the access token; a new one is requested at most "
            "every {}, the next in {}",
            platform::formatDuration(kRefusedTokenInterval),
            platform::formatDuration(*s.lastReplacement + kRefusedTokenInterval - now))));
      s.lastReplacement = now;
      if (auto response = s.replaceToken(stop); !response)
        return platform::fail(response.error());
      current = s.currentToken.load();
      platform::logLine("INFO: Obtained a new OAuth2 access token in place of the refused one");
    }
    request->setHeader("Authorization", "bearer " + current->token);
    return {};
  }
  request->setHeader("Authorization", "bearer " + current->token);
  return {};
}

void OAuth2Credentials::refused(std::string_view authorization) {
  State& s = *state_;
  std::shared_ptr<const TokenResult> current = s.currentToken.load();
  for (;;) {
    // A refusal of an older token, or of one already marked, changes nothing:
    // several tasks that used the same token are refused together.
    if (!current || current->err || current->refused || authorization != "bearer " + current->token)
      return;
    auto marked = std::make_shared<TokenResult>(*current);
    marked->refused = true;
    if (s.currentToken.compare_exchange_weak(current, std::move(marked)))
      break;
  }
  platform::logLine(
      "WARN: the API refused the OAuth2 access token; the next request asks for a new one");
}

}  // namespace quorlaneapi
