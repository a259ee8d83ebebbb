#pragma once

// Helpers shared by the streaming client's tests: a fake streaming API, a
// scripted HTTP server and proxy, and a stalling server on loopback ports, a
// logger that keeps its lines, and polling waits.

#include <httplib.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/logger.h"
#include "quorlaneapi/http_client.h"
#include "support/aurex_sim_process.h"
#include "syslog/support/tcp_receiver.h"

namespace quorlaneapi::testing {

using namespace std::chrono_literals;

// Keeps every line written to it.
class MemoryWriter : public platform::Writer {
 public:
  // Appends under the lock and wakes every waitFor so each one re-counts; it always reports
  // success.
  platform::Status write(std::string_view data) override {
    std::lock_guard lock(mutex_);
    text_.append(data);
    cv_.notify_all();
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Splits on '\n' only, so text after the last newline is not returned: "a\nb" gives just {"a"}.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string all = text();
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(all.substr(start, nl - start));
    return out;
  }
  // Counts matching lines, so a line holding needle twice counts once, unlike waitFor, which
  // counts occurrences across the whole text.
  size_t count(std::string_view needle) const {
    size_t n = 0;
    for (const auto& line : lines())
      n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  // Waits until the text holds needle at least `times` times.
  bool waitFor(std::string_view needle, size_t times = 1,
               std::chrono::milliseconds timeout = 20s) const {
    std::unique_lock lock(mutex_);
    // The predicate rescans all the text on each wake-up; pos moves past each match, so matches do
    // not overlap: "aaa" holds "aa" once.
    return cv_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (size_t pos = 0; (pos = text_.find(needle, pos)) != std::string::npos;
           pos += needle.size())
        ++n;
      return n >= times;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::string text_;
};

// A logger of its own that writes only into its MemoryWriter, for code that takes a logger; unlike
// ProcessLogCapture it leaves the process-wide log untouched.
struct LogCapture {
  std::shared_ptr<MemoryWriter> writer = std::make_shared<MemoryWriter>();
  std::shared_ptr<platform::Logger> logger = std::make_shared<platform::Logger>(writer, "", false);
};

// Routes the process-wide logger into memory for the life of the object.
struct ProcessLogCapture {
  std::shared_ptr<MemoryWriter> writer = std::make_shared<MemoryWriter>();
  // Members initialise in declaration order before the constructor body runs, so previous holds
  // the output that was in place before the swap. The destructor puts it back, so nested captures
  // unwind correctly only when destroyed in reverse order.
  std::shared_ptr<platform::Writer> previous = platform::processLog().output();
  ProcessLogCapture() { platform::processLog().setOutput(writer); }
  ~ProcessLogCapture() { platform::processLog().setOutput(previous); }
};

// The condition is checked before the deadline, so it is always evaluated at least once, and a
// zero timeout still returns true if it already holds. Otherwise it is polled every 5 ms.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A file that cannot be opened reads as an empty string, because the iterator over the failed
// stream yields nothing.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the file is complete on return;
  // any earlier content is truncated.
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh directory below the system's temporary directory.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string
    // passed through data().
    std::string pattern = (std::filesystem::temp_directory_path() / "qapi-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Removes the directory and everything written below it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct RecordedRequest {
  std::string method, path, query, body;
  std::map<std::string, std::string> headers;
  // Compares names case-insensitively and returns the first match in map order, or an empty
  // string, so a missing header and an empty value look alike.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0)
        return v;
    return {};
  }
};

// A fake streaming API: token, discovery, feeds and session refresh.
class FakeApi {
 public:
  // State for one partition, created on first use by operator[] in any handler or in push, endFeed
  // or failFeed.
  struct Feed {
    std::deque<std::string> pending;
    bool endNow = false;   // end the body cleanly
    bool failNow = false;  // drop the connection mid-body
    int connections = 0;
    int open = 0;      // streams of this partition served at this moment
    int mostOpen = 0;  // the most that were ever served at once
  };

