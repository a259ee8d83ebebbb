#include "quorlaneapi/http_client.h"

#include <curl/curl.h>

#include <strings.h>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "platform/text.h"

namespace quorlaneapi {

namespace {

constexpr const char* kUserAgent = "vt.quorlaneclient/" QC_VERSION;
constexpr long kReadBufferSize = 64 * 1024;

using Clock = std::chrono::steady_clock;

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0')
      return v;
  }
  return {};
}

// "Get", "Post": how a failed request names its method in error texts.
std::string methodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i)
    out += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                    : std::tolower(static_cast<unsigned char>(method[i])));
  return out;
}

platform::Error requestError(const HttpRequest& request, std::string_view reason) {
  return platform::Error(fmt::format("{} {}: {}", methodWord(request.method),
                                     platform::quote(platform::maskUrlUserinfo(request.url)),
                                     reason));
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void*) {
  static constexpr std::pair<curl_infotype, CurlDebug> kKinds[] = {
      {CURLINFO_TEXT, CurlDebug::Text},
      {CURLINFO_HEADER_IN, CurlDebug::HeaderIn},
      {CURLINFO_HEADER_OUT, CurlDebug::HeaderOut},
      {CURLINFO_DATA_IN, CurlDebug::DataIn},
      {CURLINFO_DATA_OUT, CurlDebug::DataOut}};
  CurlDebug kind = CurlDebug::Other;
  for (const auto& [curlType, ours] : kKinds) {
    if (curlType == type)
      kind = ours;
  }
  const std::string text = curlDebugText(kind, std::string_view(data, size));
  if (!text.empty())
    std::fwrite(text.data(), 1, text.size(), stderr);
  return 0;
}

long toMillis(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::min<int64_t>(ms, INT_MAX));
}

}  // namespace

void HttpRequest::setHeader(std::string_view name, std::string value) {
  for (auto& [n, v] : headers) {
    if (equalsNoCase(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsNoCase(n, name))
      return &v;
  }
  return nullptr;
}

void HttpTransfer::wake() {
  std::lock_guard lock(wakeMutex_);
  wakePending_ = true;
  if (multi_ != nullptr)
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

std::string curlDebugText(CurlDebug kind, std::string_view data) {
  static constexpr std::string_view kRedacted = "[REDACTED]";
  if (kind == CurlDebug::DataIn || kind == CurlDebug::DataOut)
    return fmt::format("{} [{} bytes data]\n", kind == CurlDebug::DataIn ? '{' : '}', data.size());
  if (kind == CurlDebug::Other)
    return {};
  const std::string_view prefix = kind == CurlDebug::Text       ? "* "
                                  : kind == CurlDebug::HeaderIn ? "< "
                                                                : "> ";
  std::string out;
  // A piece may hold several lines: the request's headers come as one.
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl == std::string_view::npos ? data.size() : nl + 1);
    data.remove_prefix(line.size());
    std::string_view ending = line.substr(line.find_last_not_of("\r\n") + 1);
    line.remove_suffix(ending.size());
    std::string shown;
    if (kind == CurlDebug::Text) {
      // "Server auth using Basic with user 'name'"
      shown = line.find("://") != std::string_view::npos ? platform::maskUrlUserinfo(line)
                                                         : std::string(line);
      if (const size_t user = shown.find("with user "); user != std::string::npos)
        shown = shown.substr(0, user) + "with user " + std::string(kRedacted);
    } else {
      shown = std::string(line);
      const size_t colon = line.find(':');
      const std::string_view name = platform::trimSpace(line.substr(0, colon));
      for (const std::string_view secret :
           {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"}) {
        if (colon != std::string_view::npos && equalsNoCase(name, secret))
          shown = fmt::format("{}: {}", name, kRedacted);
      }
    }
    out += prefix;
    out += shown;
    out += ending.empty() ? std::string_view("\n") : ending;
  }
  return out;
}

ProxySettings ProxySettings::fromEnvironment() {
  static const ProxySettings fromStart{envAny("HTTP_PROXY", "http_proxy"),
                                       envAny("HTTPS_PROXY", "https_proxy"),
                                       envAny("NO_PROXY", "no_proxy")};
  return fromStart;
}

HttpClient::Settings HttpClient::Settings::fromEnvironment(std::chrono::nanoseconds connectTimeout,
                                                           std::chrono::nanoseconds readTimeout,
                                                           std::chrono::nanoseconds keepAlive) {
  Settings s;
  s.connectTimeout = connectTimeout;
  s.readTimeout = readTimeout;
  s.keepAlive = keepAlive;
  s.fetchTimeout = fetchTimeoutFor(connectTimeout, readTimeout);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr)
    s.caFile = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr)
    s.caDir = d;
  s.proxy = ProxySettings::fromEnvironment();
  return s;
}

