#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "transport/relp_frame.h"
#include "transport/syslog_writer.h"

// The syslog writer's connection, shared by its plain and its RELP code.
namespace transport {

struct SyslogConnection {
  int fd = -1;
  SSL* ssl = nullptr;
  bool stream = false;
  std::string local;   // local address, "ip:port"
  std::string remote;  // the address as dialled

  // RELP: the session's last transaction number, what the server has sent,
  // and the frames sent and not yet answered (transaction number, message of
  // the run), oldest first.
  uint64_t relpTxnr = 0;
  RelpResponseReader relpReader;
  std::deque<std::pair<uint64_t, size_t>> relpInFlight;
  // The session ended (the server closed it, or the connection broke) after
  // the run's last answer: the next run starts on a new connection.
  bool relpEnded = false;

  uint64_t nextRelpTxnr() {
    relpTxnr = relpTxnr >= kRelpMaxTxnr ? 1 : relpTxnr + 1;
    return relpTxnr;
  }

  ~SyslogConnection() {
    if (ssl != nullptr) {
      // A courtesy close_notify; the socket is non-blocking, so this never waits.
      if (SSL_is_init_finished(ssl))
        SSL_shutdown(ssl);
      SSL_free(ssl);
      ERR_clear_error();
    }
    if (fd >= 0)
      ::close(fd);
  }
};

// How long the message being written has waited for the receiver, and how
// many warnings that has cost so far.
struct NetSyslogWriter::Stall {
  std::optional<MonotonicTime> since;  // the message's first wait: most never wait
  int64_t warnings = 0;
  // What the receiver is waited for: to read, or over RELP to acknowledge.
  bool acknowledging = false;
};

// The oldest queued OpenSSL error as text, emptying the queue.
std::string takeSslErrors(std::string_view fallback);

// Sends what a stream connection takes now of data from `taken` on, without
// waiting; `taken` grows by what went. Returns the poll events to wait for
// before more can go, 0 once all of it went; fails on a broken connection.
platform::Result<short> sendSome(SyslogConnection& conn, std::string_view data, size_t& taken);

}  // namespace transport