  // Each handler calls record before taking mutex_, because record locks the same non-recursive
  // mutex itself.
  FakeApi() {
    server_.Post("/oauth2/token", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard lock(mutex_);
      ++tokenRequests_;
      res.set_content(tokenBody_, "application/json");
      // The sleep happens while mutex_ is held, so every other handler and setter waits out the
      // delay as well.
      if (tokenDelay_.count() > 0) {
        std::this_thread::sleep_for(tokenDelay_);
      }
    });
    server_.Get("/discover", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard lock(mutex_);
      ++discoveries_;
      res.status = discoveryStatus_;
      // An empty body set through setDiscovery means the reply is built from partitions_ and
      // interval_ at request time, so later setPartitions calls still take effect.
      res.set_content(discoveryBody_.empty() ? defaultDiscovery() : discoveryBody_,
                      "application/json");
    });
    server_.Get(R"(/feed/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const int partition = std::stoi(req.matches[1]);
      std::unique_lock lock(mutex_);
      auto& opened = feeds_[partition];
      ++opened.connections;
      // open counts streams of this partition being served now, and mostOpen keeps its peak. With
      // two overlapping connections both are 2; after one closes, open is 1 and mostOpen stays 2.
      // The notify lets waitForConnections see the new count.
      opened.mostOpen = std::max(opened.mostOpen, ++opened.open);
      cv_.notify_all();
      // Counted off once: when the server ends the body, before the client can
      // see the end, or else when the connection goes.
      auto counted = std::make_shared<bool>(true);
      // Shared by the provider and the release callback; the flag makes open drop once, whichever
      // runs first. It touches feeds_, so callers must hold mutex_.
      auto close = [this, partition, counted] {
        if (std::exchange(*counted, false))
          --feeds_[partition].open;
      };
      // A refused feed still counts as a connection, and its open count is undone at once.
      if (feedStatus_ != 200) {
        close();
        res.status = feedStatus_;
        res.set_content("unavailable", "text/plain");
        return;
      }
      // Released here because the provider runs later on the server thread and takes the lock
      // itself.
      lock.unlock();
      res.set_chunked_content_provider(
          "application/x-ndjson",
          [this, partition, close](size_t, httplib::DataSink& sink) {
            std::unique_lock lock(mutex_);
            auto& feed = feeds_[partition];
            cv_.wait(lock, [&] {
              return stopping_ || !feed.pending.empty() || feed.endNow || feed.failNow;
            });
            // Returning false aborts the stream, so a provider waiting here does not keep the
            // server's worker busy when the destructor stops it.
            if (stopping_)
              return false;
            std::string out;
            while (!feed.pending.empty()) {
              out += feed.pending.front();
              feed.pending.pop_front();
            }
            const bool end = std::exchange(feed.endNow, false);
            const bool fail = std::exchange(feed.failNow, false);
            // Both flags are consumed even when set together; failure then wins, because its
            // return comes before done().
            if (end || fail)
              close();
            lock.unlock();
            // Writes without the lock, so a slow reader does not block push or the other feeds.
            if (!out.empty() && !sink.write(out.data(), out.size()))
              return false;
            // Returning false without done() cuts the connection in the middle of the chunked
            // body, so the client never sees the terminating chunk.
            if (fail)
              return false;
            if (end)
              sink.done();
            return true;
          },
          [this, close](bool) {
            std::lock_guard lock(mutex_);
            close();
          });
    });
    server_.Post(R"(/refresh/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard lock(mutex_);
      ++refreshes_;
      res.status = refreshStatus_;
      // A 200 carries an empty body and any other status carries "refused"; the notify wakes
      // waitForRefreshes.
      res.set_content(refreshStatus_ == 200 ? "" : "refused", "text/plain");
      cv_.notify_all();
    });
    // One request per connection: a kept-alive connection would hold the
    // server's shutdown for its keep-alive time.
    server_.set_keep_alive_max_count(1);
    // The socket is bound before the thread starts, so port() and url() are valid as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  // stopping_ is set and every provider is woken before the server stops, so providers blocked in
  // cv_.wait return false and the server's workers can finish before the join.
  ~FakeApi() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      cv_.notify_all();
    }
    server_.stop();
    thread_.join();
  }

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  int port() const { return port_; }

  // A resource for each partition, refreshed every `interval` seconds.
  void setPartitions(std::vector<int> partitions, uint64_t interval = 1800) {
    // Affects only the generated discovery body; a non-empty body given to setDiscovery replaces
    // it.
    std::lock_guard lock(mutex_);
    partitions_ = std::move(partitions);
    interval_ = interval;
  }
  void setDiscovery(int status, std::string body) {
    std::lock_guard lock(mutex_);
    // The status applies to any body; an empty body falls back to the generated one.
    discoveryStatus_ = status;
    discoveryBody_ = std::move(body);
  }
  void setToken(std::string body) {
    std::lock_guard lock(mutex_);
    tokenBody_ = std::move(body);
  }
  void setTokenDelay(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    tokenDelay_ = d;
  }
  void setFeedStatus(int status) {
    std::lock_guard lock(mutex_);
    feedStatus_ = status;
  }
  void setRefreshStatus(int status) {
    std::lock_guard lock(mutex_);
    refreshStatus_ = status;
  }

  // The text is queued exactly as given, with no newline added, so callers supply the line ends of
  // the ndjson stream.
  void push(int partition, std::string text) {
    std::lock_guard lock(mutex_);
    feeds_[partition].pending.push_back(std::move(text));
    cv_.notify_all();
  }
  void endFeed(int partition) {
    std::lock_guard lock(mutex_);
    // endFeed and failFeed set one-shot flags. With two streams of a partition open, only the
    // provider that takes the lock first sees the flag and the pending text.
    feeds_[partition].endNow = true;
    cv_.notify_all();
  }
  void failFeed(int partition) {
    std::lock_guard lock(mutex_);
    feeds_[partition].failNow = true;
    cv_.notify_all();
  }
  bool waitForConnections(int partition, int n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    // Counts connections ever made, not those open now; operator[] may create the feed entry.
    return cv_.wait_for(lock, timeout, [&] { return feeds_[partition].connections >= n; });
  }
  bool waitForRefreshes(int n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return refreshes_ >= n; });
  }
  // The most streams of one partition that were ever served at the same time.
  int mostOpenStreams(int partition) const {
    std::lock_guard lock(mutex_);
    // Uses find, so asking does not create a Feed; a partition never seen gives 0.
    auto it = feeds_.find(partition);
    return it == feeds_.end() ? 0 : it->second.mostOpen;
  }
  int tokenRequests() const {
    std::lock_guard lock(mutex_);
    return tokenRequests_;
  }
  int discoveries() const {
    std::lock_guard lock(mutex_);
    return discoveries_;
  }
  int refreshes() const {
    std::lock_guard lock(mutex_);
    return refreshes_;
  }
  std::vector<RecordedRequest> requests(std::string_view pathPrefix = "") const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    // The default empty prefix matches every request; the copies let a test read them while the
    // server keeps recording.
    for (const auto& r : requests_)
      if (r.path.starts_with(pathPrefix))
        out.push_back(r);
    return out;
  }

 private:
  void record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.body = req.body;
    // The map keeps one value per name, so of a repeated header only the last one copied survives.
    for (const auto& [k, v] : req.headers)
      r.headers[k] = v;
    // The raw query as it came on the wire.
    const auto q = req.target.find('?');
    r.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
  }

  // Called with mutex_ held from the discovery handler; url needs no lock. It emits one resource
  // per partition in list order, so partitions {3} give a dataFeedURL ending in /feed/3?appId=test
  // and a refresh URL ending in /refresh/3.
  std::string defaultDiscovery() const {
    std::string out = R"({"meta":{"pagination":{"offset":0,"count":1,"total":1}},"resources":[)";
    for (size_t i = 0; i < partitions_.size(); ++i) {
      if (i > 0)
        out += ',';
      const int p = partitions_[i];
      out += fmt::format(
          R"({{"dataFeedURL":"{}?appId=test","sessionToken":{{"token":"session-secret-{}","expiration":"2030-01-02T03:04:05.5Z"}},"refreshActiveSessionURL":"{}","refreshActiveSessionInterval":{}}})",
          url(fmt::format("/feed/{}", p)), p, url(fmt::format("/refresh/{}", p)), interval_);
    }
    out += "]}";
    return out;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  // With this default, a test that never calls setPartitions gets one feed at /feed/0.
  std::vector<int> partitions_{0};
  uint64_t interval_ = 1800;
  int discoveryStatus_ = 200;
  std::string discoveryBody_;
  std::string tokenBody_ =
      R"({"access_token":"bearer-secret","expires_in":3600,"token_type":"bearer"})";
  std::chrono::milliseconds tokenDelay_{0};
  int feedStatus_ = 200;
  int refreshStatus_ = 200;
  int tokenRequests_ = 0;
  int discoveries_ = 0;
  int refreshes_ = 0;
  std::map<int, Feed> feeds_;
};

