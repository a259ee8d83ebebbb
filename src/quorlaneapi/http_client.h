#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace quorlaneapi {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The proxy for this request whatever its scheme, in place of the client's
  // own; empty: none. Loopback hosts are never proxied.
  std::optional<std::string> proxy;
  // Off for a request whose body must reach no other place than its URL.
  bool followRedirects = true;

  // Sets a header, replacing any earlier value of the same name (any letter case).
  void setHeader(std::string_view name, std::string value);
  const std::string* header(std::string_view name) const;
};

struct HttpResponse {
  int status = 0;
  std::string statusText;  // "503 Service Unavailable"
  std::string body;
  // Set when the body could not be read to its end; body holds what arrived.
  std::optional<platform::Error> readError;
};

// Receives one response as it arrives, on the thread that runs the request.
class HttpTransfer {
 public:
  virtual ~HttpTransfer() = default;
  // The headers of the final response (after redirects) have arrived; false ends the transfer.
  virtual bool onResponse(int status, std::string_view statusText) = 0;
  // The next piece of the body; false ends the transfer.
  virtual bool onBody(std::string_view data) = 0;
  // The pieces of one network read have all been given to onBody: however
  // the server cut its body into chunks, what arrived together ends here.
  virtual void onReadEnd() {}
  // Runs on the transfer's thread soon after wake(); false ends the transfer.
  virtual bool onWake() { return true; }

  // Safe from any thread, also before or after the transfer runs.
  void wake();

 private:
  friend class HttpClient;
  std::mutex wakeMutex_;
  void* multi_ = nullptr;
  bool wakePending_ = false;
};

struct TransferOutcome {
  bool responded = false;        // onResponse was called
  bool endedByCallback = false;  // a callback returned false
  bool cancelled = false;        // the stop token ended it
  // A transport failure (no response) or, after a response, a read failure.
  std::optional<platform::Error> error;
};

// Proxies as the environment named them at start.
struct ProxySettings {
  std::string http;     // HTTP_PROXY or http_proxy
  std::string https;    // HTTPS_PROXY or https_proxy
  std::string noProxy;  // NO_PROXY or no_proxy
  // Read once, at the first call: the process never changes them.
  static ProxySettings fromEnvironment();
};

// The most a collected response body may hold. Token, discovery and refresh
// answers are a few kilobytes; a longer one is refused before it can take the
// memory of every client of the process (a gzip body can unpack a thousandfold).
inline constexpr size_t kMaxResponseBody = 4 * 1024 * 1024;

// An HTTP/1.1 client over libcurl. Requests run on the calling thread and can
// be ended at any time through a stop token; idle connections are kept for reuse.
class HttpClient {
 public:
  struct Settings {
    std::chrono::nanoseconds connectTimeout{0};  // connect and TLS handshake; <= 0: no limit
    std::chrono::nanoseconds readTimeout{0};  // end of request to response headers; <= 0: no limit
    std::chrono::nanoseconds keepAlive{0};    // TCP keep-alive period; 0: the library default
    std::string caFile;                       // extra trust: SSL_CERT_FILE
    std::string caDir;                        // SSL_CERT_DIR
    ProxySettings proxy;
    size_t maxBody = kMaxResponseBody;  // of a body that fetch collects, after decoding
    // The whole of a request read by fetch(), from connecting to the end of the
    // body; <= 0: no limit. A stream read by run() has none.
    std::chrono::nanoseconds fetchTimeout{0};
    // The trust store and proxies from the environment, with the given time-outs
    // and the fetch time-out that follows from them (fetchTimeoutFor).
    static Settings fromEnvironment(std::chrono::nanoseconds connectTimeout,
                                    std::chrono::nanoseconds readTimeout,
                                    std::chrono::nanoseconds keepAlive);
  };

  explicit HttpClient(Settings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const Settings& settings() const { return settings_; }

  // Streams one response into the transfer; a total time-out > 0 bounds the
  // whole exchange.
  TransferOutcome run(const HttpRequest& request, HttpTransfer& transfer, std::stop_token stop = {},
                      std::chrono::nanoseconds totalTimeout = std::chrono::nanoseconds::zero());
  // The whole response, within the fetch time-out; the error is a transport
  // failure before any response or a body longer than the settings allow; a
  // time-out after the response is the response's readError.
  platform::Result<HttpResponse> fetch(const HttpRequest& request, std::stop_token stop = {});

 private:
  struct Session;
  std::unique_ptr<Session> acquire();
  void release(std::unique_ptr<Session> session);

  Settings settings_;
  void* share_ = nullptr;
  std::mutex shareMutex_[4];
  std::mutex poolMutex_;
  std::vector<std::unique_ptr<Session>> pool_;
};

// A request read whole (a token, a discovery, a session refresh) gets a minute
// in all, or its connect and response-header time-outs together when those are
// longer: a small answer still arriving after that is stalled, not slow.
inline constexpr std::chrono::seconds kMinFetchTimeout{60};
std::chrono::nanoseconds fetchTimeoutFor(std::chrono::nanoseconds connectTimeout,
                                         std::chrono::nanoseconds readTimeout);

// The one HTTP client of the process, made from the first caller's settings.
HttpClient& sharedHttpClient(const std::function<HttpClient::Settings()>& makeSettings);

// The kinds of libcurl's debug output.
enum class CurlDebug { Text, HeaderIn, HeaderOut, DataIn, DataOut, Other };

// What the QC_CURL_VERBOSE switch writes to standard error for one piece of
// libcurl's debug output, in libcurl's own style: texts and headers with the
// values of credential and cookie headers and the user names in texts redacted,
// and of any data only its size (the token request's body holds the secret).
std::string curlDebugText(CurlDebug kind, std::string_view data);

// Checks that a text is an absolute http or https URL that can be requested.
platform::Status checkRequestUrl(std::string_view method, std::string_view url);

}  // namespace quorlaneapi
