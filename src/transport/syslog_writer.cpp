/*
 * Sends syslog messages to a network receiver over UDP or TCP, with optional TLS and RELP, and
 * builds the TLS client contexts and message headers it uses. `NetSyslogWriter::dial` checks the
 * options, connects, and picks the hostname that goes in each header. Each write formats a whole
 * run of messages into `wire_`, records where each record ends in `wireEnds_`, and sends from the
 * first record not yet sent. On failure it drops the connection, redials at most once and resends.
 * `mutex_` guards the connection and buffers. `closed_`, `interrupted_` and the `wakeFd_` eventfd
 * let `Close` and `Interrupt` end any wait from another thread.
 */
#include "transport/syslog_writer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>

#include "platform/logger.h"
#include "platform/text.h"
#include "transport/connection.h"

namespace transport {

using platform::Error;
using platform::fail;
using platform::formatDuration;
using platform::saturatingAdd;
using platform::utf8Prefix;

// Drains the whole OpenSSL error queue so later calls do not see stale entries, but keeps only the
// first (oldest) message. It returns `fallback` when the queue was empty.
std::string takeSslErrors(std::string_view fallback) {
  std::string out;
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    // Later entries are discarded, yet the loop continues so the queue ends empty.
    if (out.empty())
      out = buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

namespace {

// A priority is facility << 3 | severity. For example, a configured 134 (facility 16, severity 6)
// masks to 128, and with severity 3 becomes 131.
constexpr int kFacilityMask = 0xf8;
constexpr int kSeverityMask = 0x07;

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a
// connection the peer has reset; this one sends with MSG_NOSIGNAL instead, so
// a dead syslog server is an error value, not the end of the process.
int sendNoSignal(BIO* bio, const char* data, int length) {
  // The descriptor is the one `connect` attached with `BIO_set_fd`.
  const int fd = static_cast<int>(BIO_get_fd(bio, nullptr));
  // Setting the retry flag on a would-block error lets `SSL_write` report `SSL_ERROR_WANT_WRITE`
  // for the nonblocking socket instead of a hard failure.
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

// Built once, under C++'s thread-safe static initialisation. Every callback except write is copied
// from the stock socket method, so reads and controls behave exactly as before. The method is
// never freed.
BIO_METHOD* socketMethodWithoutSigpipe() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    BIO_meth_set_write(m, sendNoSignal);
    BIO_meth_set_read(m, BIO_meth_get_read(base));
    BIO_meth_set_puts(m, BIO_meth_get_puts(base));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

// "host:port" or "[v6]:port" into its two parts.
bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  // Splitting at the last colon keeps an IPv6 literal's colons in the host. For example,
  // "[::1]:514" gives host "::1" and port "514". An address without a colon, or one ending in ":",
  // is rejected.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return false;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
    h = h.substr(1, h.size() - 2);
  host.assign(h);
  port.assign(address.substr(colon + 1));
  return !port.empty();
}

// Renders "ip:port", or "[ip]:port" for IPv6. Any other family gives "".
std::string socketAddressText(const sockaddr_storage& sa) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(in->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(in6->sin6_port));
  }
  return "";
}

// Returns "" when `getsockname` fails. The result labels errors and is the hostname fallback in
// `dial`.
std::string localAddressOf(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return "";
  return socketAddressText(sa);
}

std::string machineHostname() {
  char name[256] = "";
  // The zeroed buffer and the size less one keep the name terminated even if `gethostname`
  // truncates it.
  if (::gethostname(name, sizeof name - 1) != 0)
    return "";
  return name;
}

}  // namespace

// Produces local time to the second, always 19 characters before the zone, which
// `rfc5424SyslogFormat` relies on. The zone comes from `tm_gmtoff`. For example, -16200 seconds
// gives sign '-', 16200/3600 = 4 and 270 % 60 = 30, so "-04:30". An offset of zero gives "Z".
std::string rfc3339Local(SystemTime time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0)
    offset = -offset;
  out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset / 60) % 60);
  return out;
}

// The priority is followed by a blank, and the text goes out unchanged with no header sanitising.
std::string defaultSyslogFormat(int priority, std::string_view hostname, std::string_view tag,
                                std::string_view text) {
  return fmt::format("<{}> {} {} {}[{}]: {}", priority,
                     rfc3339Local(std::chrono::system_clock::now()), hostname, tag, ::getpid(),
                     text);
}

// Ignores everything but the text. `SetFormatter` recognises this exact function by address to
// take the copy-free path in `appendWire`.
std::string bareSyslogFormat(int, std::string_view, std::string_view, std::string_view text) {
  return std::string(text);
}