// A bare HTTP/1.1 server on a loopback port, plain or TLS, that answers as the
// test scripts it (also as no sound server would) and records every request as
// it came: a proxy sees absolute-form targets in the request line. One request
// per connection, served one after another.
class ScriptedServer {
 public:
  struct Request {
    std::string line;  // "POST /token HTTP/1.1"
    std::string head;  // the header lines
    std::string body;
    // Everything before the first space of the request line.
    std::string method() const { return line.substr(0, line.find(' ')); }
    std::string target() const {
      const size_t from = line.find(' ') + 1;
      return line.substr(from, line.find(' ', from) - from);
    }
    // Walks the CRLF-separated lines and matches only when the name is followed directly by ':',
    // compared case-insensitively. Only leading spaces of the value are stripped, and the first
    // match wins.
    std::string header(std::string_view name) const {
      for (size_t at = 0; at < head.size();) {
        const size_t end = std::min(head.find("\r\n", at), head.size());
        const std::string_view field(head.data() + at, end - at);
        if (field.size() > name.size() && field[name.size()] == ':' &&
            ::strncasecmp(field.data(), name.data(), name.size()) == 0) {
          std::string_view value = field.substr(name.size() + 1);
          while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
          return std::string(value);
        }
        at = end + 2;
      }
      return {};
    }
  };
  // The whole response to a request, status line to body.
  using Answer = std::function<std::string(const Request&)>;
  struct Tls {
    std::string certFile, keyFile;
  };