std::chrono::nanoseconds fetchTimeoutFor(std::chrono::nanoseconds connectTimeout,
                                         std::chrono::nanoseconds readTimeout) {
  // A time-out <= 0 is no limit and adds nothing; the sum saturates.
  std::chrono::nanoseconds::rep sum = 0;
  if (__builtin_add_overflow(std::max<int64_t>(connectTimeout.count(), 0),
                             std::max<int64_t>(readTimeout.count(), 0), &sum))
    return std::chrono::nanoseconds::max();
  return std::max<std::chrono::nanoseconds>(kMinFetchTimeout, std::chrono::nanoseconds(sum));
}

// One easy handle inside its own multi handle: the multi handle keeps the
// idle connections of earlier requests for reuse and can be woken from
// another thread while it waits.
struct HttpClient::Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Session() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Session() {
    if (easy != nullptr)
      curl_easy_cleanup(easy);
    if (multi != nullptr)
      curl_multi_cleanup(multi);
  }
};

HttpClient::HttpClient(Settings settings) : settings_(std::move(settings)) {
  globalInit();
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(
      share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<HttpClient*>(self)->shareMutex_[data % 4].lock();
      });
  curl_share_setopt(
      share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* self) {
        static_cast<HttpClient*>(self)->shareMutex_[data % 4].unlock();
      });
  share_ = share;
}

HttpClient::~HttpClient() {
  pool_.clear();
  curl_share_cleanup(static_cast<CURLSH*>(share_));
}

std::unique_ptr<HttpClient::Session> HttpClient::acquire() {
  {
    std::lock_guard lock(poolMutex_);
    if (!pool_.empty()) {
      auto s = std::move(pool_.back());
      pool_.pop_back();
      return s;
    }
  }
  return std::make_unique<Session>();
}

void HttpClient::release(std::unique_ptr<Session> session) {
  // A few idle sessions (and their connections) are kept; the rest are closed.
  constexpr size_t kMaxIdle = 8;
  std::lock_guard lock(poolMutex_);
  if (pool_.size() < kMaxIdle)
    pool_.push_back(std::move(session));
}

platform::Status checkRequestUrl(std::string_view method, std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  HttpRequest r;
  r.method = std::string(method);
  r.url = std::string(url);
  if (!parsed)
    return platform::fail(fmt::format(
        "parse {}: {}", platform::quote(platform::maskUrlUserinfo(url)), parsed.error().message()));
  const auto scheme = parsed->scheme();
  if (!equalsNoCase(scheme, "http") && !equalsNoCase(scheme, "https"))
    return platform::fail(
        requestError(r, fmt::format("unsupported protocol scheme {}", platform::quote(scheme))));
  if (parsed->encoded_host().empty())
    return platform::fail(requestError(r, "no Host in request URL"));
  return {};
}

