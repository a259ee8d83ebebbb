#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/logger.h"
#include "platform/time_source.h"

struct ssl_ctx_st;

namespace transport {

// One connection of the syslog writer (transport/connection.h).
struct SyslogConnection;

using platform::ClientLog;
using platform::MonotonicTime;
using platform::Result;
using platform::Status;
using platform::SystemTime;

// Syslog severities (the low three bits of a priority).
enum SyslogSeverity : int {
  kSyslogEmerg = 0,
  kSyslogAlert = 1,
  kSyslogCrit = 2,
  kSyslogErr = 3,
  kSyslogWarning = 4,
  kSyslogNotice = 5,
  kSyslogInfo = 6,
  kSyslogDebug = 7,
};

// Builds one message from the priority, the host name, the tag and the text
// (which already ends with a line feed).
using SyslogFormatter = std::function<std::string(int priority, std::string_view hostname,
                                                  std::string_view tag, std::string_view text)>;

// "<1> 2024-03-07T08:05:01Z host tag[4242]: text": the priority in brackets and a
// blank, the local time of sending, the host name, the tag and the process id.
std::string defaultSyslogFormat(int priority, std::string_view hostname, std::string_view tag,
                                std::string_view text);
// The text alone: the receiver gets the bare line.
std::string bareSyslogFormat(int priority, std::string_view hostname, std::string_view tag,
                             std::string_view text);
// RFC 3164: "<134>Dec  7 09:05:01 host tag[4242]: text" in local time.
std::string rfc3164SyslogFormat(int priority, std::string_view hostname, std::string_view tag,
                                std::string_view text);
// RFC 5424: "<134>1 2024-12-07T09:05:01.123456+01:00 host tag 4242 - - text",
// the tag as APP-NAME, the process id as PROCID, no MSGID or structured data.
std::string rfc5424SyslogFormat(int priority, std::string_view hostname, std::string_view tag,
                                std::string_view text);
// The local time with whole seconds and the zone offset ("Z" when the offset is 0).
std::string rfc3339Local(SystemTime time);

// What a feed handler needs of a syslog connection, so that tests can pass a fake.
// Each severity operation sends one message and returns the outcome.
class SyslogWriter {
 public:
  virtual ~SyslogWriter() = default;
  virtual Status Alert(std::string_view text) = 0;
  virtual Status Crit(std::string_view text) = 0;
  virtual Status Debug(std::string_view text) = 0;
  virtual Status Emerg(std::string_view text) = 0;
  virtual Status Err(std::string_view text) = 0;
  virtual Status Info(std::string_view text) = 0;
  virtual Status Notice(std::string_view text) = 0;
  virtual Status Warning(std::string_view text) = 0;
  // Sends the messages at alert severity in order, each whole in one write,
  // and stops at the first that cannot be sent; `sent` says how many went. A
  // stream connection may hold all but the last back so that they leave
  // together.
  virtual Status AlertAll(std::span<const std::string_view> texts, size_t& sent) {
    for (sent = 0; sent < texts.size(); ++sent) {
      if (auto alerted = Alert(texts[sent]); !alerted)
        return alerted;
    }
    return {};
  }
  virtual Status Close() = 0;
  // Ends every wait for the receiver or for a connection now and after, and
  // makes no new connection; a write that needs no wait still goes. Close
  // follows.
  virtual void Interrupt() {}
  virtual void SetFormatter(SyslogFormatter formatter) = 0;
};

// Trust anchors and the client certificate of TLS syslog connections. Built
// once, then shared read-only by every connection made with it.
class TlsClientConfig {
 public:
  // The system's trusted authorities (SSL_CERT_FILE and SSL_CERT_DIR override
  // the default locations), peer verification on, TLS 1.2 at least.
  static Result<std::shared_ptr<TlsClientConfig>> withSystemRoots();
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  // Trusts the CERTIFICATE blocks of the PEM text; blocks that do not parse are
  // skipped. Returns how many certificates were added.
  size_t appendCertsFromPem(std::string_view pem);
  // Presents this certificate (chain) and key; they must belong together.
  Status useClientCertificate(const std::string& certPath, const std::string& keyPath);

  ssl_ctx_st* context() const { return ctx_; }