  // Always adds Content-Length and Connection: close. Caller headers must each end in CRLF, as
  // forwardTo's "Content-Type: ...\r\n" does.
  static std::string response(std::string_view status, std::string_view headers,
                              std::string_view body) {
    return fmt::format("HTTP/1.1 {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                       headers, body.size(), body);
  }

  // With TLS, the chain and key are loaded from PEM files before the socket opens, and a failure
  // throws. The port is known before the serve thread starts.
  explicit ScriptedServer(Answer answer, std::optional<Tls> tls = std::nullopt)
      : answer_(std::move(answer)) {
    if (tls) {
      tls_ = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_chain_file(tls_, tls->certFile.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(tls_, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot load the test certificate");
    }
    listener_ = testsupport::boundLoopbackSocket(SOCK_STREAM);
    if (listener_ < 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = testsupport::localPort(listener_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    // Set before the shutdown so that, when the pending accept fails, serve leaves its loop
    // instead of accepting again.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // ends the accept that waits
    thread_.join();
    ::close(listener_);
    if (tls_ != nullptr)
      SSL_CTX_free(tls_);
  }

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ != nullptr ? "https" : "http", port_, path);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> requestLines() const {
    std::vector<std::string> out;
    for (const auto& r : requests())
      out.push_back(r.line);
    return out;
  }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED)
          continue;
        return;
      }
      // A peer that never sends cannot hold the server for ever.
      const timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = nullptr;
      // A failed handshake drops the connection without recording anything, and the loop takes the
      // next one.
      if (tls_ != nullptr) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(fd);
          continue;
        }
      }
      exchange(fd, ssl);
      if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(fd);
    }
  }

  // Reads until a blank line ends the head, then reads the body up to Content-Length; chunked
  // bodies are not decoded. A request is recorded only when complete, so an early close or timeout
  // records and sends nothing.
  void exchange(int fd, SSL* ssl) {
    auto receive = [&](char* buf, int size) {
      return ssl != nullptr ? SSL_read(ssl, buf, size) : static_cast<int>(::recv(fd, buf, size, 0));
    };
    std::string data;
    char buf[4096];
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      const int n = receive(buf, sizeof buf);
      if (n <= 0)
        return;
      data.append(buf, n);
    }
    Request r;
    const size_t lineEnd = data.find("\r\n");
    r.line = data.substr(0, lineEnd);
    // The head keeps the CRLF of its last line: for "GET / HTTP/1.1\r\nA: b\r\n\r\n", lineEnd is
    // 14, headEnd is 20, and head is "A: b\r\n".
    r.head = data.substr(lineEnd + 2, headEnd - lineEnd);
    const std::string length = r.header("Content-Length");
    // Without Content-Length the body is empty; bytes already read past the head become the start
    // of the body.
    const size_t want = length.empty() ? 0 : std::stoul(length);
    r.body = data.substr(headEnd + 4);
    while (r.body.size() < want) {
      const int n = receive(buf, sizeof buf);
      if (n <= 0)
        return;
      r.body.append(buf, n);
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(r);
    }
    // Called outside the lock, so an Answer may itself call requests().
    const std::string out = answer_(r);
    // Loops over partial writes; on plain sockets MSG_NOSIGNAL keeps a closed peer from raising
    // SIGPIPE.
    for (size_t sent = 0; sent < out.size();) {
      const int n =
          ssl != nullptr
              ? SSL_write(ssl, out.data() + sent, static_cast<int>(out.size() - sent))
              : static_cast<int>(::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL));
      if (n <= 0)
        return;
      sent += n;
    }
  }

  Answer answer_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// The answer of a proxy that hands every request (absolute form) on to the