namespace {

// What the libcurl callbacks of one transfer share.
struct TransferState {
  HttpTransfer* transfer = nullptr;
  bool requestSent = false;
  Clock::time_point requestSentAt;
  bool headersDone = false;
  int status = 0;
  std::string statusText;
  bool hasLocation = false;
  bool followRedirects = true;
  bool responded = false;
  bool ended = false;
  bool bodySinceRead = false;  // onBody ran since the last onReadEnd
  std::exception_ptr fault;
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& st = *static_cast<TransferState*>(user);
  const size_t len = size * count;
  if (st.responded || st.ended)
    return len;  // trailers of the final response
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n'))
      rest.remove_suffix(1);
    while (!rest.empty() && rest.front() == ' ')
      rest.remove_prefix(1);
    st.statusText = std::string(rest);
    st.status = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
      st.status = st.status * 10 + (rest[i] - '0');
    st.hasLocation = false;
    return len;
  }
  if (line.size() >= 9 && ::strncasecmp(line.data(), "location:", 9) == 0) {
    st.hasLocation = true;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    if (st.status >= 100 && st.status < 200)
      return len;  // an interim response; the real one follows
    st.headersDone = true;
    const bool redirect = (st.status == 301 || st.status == 302 || st.status == 303 ||
                           st.status == 307 || st.status == 308) &&
                          st.hasLocation && st.followRedirects;
    if (redirect)
      return len;  // libcurl follows it; the next response is the one that counts
    st.responded = true;
    try {
      if (!st.transfer->onResponse(st.status, st.statusText)) {
        st.ended = true;
        return 0;
      }
    } catch (...) {
      st.fault = std::current_exception();
      st.ended = true;
      return 0;
    }
  }
  return len;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto& st = *static_cast<TransferState*>(user);
  const size_t len = size * count;
  if (!st.responded)
    return len;  // the body of a redirect
  if (st.ended)
    return 0;
  st.bodySinceRead = true;
  try {
    if (!st.transfer->onBody(std::string_view(data, len))) {
      st.ended = true;
      return 0;
    }
  } catch (...) {
    st.fault = std::current_exception();
    st.ended = true;
    return 0;
  }
  return len;
}

int onRequestStart(void* user, char*, char*, int, int) {
  auto& st = *static_cast<TransferState*>(user);
  st.requestSent = true;
  st.requestSentAt = Clock::now();
  st.headersDone = false;
  return CURL_PREREQFUNC_OK;
}

bool isLoopbackHost(const boost::urls::url_view& url) {
  if (url.host_type() == boost::urls::host_type::ipv4)
    return url.host_ipv4_address().is_loopback();
  if (url.host_type() == boost::urls::host_type::ipv6)
    return url.host_ipv6_address().is_loopback();
  const auto host = url.encoded_host();
  return equalsNoCase(host, "localhost");
}

}  // namespace