 private:
  explicit TlsClientConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

// The whole content of a file; the error names the file ("open PATH: reason").
Result<std::string> readWholeFile(const std::string& path);

// Fails when a certificate of the PEM file is not valid now: expired, or not
// yet valid, naming its subject and the date; or when the file holds none.
Status certificatesCurrent(const std::string& pemPath);

struct SyslogDialOptions {
  std::string network;  // "udp" or "tcp"; with tls set, TLS over TCP
  // Over TCP or TLS, speaks RELP: each message goes in a frame that the
  // receiver acknowledges, and counts as sent only once it has.
  bool relp = false;
  // RELP: the most frames sent and not yet acknowledged.
  size_t relpWindow = 512;
  std::string address;          // "host:port", "[v6]:port"
  int priority = kSyslogAlert;  // its facility is every message's
  // Every message's severity, whatever the call; none: the call's.
  std::optional<int> severity;
  std::string tag;  // empty: the program's invocation name
  // Over TCP and TLS, frames each message with its length (RFC 6587 octet
  // counting) instead of ending it with a line feed.
  bool octetCounting = false;
  std::shared_ptr<const TlsClientConfig> tls;
  // A black-holed peer must not hold a writer for ever.
  std::chrono::milliseconds connectTimeout{30000};
  // A receiver that stops reading is waited for, never given up: closing the
  // connection would lose the messages its socket has already queued. A write
  // that has waited this long logs a warning, and again each time as much more
  // has passed.
  std::chrono::milliseconds stallWarning{30000};
  // Where the writer's warnings go: its client's log.
  ClientLog log;
};

// A syslog client over UDP, TCP or TLS, without a library. One message is one
// write; over streams the line feed is the only delimiter. A failed write closes
// the connection, dials again and writes once more. Before writing on a stream
// it checks whether the peer has hung up and dials again first, so that the line
// after a server restart is not swallowed by a dead connection. A slow receiver
// makes the write wait (until Close); only a broken connection fails it. A
// message too long for one datagram is cut to the longest one the socket takes.
// The messages of one AlertAll leave together: over a stream they are laid one
// after another and written at once (over TLS in one SSL_write), so a run of
// events costs one system call, not one per event, and the receiver wakes once;
// a message counts as sent only when the connection took all of it. Datagrams
// go one message each. Over UDP a send that reports the port unreachable (for
// an earlier datagram) fails, and is not repeated on a new socket, where it
// would vanish unnoticed. The connection is kept for the whole run, so that
// another caller's messages come before or after it, never between.
//
// Over RELP each connection opens a session first. A run's messages go as
// syslog frames, at most relpWindow unanswered at a time, and the run ends only
// when the receiver has acknowledged every one: a message counts as sent then,
// not when the kernel took it. When the connection breaks, the messages not yet
// acknowledged go again on a new session; a message the receiver refuses fails
// the run, to be tried again by the caller.
class NetSyslogWriter : public SyslogWriter {
 public:
  // Connects at once; fails with the connection error.
  static Result<std::unique_ptr<NetSyslogWriter>> dial(SyslogDialOptions options);
  ~NetSyslogWriter() override;

  Status Alert(std::string_view text) override { return writeAndRetry(kSyslogAlert, text); }
  Status Crit(std::string_view text) override { return writeAndRetry(kSyslogCrit, text); }
  Status Debug(std::string_view text) override { return writeAndRetry(kSyslogDebug, text); }
  Status Emerg(std::string_view text) override { return writeAndRetry(kSyslogEmerg, text); }
  Status Err(std::string_view text) override { return writeAndRetry(kSyslogErr, text); }
  Status Info(std::string_view text) override { return writeAndRetry(kSyslogInfo, text); }
  Status Notice(std::string_view text) override { return writeAndRetry(kSyslogNotice, text); }
  Status Warning(std::string_view text) override { return writeAndRetry(kSyslogWarning, text); }
  Status AlertAll(std::span<const std::string_view> texts, size_t& sent) override;
  // Closes the connection and ends any wait in progress; later writes fail and
  // no connection is made again.
  Status Close() override;
  void Interrupt() override;
  void SetFormatter(SyslogFormatter formatter) override;