namespace {

// An RFC 5424 header field: printable US-ASCII without blanks, at most `limit`
// characters, "-" when empty (the nil value).
std::string headerField(std::string_view text, size_t limit) {
  // The limit counts bytes and is applied before substitution. Whether char is signed or not, each
  // byte outside 0x21..0x7e, UTF-8 bytes included, becomes '_'.
  std::string out;
  for (const char c : text.substr(0, std::min(text.size(), limit)))
    out += c > ' ' && c < 127 ? c : '_';
  return out.empty() ? "-" : out;
}

}  // namespace

// Hostname and tag are sanitised to 255 and 32 bytes. The message text is appended unchanged.
std::string rfc3164SyslogFormat(int priority, std::string_view hostname, std::string_view tag,
                                std::string_view text) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  ::localtime_r(&t, &local);
  // Indexed by `tm_mon`, which runs 0..11.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Dec  7 09:05:01": the day is padded with a blank, not a zero.
  return fmt::format("<{}>{} {:2} {:02}:{:02}:{:02} {} {}[{}]: {}", priority, kMonths[local.tm_mon],
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     headerField(hostname, 255), headerField(tag, 32), ::getpid(), text);
}

// RFC 5424 version 1 with microsecond time. The process id is PROCID, and MSGID and structured
// data are both the nil "-". The app-name is limited to 48 bytes.
std::string rfc5424SyslogFormat(int priority, std::string_view hostname, std::string_view tag,
                                std::string_view text) {
  const auto now = std::chrono::system_clock::now();
  // The seconds' fraction goes between the seconds and the zone.
  std::string time = rfc3339Local(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch() %
                                                                            std::chrono::seconds(1))
                          .count();
  // Position 19 is just after the seconds of `rfc3339Local`'s text. The fraction therefore lands
  // before "Z" or the "+hh:mm" offset, as in "...:05.042317+02:00".
  time.insert(19, fmt::format(".{:06}", micros));
  return fmt::format("<{}>1 {} {} {} {} - - {}", priority, time, headerField(hostname, 255),
                     headerField(tag, 48), ::getpid(), text);
}

// Reads to end of file, retrying reads interrupted by a signal. The descriptor is closed on every
// path.
Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(Error::system("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // Saved before `close`, which may overwrite `errno`.
      const int err = errno;
      ::close(fd);
      return fail(Error::system("read", path, err));
    }
    if (n == 0)
      break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// ---------------------------------------------------------------------------
// TLS configuration

Result<std::shared_ptr<TlsClientConfig>> TlsClientConfig::withSystemRoots() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr)
    return fail(takeSslErrors("cannot create a TLS context"));
  // Once the config owns `ctx`, each failure return below frees it through `~TlsClientConfig`.
  std::shared_ptr<TlsClientConfig> config(new TlsClientConfig(ctx));
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    return fail(takeSslErrors("cannot require TLS 1.2"));
  // With no callback, a server chain that does not verify against the store fails the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Reads SSL_CERT_FILE and SSL_CERT_DIR, else the distribution's bundle.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1)
    return fail(takeSslErrors("cannot load the system's trusted certificates"));
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  return config;
}

TlsClientConfig::~TlsClientConfig() {
  SSL_CTX_free(ctx_);
}

// Adds each plain PEM certificate to the context's trust store and returns how many were added. A
// certificate the store rejects, such as a duplicate, is not counted. Input with no certificate
// returns 0.
size_t TlsClientConfig::appendCertsFromPem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr)
    return 0;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
  size_t added = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Returns non-1 both at end of input and at a malformed block, so blocks after a bad one are
    // never read.
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1)
      break;
    // Only plain certificate blocks count; keys and encrypted blocks are skipped.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, length)) {
        if (X509_STORE_add_cert(store, cert) == 1)
          ++added;
        X509_free(cert);
      }
    }
    // `PEM_read_bio` allocates all three buffers on each successful read, so they are freed every
    // iteration.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the input reads as an error
  BIO_free(bio);
  return added;
}