TransferOutcome HttpClient::run(const HttpRequest& request, HttpTransfer& transfer,
                                std::stop_token stop, std::chrono::nanoseconds totalTimeout) {
  TransferOutcome outcome;
  if (auto ok = checkRequestUrl(request.method, request.url); !ok) {
    outcome.error = ok.error();
    return outcome;
  }
  const auto url = boost::urls::parse_uri(request.url).value();
  const bool https = equalsNoCase(url.scheme(), "https");

  auto session = acquire();
  CURL* easy = session->easy;
  CURLM* multi = session->multi;
  curl_easy_reset(easy);

  TransferState st;
  st.transfer = &transfer;
  st.followRedirects = request.followRedirects;
  char errorText[CURL_ERROR_SIZE] = {0};

  curl_slist* headerList = nullptr;
  for (const auto& [name, value] : request.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headerList = curl_slist_append(headerList, line.c_str());
  }
  // Only the headers the caller set (and Host, length, encoding) go out.
  if (request.header("Accept") == nullptr)
    headerList = curl_slist_append(headerList, "Accept:");
  headerList = curl_slist_append(headerList, "Expect:");

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // API gateways and firewalls commonly refuse requests that name no client.
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (std::getenv("QC_CURL_VERBOSE")) {
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &onDebug);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // What began encrypted stays encrypted: no redirect from https to http.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(share_));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
  // No limit is a very long one: libcurl reads 0 as its own default of 300 s.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   settings_.connectTimeout.count() > 0 ? toMillis(settings_.connectTimeout)
                                                        : static_cast<long>(INT_MAX));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  if (settings_.keepAlive.count() > 0) {
    const long secs = std::max<long>(
        1, static_cast<long>(
               std::chrono::duration_cast<std::chrono::seconds>(settings_.keepAlive).count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, secs);
  }
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!settings_.caFile.empty())
    curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.caFile.c_str());
  if (!settings_.caDir.empty())
    curl_easy_setopt(easy, CURLOPT_CAPATH, settings_.caDir.c_str());
  // The proxy is always set explicitly so that libcurl never reads the
  // environment itself; loopback addresses are never proxied.
  const std::string proxy = isLoopbackHost(url) ? std::string()
                            : request.proxy     ? *request.proxy
                            : https             ? settings_.proxy.https
                                                : settings_.proxy.http;
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, settings_.proxy.noProxy.c_str());

  if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
    }
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBodyData);
  // What one read of the socket may bring: a stream that is behind catches
  // up in reads of many events, whatever the server's chunks.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReadBufferSize);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &onRequestStart);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &st);
  if (totalTimeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, toMillis(totalTimeout));

  curl_multi_add_handle(multi, easy);
  bool wakePending = false;
  {
    std::lock_guard lock(transfer.wakeMutex_);
    transfer.multi_ = multi;
    wakePending = transfer.wakePending_;
  }
  if (wakePending)
    curl_multi_wakeup(multi);
  std::stop_callback onStop(stop, [&transfer] { transfer.wake(); });

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    curl_multi_perform(multi, &running);
    if (std::exchange(st.bodySinceRead, false) && !st.fault) {
      try {
        transfer.onReadEnd();
      } catch (...) {
        st.fault = std::current_exception();
      }
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (st.fault || st.ended)
      break;
    if (finished)
      break;
    if (stop.stop_requested()) {
      outcome.cancelled = true;
      break;
    }
    {
      std::unique_lock lock(transfer.wakeMutex_);
      wakePending = std::exchange(transfer.wakePending_, false);
    }
    if (wakePending) {
      bool goOn = true;
      try {
        goOn = transfer.onWake();
      } catch (...) {
        st.fault = std::current_exception();
      }
      if (st.fault)
        break;
      if (!goOn) {
        st.ended = true;
        break;
      }
    }
    // Wait for the socket, a wake-up, libcurl's own timers, or the response-header deadline.
    int waitMs = 60 * 60 * 1000;
    if (settings_.readTimeout.count() > 0 && st.requestSent && !st.headersDone) {
      const auto left = st.requestSentAt + settings_.readTimeout - Clock::now();
      if (left <= Clock::duration::zero()) {
        outcome.error = requestError(request, "timeout awaiting response headers");
        break;
      }
      waitMs = static_cast<int>(std::min<long>(waitMs, toMillis(left)));
    }
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
  }

  {
    std::lock_guard lock(transfer.wakeMutex_);
    transfer.multi_ = nullptr;
  }
  curl_multi_remove_handle(multi, easy);
  curl_slist_free_all(headerList);
  release(std::move(session));

  if (st.fault)
    std::rethrow_exception(st.fault);
  outcome.responded = st.responded;
  outcome.endedByCallback = st.ended;
  if (finished && result != CURLE_OK && !st.ended) {
    const char* reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
    outcome.error = requestError(request, reason);
  } else if (outcome.cancelled) {
    outcome.error = requestError(request, "request cancelled");
  }
  return outcome;
}

namespace {

class CollectingTransfer : public HttpTransfer {
 public:
  CollectingTransfer(HttpResponse& response, size_t maxBody)
      : response_(response), maxBody_(maxBody) {}
  bool onResponse(int status, std::string_view statusText) override {
    response_.status = status;
    response_.statusText = std::string(statusText);
    return true;
  }
  bool onBody(std::string_view data) override {
    if (data.size() > maxBody_ - response_.body.size()) {
      tooLong_ = true;
      return false;
    }
    response_.body.append(data);
    return true;
  }
  bool tooLong() const { return tooLong_; }

 private:
  HttpResponse& response_;
  const size_t maxBody_;
  bool tooLong_ = false;
};

}  // namespace

platform::Result<HttpResponse> HttpClient::fetch(const HttpRequest& request, std::stop_token stop) {
  HttpResponse response;
  CollectingTransfer transfer(response, settings_.maxBody);
  TransferOutcome outcome = run(request, transfer, stop, settings_.fetchTimeout);
  if (transfer.tooLong())
    return platform::fail(requestError(
        request, fmt::format("response body too long: more than {} bytes", settings_.maxBody)));
  if (!outcome.responded)
    return platform::fail(outcome.error.value_or(requestError(request, "no response")));
  if (outcome.error)
    response.readError = outcome.error;
  return response;
}

HttpClient& sharedHttpClient(const std::function<HttpClient::Settings()>& makeSettings) {
  static std::once_flag once;
  // Lives as long as the process: every client of it may still be winding down at exit.
  static HttpClient* client = nullptr;
  std::call_once(once, [&] { client = new HttpClient(makeSettings()); });
  return *client;
}

}  // namespace quorlaneapi