  // Writes repeated after a failed write, and connections made after the first
  // (after a failure or after the peer hung up). Over RELP: frames sent and not
  // yet answered, frames acknowledged, and frames sent again after a break.
  struct Counters {
    uint64_t rewrites = 0;
    uint64_t redials = 0;
    uint64_t relpInFlight = 0;
    uint64_t relpAcknowledged = 0;
    uint64_t relpResent = 0;
  };
  Counters counters() const;
  bool speaksRelp() const { return options_.relp; }
  std::string hostname() const;

 private:
  using Connection = SyslogConnection;
  struct Stall;
  explicit NetSyslogWriter(SyslogDialOptions options);

  Status writeAndRetry(int severity, std::string_view text);
  // Sends the messages with the lock held, on a new connection once more if
  // the first write fails; `sent` counts the messages that went whole.
  Status writeRun(int severity, std::span<const std::string_view> texts, size_t& sent);
  // Adds one message to wire_ as the receiver gets it: header, text, framing.
  void appendWire(int priority, std::string_view text);
  // Sends wire_ from its sent-th message on: over a stream in one write,
  // datagrams one message each.
  Status sendRun(Connection& conn, size_t& sent);
  Result<std::unique_ptr<Connection>> connect();
  // RELP: offers a session and waits for its acceptance until the deadline.
  Status openRelpSession(Connection& conn, MonotonicTime deadline);
  // RELP: sends the frames of wire_'s messages not yet acknowledged, within
  // the window, until each is acknowledged; `sent` counts the messages, from
  // the first, that are.
  Status sendRelpRun(Connection& conn, size_t& sent);
  // RELP: ends the session politely, waiting briefly for the answer.
  void closeRelpSession(Connection& conn);
  // Close or Interrupt has run: a failure is the stop's doing, and no
  // connection is made.
  bool stopping() const { return closed_.load() || interrupted_.load(); }
  // Writes data from `taken` on; `taken` grows by what the connection took
  // (a datagram is taken whole).
  Status writeMessage(Connection& conn, std::string_view data, size_t& taken);
  bool peerHungUp(Connection& conn);
  // Whether the receiver refuses datagrams: waits up to kRefusalWait for
  // the port-unreachable report of the datagram just sent.
  bool datagramRefused(const Connection& conn);
  static constexpr std::chrono::milliseconds kRefusalWait{250};
  // Until fd is ready for the events (true), the deadline passes (false) or
  // Close runs (an error).
  Result<bool> pollUntil(int fd, short events, MonotonicTime deadline);
  Status waitReady(int fd, short events, MonotonicTime deadline);
  Status waitForReceiver(const Connection& conn, short events, Stall& stall);
  // Logs that a receiver that kept a message waiting long enough to warn
  // has moved again.
  void stallEnded(const Connection& conn, const Stall& stall);

  const SyslogDialOptions options_;
  const int wakeFd_;  // readable once Close has run; ends every poll in progress
  std::atomic<bool> closed_{false};
  std::atomic<bool> interrupted_{false};
  std::atomic<uint64_t> rewrites_{0};
  std::atomic<uint64_t> redials_{0};
  std::atomic<uint64_t> relpInFlight_{0};
  std::atomic<uint64_t> relpAcknowledged_{0};
  std::atomic<uint64_t> relpResent_{0};

  mutable std::mutex mutex_;  // one message at a time, and all of the state below
  std::unique_ptr<Connection> conn_;
  SyslogFormatter formatter_;
  bool bare_ = false;  // formatter_ is bareSyslogFormat
  std::string hostname_;
  std::string message_;           // reused message buffer
  std::string wire_;              // the run's messages as they go on the wire
  std::vector<size_t> wireEnds_;  // where each message of wire_ ends
  // RELP: how far each message of the run has come, and the frames to send.
  enum class RelpStep : uint8_t { Unsent, Framed, Acknowledged };
  std::vector<RelpStep> relpSteps_;
  std::string relpOut_;
  int failedErrno_ = 0;  // the errno of the last failed send, 0 for other failures
  // A datagram was refused (the receiver's port was closed): until one goes
  // through unrefused, each is followed by a short wait for the refusal.
  bool datagramsRefused_ = false;
};

}  // namespace transport