// server on a loopback port, and that server's answer back.
inline ScriptedServer::Answer forwardTo(int port) {
  return [port](const ScriptedServer::Request& r) {
    const std::string target = r.target();
    const size_t scheme = target.find("://");
    const size_t path = scheme == std::string::npos ? scheme : target.find('/', scheme + 3);
    if (path == std::string::npos)
      return ScriptedServer::response("400 Bad Request", "", "not an absolute-form target");
    // A new upstream client for each request; no response from it yields 502.
    httplib::Client upstream("127.0.0.1", port);
    httplib::Headers headers;
    if (auto auth = r.header("Authorization"); !auth.empty())
      headers.emplace("Authorization", auth);
    const std::string where = target.substr(path);
    auto res = r.method() == "POST"
                   ? upstream.Post(where.c_str(), headers, r.body, r.header("Content-Type").c_str())
                   : upstream.Get(where.c_str(), headers);
    if (!res)
      return ScriptedServer::response("502 Bad Gateway", "", "");
    return ScriptedServer::response(
        fmt::format("{} Forwarded", res->status),
        fmt::format("Content-Type: {}\r\n", res->get_header_value("Content-Type")), res->body);
  };
}

// A certificate for 127.0.0.1, made once, for the TLS test servers.
inline const ScriptedServer::Tls& loopbackTls() {
  // The directory is a function-local static, so the certificate files stay until the program
  // exits. If making the certificate throws, the static is left uninitialised and the next call
  // tries again.
  static TempDir dir;
  static const ScriptedServer::Tls tls = [] {
    auto made = testsupport::AurexSimProcess::makeLoopbackCertificate(dir.path());
    if (!made)
      throw std::runtime_error(made.error().text());
    return ScriptedServer::Tls{made->first, made->second};
  }();
  return tls;
}

// An HTTP client that trusts the loopback certificate.
inline std::shared_ptr<HttpClient> loopbackTlsClient() {
  HttpClient::Settings settings;
  settings.connectTimeout = 5s;
  settings.readTimeout = 5s;
  // The client verifies servers against the loopback certificate, and the short timeouts make a
  // stall fail a test quickly.
  settings.caFile = loopbackTls().certFile;
  return std::make_shared<HttpClient>(settings);
}

// A server on a loopback port that takes each request whole and then answers
// as told: in full, never, or one byte at a time for ever.
class StallingServer {
 public:
  enum class Mode {
    Answer,          // the response given to answerWith(), then the connection closes
    Silent,          // never a byte
    TrickleHeaders,  // a status line, then a header line that never ends
    TrickleBody,     // headers, then a body that never ends
  };