// Reads both files whole. The first certificate in `certPath` is the leaf, and any that follow
// form the chain sent to the server. The key must be unencrypted and must match the leaf.
Status TlsClientConfig::useClientCertificate(const std::string& certPath,
                                             const std::string& keyPath) {
  auto certPem = readWholeFile(certPath);
  if (!certPem)
    return fail(certPem.error());
  auto keyPem = readWholeFile(keyPath);
  if (!keyPem)
    return fail(keyPem.error());

  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
      BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size())), BIO_free);
  // `certBio` stays open after this read so the loop below continues from the second certificate.
  X509* leaf = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) {
    ERR_clear_error();
    return fail(fmt::format("no certificate found in {}", certPath));
  }
  std::unique_ptr<X509, decltype(&X509_free)> leafOwner(leaf, X509_free);

  BIO* keyBio = BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size()));
  // Without a callback OpenSSL asks for a pass phrase on the terminal, and the
  // start would wait for it: an encrypted key gets no pass phrase and fails.
  bool encrypted = false;
  // The callback supplies no pass phrase (returns 0) and only records that one was requested, so
  // the error can say the key is encrypted.
  EVP_PKEY* rawKey = PEM_read_bio_PrivateKey(
      keyBio, nullptr,
      [](char*, int, int, void* asked) {
        *static_cast<bool*>(asked) = true;
        return 0;
      },
      &encrypted);
  BIO_free(keyBio);
  if (rawKey == nullptr) {
    ERR_clear_error();
    if (encrypted)
      return fail(
          fmt::format("private key in {} is encrypted; keys with a pass phrase are not "
                      "supported",
                      keyPath));
    return fail(fmt::format("no private key found in {}", keyPath));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(rawKey, EVP_PKEY_free);
  // Checks that the key's public half is the leaf's public key before the context is changed.
  if (X509_check_private_key(leaf, key.get()) != 1) {
    ERR_clear_error();
    return fail("private key does not match the certificate");
  }

  if (SSL_CTX_use_certificate(ctx_, leaf) != 1 || SSL_CTX_use_PrivateKey(ctx_, key.get()) != 1)
    return fail(takeSslErrors("cannot use the certificate and key"));
  // Clearing first means a second call replaces, rather than extends, the chain of an earlier
  // certificate.
  SSL_CTX_clear_chain_certs(ctx_);
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
    // `add0` takes ownership only on success, so a rejected certificate is freed here.
    if (SSL_CTX_add0_chain_cert(ctx_, extra) != 1)
      X509_free(extra);
  }
  // Reading past the last PEM block leaves an error on the queue.
  ERR_clear_error();
  return {};
}

// Checks that every certificate in the file is valid now. The first one outside its validity
// window fails, with its subject and boundary time. A file with no certificate also fails.
Status certificatesCurrent(const std::string& pemPath) {
  auto pem = readWholeFile(pemPath);
  if (!pem)
    return fail(pem.error());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  auto text = [](const ASN1_TIME* time) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    ASN1_TIME_print(out.get(), time);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(size));
  };
  int count = 0;
  while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(raw, X509_free);
    ++count;
    char subject[256];
    // Truncated to 256 bytes if the subject is longer.
    X509_NAME_oneline(X509_get_subject_name(raw), subject, sizeof subject);
    // `X509_cmp_current_time` returns 0 when the time cannot be compared, so an unreadable
    // notAfter counts as expired and an unreadable notBefore as not yet valid.
    if (X509_cmp_current_time(X509_get0_notAfter(raw)) <= 0) {
      ERR_clear_error();
      return fail(fmt::format("certificate {} in {} expired on {}", subject, pemPath,
                              text(X509_get0_notAfter(raw))));
    }
    if (X509_cmp_current_time(X509_get0_notBefore(raw)) >= 0) {
      ERR_clear_error();
      return fail(fmt::format("certificate {} in {} is not valid before {}", subject, pemPath,
                              text(X509_get0_notBefore(raw))));
    }
  }
  ERR_clear_error();  // the end of the input reads as an error
  if (count == 0)
    return fail(fmt::format("no certificate found in {}", pemPath));
  return {};
}

// ---------------------------------------------------------------------------
// The writer