  StallingServer() {
    listener_ = testsupport::boundLoopbackSocket(SOCK_STREAM);
    if (listener_ < 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("stalling server: no loopback port");
    port_ = testsupport::localPort(listener_);
    // Created before the acceptor starts, because every poll in the server also waits on this
    // descriptor.
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~StallingServer() {
    const uint64_t one = 1;
    // The event stays readable: every wait of the server sees it.
    [[maybe_unused]] auto written = ::write(stop_, &one, sizeof one);
    // The acceptor is joined first, so no connection thread is added while clear() destroys the
    // jthreads, each of which joins when its serve loop sees the stop event.
    acceptor_.join();
    connections_.clear();
    ::close(listener_);
    ::close(stop_);
  }

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  void setMode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  // Answers every later request with status 200 and this body.
  void answerWith(std::string body) {
    std::lock_guard lock(mutex_);
    mode_ = Mode::Answer;
    body_ = std::move(body);
  }
  bool waitForRequests(int n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_ >= n; });
  }
  // Waits until the client has closed n stalled connections.
  bool waitForAbandoned(int n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return abandoned_ >= n; });
  }

 private:
  // Waits for the connection to be readable; false when the server stops.
  // With a tick, returns true with *ticked set when the tick passed first.
  bool wait(int fd, int tickMs = -1, bool* ticked = nullptr) {
    // A tick of -1 blocks indefinitely, and n is 0 only on timeout. The result is false on a poll
    // error or whenever the stop event is readable, even if fd is readable too.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
    const int n = ::poll(fds, 2, tickMs);
    if (ticked != nullptr)
      *ticked = n == 0;
    return n >= 0 && (fds[1].revents & POLLIN) == 0;
  }

  void acceptLoop() {
    while (wait(listener_)) {
      // Each accepted connection gets its own jthread, which closes fd when serve returns; a
      // failed accept just goes back to waiting.
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Reads the request head and as much body as its Content-Length says.
  bool readRequest(int fd) {
    // Returns false when the server stops or the peer closes before the full request arrives.
    std::string in;
    size_t bodyStart = std::string::npos;
    size_t length = 0;
    char buf[4096];
    while (bodyStart == std::string::npos || in.size() < bodyStart + length) {
      if (!wait(fd))
        return false;
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0)
        return false;
      in.append(buf, static_cast<size_t>(got));
      if (bodyStart == std::string::npos) {
        const size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos)
          continue;
        bodyStart = end + 4;
        // The head is lowercased for the search, and the leading "\r\n" in the pattern means only
        // a header line matches. The 17 skips "\r\ncontent-length:", and stoul skips the spaces
        // that follow.
        std::string head = in.substr(0, end);
        for (auto& c : head)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
          length = std::stoul(head.substr(at + 17));
      }
    }
    return true;
  }

  void serve(int fd) {
    if (!readRequest(fd))
      return;
    Mode mode;
    std::string body;
    {
      // Mode and body are copied when the request has been read, so setMode and answerWith affect
      // only requests read afterwards.
      std::lock_guard lock(mutex_);
      ++requests_;
      mode = mode_;
      body = body_;
      cv_.notify_all();
    }
    std::string out;
    switch (mode) {
      case Mode::Answer:
        out = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
            "Connection: close\r\n\r\n{}",
            body.size(), body);
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        return;
      case Mode::Silent:
        break;
      case Mode::TrickleHeaders:
        out = "HTTP/1.1 200 OK\r\nX-Never-Ends: ";
        break;
      case Mode::TrickleBody:
        out =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{";
        break;
    }
    // Silent mode leaves out empty and sends nothing at all.
    if (!out.empty() && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0)
      return;
    // Until the client gives up: a byte every tick, or nothing at all.
    char buf[256];
    // The trickle modes tick every 100 ms and send a space on each timeout. A readable socket is
    // read, and anything the client sends is discarded. Silent mode waits without a tick, so only
    // the client closing or the stop event ends it. When the server stops, serve returns without
    // counting the connection as abandoned.
    for (;;) {
      bool ticked = false;
      if (!wait(fd, mode == Mode::Silent ? -1 : 100, &ticked))
        return;
      const bool gone =
          ticked ? ::send(fd, " ", 1, MSG_NOSIGNAL) < 0 : ::recv(fd, buf, sizeof buf, 0) <= 0;
      if (gone)
        break;
    }
    std::lock_guard lock(mutex_);
    ++abandoned_;
    cv_.notify_all();
  }

  int listener_ = -1;
  int stop_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  // A list lets threads be added without moving the ones already running; each jthread joins when
  // destroyed.
  std::list<std::jthread> connections_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Until setMode or answerWith is called, every request gets no answer at all.
  Mode mode_ = Mode::Silent;
  std::string body_;
  int requests_ = 0;
  int abandoned_ = 0;
};

}  // namespace quorlaneapi::testing