NetSyslogWriter::NetSyslogWriter(SyslogDialOptions options)
    : options_(std::move(options)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      formatter_(defaultSyslogFormat) {}

// The connection is released before the eventfd its waits poll is closed.
NetSyslogWriter::~NetSyslogWriter() {
  conn_.reset();
  if (wakeFd_ >= 0)
    ::close(wakeFd_);
}

// Validates the options before any socket exists. The highest priority accepted is facility 23
// with the debug severity. TLS and RELP require "tcp".
Result<std::unique_ptr<NetSyslogWriter>> NetSyslogWriter::dial(SyslogDialOptions options) {
  if (options.priority < 0 || options.priority > (23 << 3 | kSyslogDebug))
    return fail("syslog: invalid priority");
  if (options.network != "udp" && options.network != "tcp")
    return fail(fmt::format("dial {}: unknown network", options.network));
  if (options.network == "udp" && options.tls)
    return fail("dial udp: TLS needs a stream connection");
  if (options.network == "udp" && options.relp)
    return fail("dial udp: RELP needs a stream connection");
  if (options.relp && options.relpWindow == 0)
    return fail("dial relp: the window must hold at least one frame");
  // `program_invocation_name` is glibc's name of the running program as invoked.
  if (options.tag.empty())
    options.tag = program_invocation_name;
  std::unique_ptr<NetSyslogWriter> writer(new NetSyslogWriter(std::move(options)));
  // `eventfd` failure surfaces only here, after construction.
  if (writer->wakeFd_ < 0)
    return fail(Error::system("eventfd", "", errno));
  auto conn = writer->connect();
  if (!conn)
    return fail(conn.error());
  // Writers read `hostname_` and `conn_` under `mutex_`, so they are set under it too.
  std::lock_guard lock(writer->mutex_);
  writer->hostname_ = machineHostname();
  if (writer->hostname_.empty())
    writer->hostname_ = (*conn)->local;
  writer->conn_ = std::move(*conn);
  return writer;
}

// Returns true when `fd` is ready, false at the deadline, and an error after `Close`, `Interrupt`
// or a failing poll. `pollUntil` never reads the eventfd, so once woken every later wait ends at
// once.
Result<bool> NetSyslogWriter::pollUntil(int fd, short events, MonotonicTime deadline) {
  for (;;) {
    if (closed_.load() || interrupted_.load())
      return fail("use of closed syslog connection");
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd fds[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
    // `poll` takes an int timeout, so very distant deadlines wait in INT32_MAX-millisecond steps.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    // On an interrupted poll the loop recomputes the time left.
    if (n < 0 && errno != EINTR)
      return fail(Error::system("poll", "", errno));
    if (fds[1].revents != 0)
      return fail("use of closed syslog connection");
    // Any event counts as ready, POLLERR and POLLHUP included. The following send or `SO_ERROR`
    // read reports the actual failure.
    if (n > 0 && fds[0].revents != 0)
      return true;
  }
}

// Turns reaching the deadline into an "i/o timeout" error.
Status NetSyslogWriter::waitReady(int fd, short events, MonotonicTime deadline) {
  auto ready = pollUntil(fd, events, deadline);
  if (!ready)
    return fail(ready.error());
  if (!*ready)
    return fail("i/o timeout");
  return {};
}

// Resolves the address and tries each result in order, with one deadline shared by all of them.
// The first address that connects, completes any TLS handshake and opens any RELP session is
// returned. Otherwise the last failure is reported.
Result<std::unique_ptr<NetSyslogWriter::Connection>> NetSyslogWriter::connect() {
  const std::string& net = options_.network;
  const bool stream = net == "tcp";
  std::string host, port;
  if (!splitHostPort(options_.address, host, port))
    return fail(fmt::format("dial {} {}: missing port in address", net, options_.address));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    const char* reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return fail(fmt::format("dial {}: lookup {}: {}", net, host, reason));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

  const auto deadline = std::chrono::steady_clock::now() + options_.connectTimeout;
  std::string lastError = fmt::format("dial {} {}: no address", net, options_.address);
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage target{};
    std::memcpy(&target, ai->ai_addr, ai->ai_addrlen);
    const std::string remote = socketAddressText(target);
    auto conn = std::make_unique<Connection>();
    conn->stream = stream;
    conn->remote = remote;
    conn->fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (conn->fd < 0) {
      lastError = Error::system(fmt::format("dial {} {}: socket", net, remote), "", errno).text();
      continue;
    }
    // A UDP connect only fixes the destination and returns at once. A nonblocking TCP connect
    // returns `EINPROGRESS` and finishes in the background.
    if (::connect(conn->fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      int err = errno;
      if (err == EINPROGRESS) {
        if (auto ready = waitReady(conn->fd, POLLOUT, deadline); !ready) {
          lastError = fmt::format("dial {} {}: {}", net, remote, ready.error().text());
          // Once `stopping()` holds, the remaining addresses are not tried.
          if (stopping())
            break;
          continue;
        }
        socklen_t len = sizeof err;
        // `SO_ERROR` gives the outcome of the background connect, 0 on success.
        if (::getsockopt(conn->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
          err = errno;
      }
      if (err != 0) {
        lastError = fmt::format("dial {} {}: connect: {}", net, remote, std::strerror(err));
        continue;
      }
    }
    if (stream) {
      // `TCP_NODELAY` sends each record at once rather than batching. With these keepalive values,
      // a silent peer is declared dead after about 30 + 4 × 15 = 90 seconds idle.
      const int on = 1;
      ::setsockopt(conn->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::setsockopt(conn->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      // Notice a peer that vanished behind a silent network within minutes, not hours.
      const int idle = 30, interval = 15, count = 4;
      ::setsockopt(conn->fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      ::setsockopt(conn->fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
      ::setsockopt(conn->fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    }
    conn->local = localAddressOf(conn->fd);

    if (options_.tls) {
      conn->ssl = SSL_new(options_.tls->context());
      // A BIO is made only when `SSL_new` succeeded. Either failure takes the same path.
      BIO* bio = conn->ssl != nullptr ? BIO_new(socketMethodWithoutSigpipe()) : nullptr;
      if (bio == nullptr) {
        lastError = fmt::format("tls {}: {}", remote, takeSslErrors("cannot set up TLS"));
        continue;
      }
      // `BIO_NOCLOSE` leaves the descriptor to the `Connection`, so freeing the SSL does not close
      // it.
      BIO_set_fd(bio, conn->fd, BIO_NOCLOSE);
      // The same BIO serves both directions. The SSL owns it from here and frees it in `SSL_free`.
      SSL_set_bio(conn->ssl, bio, bio);
      // A write of a run's records reports what went before a failure, so
      // that the records it took whole count as sent.
      SSL_set_mode(conn->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
      // The server's certificate must name the host we dialled: an IP address
      // against its IP entries, a name against its DNS entries (and sent as SNI).
      in6_addr scratch{};
      // `scratch` is large enough for either family's address. Only whether parsing succeeds
      // matters.
      const bool isIp = ::inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
                        ::inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
      X509_VERIFY_PARAM* param = SSL_get0_param(conn->ssl);
      if (isIp) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
      } else {
        // Wildcards match only a whole leftmost label, so a pattern like "w*" in a certificate
        // matches nothing.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(conn->ssl, host.c_str());
        SSL_set_tlsext_host_name(conn->ssl, host.c_str());
      }
      Status handshake;
      for (;;) {
        // Clearing first means `takeSslErrors` below reports only this attempt's errors.
        ERR_clear_error();
        const int rc = SSL_connect(conn->ssl);
        if (rc == 1)
          break;
        const int why = SSL_get_error(conn->ssl, rc);
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
          // On a nonblocking socket the handshake waits for whichever direction OpenSSL asked for,
          // within the connect deadline.
          handshake = waitReady(conn->fd, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
          if (!handshake)
            break;
          continue;
        }
        std::string reason;
        // The verify result is checked first, because a rejected certificate otherwise surfaces
        // only as a generic handshake error.
        if (const long verify = SSL_get_verify_result(conn->ssl); verify != X509_V_OK)
          reason =
              fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
        else if (why == SSL_ERROR_SYSCALL && errno != 0)
          reason = std::strerror(errno);
        else
          reason = takeSslErrors("connection closed during the handshake");
        handshake = fail(reason);
        break;
      }
      ERR_clear_error();
      if (!handshake) {
        lastError = fmt::format("tls handshake with {}: {}", remote, handshake.error().text());
        // `SSL_free` also frees the BIO but leaves the descriptor open.
        SSL_free(conn->ssl);  // no close_notify on a failed handshake
        conn->ssl = nullptr;
        // After `Close` no further address is tried.
        if (closed_.load())
          break;
        continue;
      }
    }
    if (options_.relp) {
      // The RELP session must be open before the connection is returned.
      if (auto opened = openRelpSession(*conn, deadline); !opened) {
        lastError = fmt::format("relp open {}: {}", remote, opened.error().text());
        if (stopping())
          break;
        continue;
      }
    }
    return conn;
  }
  return fail(lastError);
}

// Probes without blocking whether a stream's peer has gone, and discards anything the peer sent.
// It returns true on hangup, error or end of stream, and false when nothing is pending or more may
// come.
bool NetSyslogWriter::peerHungUp(Connection& conn) {
  // `POLLRDHUP` reports that the peer shut down its sending side.
  pollfd p{conn.fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0)
    return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
    return true;
  if ((p.revents & POLLIN) == 0)
    return false;
  // A syslog server has nothing to say; read what it sent (over TLS that may be
  // a session ticket or a close_notify) and see whether the stream has ended.
  char scratch[4096];
  for (;;) {
    if (conn.ssl != nullptr) {
      ERR_clear_error();
      const int n = SSL_read(conn.ssl, scratch, sizeof scratch);
      if (n > 0)
        continue;
      const int why = SSL_get_error(conn.ssl, n);
      ERR_clear_error();
      // Only a pending read or write means the stream is alive. A clean close_notify (0) or any
      // error counts as hung up.
      return why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE;
    }
    // `recv` returning 0 is an orderly end of stream, and any other error also counts as hung up.
    const ssize_t n = ::recv(conn.fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      return false;
    return true;
  }
}

// Waits with no overall limit until the socket is ready, fails, or the writer is closed or
// interrupted. Each time `stallWarning` × (warnings + 1) passes since the stall began, it logs a
// warning and keeps waiting. For example, with 10 s the warnings come at 10 s, 20 s and 30 s.
// `Stall` carries the start across repeated waits of one write.
Status NetSyslogWriter::waitForReceiver(const Connection& conn, short events, Stall& stall) {
  if (!stall.since)
    stall.since = std::chrono::steady_clock::now();
  // The deadline only paces the warnings: readiness, an error of the socket or
  // Close end the wait.
  for (;;) {
    const std::chrono::nanoseconds waitedAtWarning = options_.stallWarning * (stall.warnings + 1);
    // `saturatingAdd` keeps a huge `stallWarning` from overflowing the deadline.
    auto ready = pollUntil(conn.fd, events, saturatingAdd(*stall.since, waitedAtWarning));
    if (!ready)
      return fail(ready.error());
    if (*ready)
      return {};
    ++stall.warnings;
    options_.log.printf(
        "WARN[syslog]: A message has waited {} for syslog server {} to {}; it and the events "
        "after it wait until the server {} again",
        formatDuration(waitedAtWarning), conn.remote, stall.acknowledging ? "acknowledge" : "read",
        stall.acknowledging ? "acknowledges" : "reads");
  }
}

// Logs recovery only when a stall warning was logged, with the total wait in milliseconds.
void NetSyslogWriter::stallEnded(const Connection& conn, const Stall& stall) {
  if (stall.warnings == 0)
    return;
  options_.log.printf("INFO[syslog]: Syslog server {} {} again; the message waited {}", conn.remote,
                      stall.acknowledging ? "acknowledges" : "reads",
                      formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - *stall.since)));
}

namespace {

// The largest payload of one UDP datagram: 65535 bytes less the UDP header,
// and over IPv4 less the IP header too.
size_t largestDatagram(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  const bool v6 =
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.ss_family == AF_INET6;
  // Over IPv6 this gives 65527 bytes, over IPv4 65507. If `getsockname` fails, the smaller IPv4
  // limit is used.
  return v6 ? 65535 - 8 : 65535 - 8 - 20;
}

}  // namespace

// Writes `data` from `taken` onward and advances `taken` by each partial write, so a caller
// resumes exactly where it stopped. It returns 0 once everything is taken, the poll events to wait
// for when the socket would block, or an error. TLS can need POLLIN even while writing.
Result<short> sendSome(SyslogConnection& conn, std::string_view data, size_t& taken) {
  while (taken < data.size()) {
    const std::string_view rest = data.substr(taken);
    if (conn.ssl != nullptr) {
      ERR_clear_error();
      // `SSL_write` takes an int, so a longer rest is sent over several loop turns.
      const int n = SSL_write(conn.ssl, rest.data(),
                              static_cast<int>(std::min<size_t>(rest.size(), INT_MAX)));
      if (n > 0) {
        taken += static_cast<size_t>(n);
        continue;
      }
      const int why = SSL_get_error(conn.ssl, n);
      if (why == SSL_ERROR_WANT_READ)
        return POLLIN;
      if (why == SSL_ERROR_WANT_WRITE)
        return POLLOUT;
      const std::string reason = why == SSL_ERROR_SYSCALL && errno != 0
                                     ? std::string(std::strerror(errno))
                                     : takeSslErrors("connection closed");
      ERR_clear_error();
      return fail(fmt::format("write tls {}->{}: {}", conn.local, conn.remote, reason));
    }
    // `MSG_NOSIGNAL` turns a reset connection into `EPIPE` instead of SIGPIPE.
    const ssize_t n = ::send(conn.fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      taken += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return POLLOUT;
    return fail(fmt::format("write tcp {}->{}: {}", conn.local, conn.remote, std::strerror(errno)));
  }
  return 0;
}

// On a stream, sends until all of `data` is taken, waiting out a slow receiver. `taken` shows the
// progress even on failure. A datagram is sent whole, or cut down when the socket refuses its
// size. `failedErrno_` records the failing errno so `writeRun` can recognise a refusal.
Status NetSyslogWriter::writeMessage(Connection& conn, std::string_view data, size_t& taken) {
  Stall stall;
  if (conn.stream) {
    for (;;) {
      auto wanted = sendSome(conn, data, taken);
      if (!wanted)
        return fail(wanted.error());
      if (*wanted == 0)
        break;
      if (auto ready = waitForReceiver(conn, *wanted, stall); !ready)
        return fail(fmt::format("write {} {}->{}: {}", conn.ssl != nullptr ? "tls" : "tcp",
                                conn.local, conn.remote, ready.error().text()));
    }
    stallEnded(conn, stall);
    return {};
  }
  // A datagram goes whole or not at all.
  std::string datagram;  // a message cut to what one datagram carries
  std::string_view rest = data.substr(taken);
  while (!rest.empty()) {
    const ssize_t n = ::send(conn.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      rest = {};
      continue;
    }
    const int err = errno;
    if (err == EINTR)
      continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (auto ready = waitForReceiver(conn, POLLOUT, stall); !ready)
        return fail(
            fmt::format("write udp {}->{}: {}", conn.local, conn.remote, ready.error().text()));
      continue;
    }
    if (err == EMSGSIZE && rest.size() > 1) {
      // Refused whole, the message would be refused at every retry and hold
      // its partition for ever. Send as much as one datagram takes instead, cut
      // between characters, its line feed kept; should the socket still refuse
      // (a smaller path limit), halve until it takes it.
      const size_t limit =
          datagram.empty() ? std::min(largestDatagram(conn.fd), rest.size() - 1) : rest.size() / 2;
      // Cuts always start from the message's beginning. The original line feed is dropped here and
      // re-added after the prefix.
      const std::string_view body = data.ends_with('\n') ? data.substr(0, data.size() - 1) : data;
      // `limit - 1` leaves room for the line feed appended next.
      datagram.assign(body.substr(0, utf8Prefix(body, limit - 1)));
      datagram += '\n';
      rest = datagram;
      continue;
    }
    // The errno is kept for `writeRun`, which handles `ECONNREFUSED` differently from other
    // failures.
    failedErrno_ = err;
    return fail(fmt::format("write udp {}->{}: {}", conn.local, conn.remote, std::strerror(err)));
  }
  if (datagramsRefused_) {
    // The refusal of a datagram comes back after its send: wait for it briefly
    // once, so that a receiver still down is not taken for one that is back.
    if (auto refused = datagramRefused(conn); refused) {
      failedErrno_ = ECONNREFUSED;
      return fail(fmt::format("write udp {}->{}: {}", conn.local, conn.remote,
                              std::strerror(ECONNREFUSED)));
    }
    datagramsRefused_ = false;
  }
  // A message sent in cut form still counts as wholly sent.
  taken = data.size();
  if (!datagram.empty())
    options_.log.printf(
        "WARN[syslog]: A message of {} bytes is longer than one datagram to syslog server {} "
        "can carry; sent its first {} bytes and a line feed",
        data.size(), conn.remote, datagram.size() - 1);
  stallEnded(conn, stall);
  return {};
}

// Sends one message under the lock. How many were sent is not reported.
Status NetSyslogWriter::writeAndRetry(int severity, std::string_view text) {
  std::lock_guard lock(mutex_);
  size_t sent = 0;
  return writeRun(severity, std::span(&text, 1), sent);
}

// On failure, `sent` tells how many of `texts` the receiver took before it.
Status NetSyslogWriter::AlertAll(std::span<const std::string_view> texts, size_t& sent) {
  // One hold of the lock for the run: the partitions of a client share this
  // connection, and a run's messages must not interleave with another's.
  std::lock_guard lock(mutex_);
  return writeRun(kSyslogAlert, texts, sent);
}

// Appends one record to `wire_`, ending it with exactly one line feed unless a length prefix
// replaces it. For example, "hi" with octet counting becomes "2 hi". `message_` is a reused
// buffer, so each call allocates nothing new once it has grown.
void NetSyslogWriter::appendWire(int priority, std::string_view text) {
  const size_t start = wire_.size();
  if (bare_) {
    // The bare format is the message itself: no second copy on the hot path.
    wire_ += text;
    if (text.empty() || text.back() != '\n')
      wire_ += '\n';
  } else {
    message_.assign(text);
    if (message_.empty() || message_.back() != '\n')
      message_ += '\n';
    wire_ += formatter_(priority, hostname_, options_.tag, message_);
  }
  if (options_.octetCounting || options_.relp) {
    // RFC 6587 octet counting, and a RELP frame, carry the message's length:
    // its line feed would only be part of the message.
    if (wire_.size() > start && wire_.back() == '\n')
      wire_.pop_back();
  }
  // RFC 6587 octet counting: the length and a blank, then the message; a
  // receiver then never splits a record.
  if (options_.octetCounting)
    wire_.insert(start, fmt::format("{} ", wire_.size() - start));
}

// On a stream, sends the rest of the run in one write, starting where the last whole record ended.
// It then counts the records that lie entirely within what was taken. For example, with ends {10,
// 25, 40} and 30 bytes taken before a failure, `sent` becomes 2, and the third record is resent
// from byte 25. Over UDP each record is its own datagram, and `sent` rises after each.
Status NetSyslogWriter::sendRun(Connection& conn, size_t& sent) {
  if (options_.relp)
    return sendRelpRun(conn, sent);
  if (conn.stream) {
    // The whole rest of the run in one write; a record counts only once the
    // connection took all of it.
    size_t taken = sent == 0 ? 0 : wireEnds_[sent - 1];
    const Status written = writeMessage(conn, wire_, taken);
    while (sent < wireEnds_.size() && wireEnds_[sent] <= taken)
      ++sent;
    return written;
  }
  for (; sent < wireEnds_.size(); ++sent) {
    const size_t begin = sent == 0 ? 0 : wireEnds_[sent - 1];
    size_t taken = 0;
    if (auto written = writeMessage(
            conn, std::string_view(wire_).substr(begin, wireEnds_[sent] - begin), taken);
        !written)
      return written;
  }
  return {};
}

Status NetSyslogWriter::writeRun(int severity, std::span<const std::string_view> texts,
                                 size_t& sent) {
  // Reset first so every early return reports zero sent.
  sent = 0;
  if (closed_.load())
    return fail("syslog writer is closed");
  if (texts.empty())
    return {};
  // The facility always comes from the configured priority. A fixed severity in the options
  // overrides the call's.
  const int priority =
      (options_.priority & kFacilityMask) | (options_.severity.value_or(severity) & kSeverityMask);
  wire_.clear();
  wireEnds_.clear();
  for (const std::string_view text : texts) {
    appendWire(priority, text);
    wireEnds_.push_back(wire_.size());
  }
  if (options_.relp)
    relpSteps_.assign(texts.size(), RelpStep::Unsent);

  failedErrno_ = 0;
  // Over RELP, why the session broke (a reset with frames in flight, the
  // server's serverclose) is worth telling beside a failed redial.
  std::optional<Error> broke;
  if (conn_ != nullptr) {
    // A hung-up stream is dropped before writing, so the run goes to a fresh connection.
    if (conn_->stream && (conn_->relpEnded || peerHungUp(*conn_))) {
      // Writing now would succeed locally and vanish; start afresh instead.
      conn_.reset();
    } else {
      auto written = sendRun(*conn_, sent);
      if (written)
        return {};
      // The socket is kept and the error returned without a redial. The next write then waits once
      // for a refusal before claiming success.
      if (!conn_->stream && failedErrno_ == ECONNREFUSED) {
        // Nothing listens at the receiver's port: a new socket would send
        // into the same void without hearing of it.
        datagramsRefused_ = true;
        return written;
      }
      conn_.reset();
      // Closing is no broken connection: no new one after Close.
      if (stopping())
        return fail(Error::stopped(written.error().text()));
      // Counted only when the connection is dropped after a failed write and the writer is not
      // stopping.
      rewrites_.fetch_add(1, std::memory_order_relaxed);
      if (options_.relp)
        broke = written.error();
    }
  }
  if (stopping())
    return fail(Error::stopped("syslog writer is stopping: no new connection"));
  auto conn = connect();
  if (!conn) {
    if (stopping())
      return fail(Error::stopped(conn.error().text()));
    if (broke)
      return fail(fmt::format("{}; {}", broke->text(), conn.error().text()));
    return fail(conn.error());
  }
  // Counted each time a fresh connection replaces the old one.
  redials_.fetch_add(1, std::memory_order_relaxed);
  conn_ = std::move(*conn);
  // The record that the broken connection took in part goes again whole.
  auto written = sendRun(*conn_, sent);
  if (!written) {
    conn_.reset();
    if (stopping())
      return fail(Error::stopped(written.error().text()));
  }
  return written;
}

// Returns true only if the socket reports `ECONNREFUSED` within `kRefusalWait`. Reading `SO_ERROR`
// also clears the pending error.
bool NetSyslogWriter::datagramRefused(const Connection& conn) {
  pollfd p{conn.fd, 0, 0};  // errors are reported whatever the events asked
  if (::poll(&p, 1, static_cast<int>(kRefusalWait.count())) <= 0 || (p.revents & POLLERR) == 0)
    return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(conn.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == ECONNREFUSED;
}

// `exchange` makes only the first call write the eventfd. This wakes every `pollUntil` now waiting
// and ends all later waits at once.
void NetSyslogWriter::Interrupt() {
  if (!interrupted_.exchange(true)) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
}

// Marks the writer closed and wakes any blocked wait, so the write holding `mutex_` fails quickly
// and the lock below is soon free. A second call finds no connection and returns success.
Status NetSyslogWriter::Close() {
  if (!closed_.exchange(true)) {
    const uint64_t one = 1;
    // Ends a connect, handshake or write that waits on a silent peer.
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  std::lock_guard lock(mutex_);
  if (conn_ == nullptr)
    return {};
  if (options_.relp)
    closeRelpSession(*conn_);
  const int fd = conn_->fd;
  // Taking the descriptor out before the connection is released makes this call the one that
  // closes it, and lets it report `close`'s error.
  conn_->fd = -1;
  conn_.reset();  // sends close_notify over TLS
  if (::close(fd) != 0)
    return fail(Error::system("close", "syslog connection", errno));
  return {};
}

void NetSyslogWriter::SetFormatter(SyslogFormatter formatter) {
  std::lock_guard lock(mutex_);
  // An empty formatter restores the default format.
  formatter_ = formatter ? std::move(formatter) : SyslogFormatter(defaultSyslogFormat);
  using FormatFunction = decltype(&bareSyslogFormat);
  const FormatFunction* target = formatter_.target<FormatFunction>();
  // Only a plain pointer to `bareSyslogFormat` enables the bare path. A lambda or other wrapper
  // calling it gets the formatted path.
  bare_ = target != nullptr && *target == &bareSyslogFormat;
}

// Each counter is loaded separately, so the values need not come from one instant.
NetSyslogWriter::Counters NetSyslogWriter::counters() const {
  constexpr auto r = std::memory_order_relaxed;
  return {rewrites_.load(r), redials_.load(r), relpInFlight_.load(r), relpAcknowledged_.load(r),
          relpResent_.load(r)};
}

// Returns a copy under the lock, because `dial` sets the name under the same lock.
std::string NetSyslogWriter::hostname() const {
  std::lock_guard lock(mutex_);
  return hostname_;
}

}  // namespace transport
