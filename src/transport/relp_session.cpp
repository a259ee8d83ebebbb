// The RELP side of the syslog writer: the session's open and close, and runs
// whose messages count as sent only once the receiver acknowledged them.

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "platform/text.h"
#include "transport/connection.h"
#include "transport/relp_frame.h"
#include "transport/syslog_writer.h"

namespace transport {

using platform::Error;
using platform::fail;

namespace {

constexpr std::string_view kOffers =
    "relp_version=0\nrelp_software=vt.quorlaneclient\ncommands=syslog";
// A closing client waits this long for the server's answer to its close: long
// enough for a server that is there, short enough not to hold a shutdown.
constexpr std::chrono::milliseconds kCloseWait{200};

// Reads what the server has sent into the connection's reader, without
// waiting. Returns the poll events to wait for before more can be read. A
// server that closed the connection, or sent what is no RELP, fails it.
Result<short> receiveNow(SyslogConnection& conn) {
  char buffer[16 * 1024];
  for (;;) {
    size_t got = 0;
    if (conn.ssl != nullptr) {
      ERR_clear_error();
      const int n = SSL_read(conn.ssl, buffer, sizeof buffer);
      if (n <= 0) {
        const int why = SSL_get_error(conn.ssl, n);
        if (why == SSL_ERROR_WANT_READ)
          return POLLIN;
        if (why == SSL_ERROR_WANT_WRITE)
          return POLLOUT;
        const std::string reason =
            why == SSL_ERROR_ZERO_RETURN || (why == SSL_ERROR_SYSCALL && errno == 0)
                ? std::string("connection closed by the server")
            : why == SSL_ERROR_SYSCALL ? std::string(std::strerror(errno))
                                       : takeSslErrors("connection closed");
        ERR_clear_error();
        return fail(fmt::format("read tls {}->{}: {}", conn.local, conn.remote, reason));
      }
      got = static_cast<size_t>(n);
    } else {
      const ssize_t n = ::recv(conn.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return POLLIN;
      if (n <= 0)
        return fail(fmt::format("read tcp {}->{}: {}", conn.local, conn.remote,
                                n == 0 ? "connection closed by the server" : std::strerror(errno)));
      got = static_cast<size_t>(n);
    }
    if (auto fed = conn.relpReader.feed(std::string_view(buffer, got)); !fed)
      return fail(fmt::format("read {}: {}", conn.remote, fed.error().text()));
  }
}

// Whether the comma-separated list names the command.
bool offersCommand(std::string_view list, std::string_view command) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (list.substr(0, comma) == command)
      return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

}  // namespace

Status NetSyslogWriter::openRelpSession(Connection& conn, MonotonicTime deadline) {
  std::string out;
  const uint64_t txnr = conn.nextRelpTxnr();
  appendFrame(out, txnr, "open", kOffers);
  size_t taken = 0;
  for (;;) {
    auto wanted = sendSome(conn, out, taken);
    if (!wanted)
      return fail(wanted.error());
    if (*wanted == 0)
      break;
    if (auto ready = waitReady(conn.fd, *wanted, deadline); !ready)
      return ready;
  }
  std::optional<RelpFrame> answer;
  for (;;) {
    auto wanted = receiveNow(conn);
    if ((answer = conn.relpReader.next()))
      break;
    if (!wanted)
      return fail(wanted.error());
    if (auto ready = waitReady(conn.fd, *wanted, deadline); !ready)
      return ready;
  }
  if (answer->command != "rsp" || answer->txnr != txnr)
    return fail(fmt::format("the server answered the open with {} {}", answer->txnr,
                            platform::quote(answer->command)));
  if (answer->response->code != 200)
    return fail(fmt::format("the server refused the session: {} {}", answer->response->code,
                            answer->response->text));
  auto offers = parseRelpOffers(answer->response->rest);
  if (!offers)
    return fail(offers.error());
  const auto commands = std::find_if(offers->begin(), offers->end(),
                                     [](const RelpOffer& o) { return o.name == "commands"; });
  if (commands == offers->end() || !offersCommand(commands->value, "syslog"))
    return fail("the server does not take syslog messages (its offers name no syslog command)");
  return {};
}

Status NetSyslogWriter::sendRelpRun(Connection& conn, size_t& sent) {
  const size_t count = wireEnds_.size();
  auto message = [this](size_t i) {
    const size_t begin = i == 0 ? 0 : wireEnds_[i - 1];
    return std::string_view(wire_).substr(begin, wireEnds_[i] - begin);
  };
  // Whatever way the run ends, `sent` counts the messages acknowledged from
  // the first, and none is in flight after: either all are answered, or the
  // connection is dropped with the ones that are not.
  struct RunEnd {
    NetSyslogWriter& writer;
    size_t& sent;
    void countAcknowledged() {
      while (sent < writer.relpSteps_.size() && writer.relpSteps_[sent] == RelpStep::Acknowledged)
        ++sent;
    }
    ~RunEnd() {
      countAcknowledged();
      writer.relpInFlight_.store(0, std::memory_order_relaxed);
    }
  } runEnd{*this, sent};

  relpOut_.clear();
  size_t outTaken = 0;
  size_t next = sent;  // the next message to frame
  Stall stall{.acknowledging = true};
  // A refusal ends the run once the frames in flight are answered, so that
  // those acknowledged still count and are not sent twice.
  std::optional<Error> refused;
  for (;;) {
    bool moved = false;
    while (!refused && conn.relpInFlight.size() < options_.relpWindow && next < count) {
      const size_t i = next++;
      if (relpSteps_[i] == RelpStep::Acknowledged)
        continue;
      if (relpSteps_[i] == RelpStep::Framed)
        relpResent_.fetch_add(1, std::memory_order_relaxed);
      relpSteps_[i] = RelpStep::Framed;
      const uint64_t txnr = conn.nextRelpTxnr();
      appendFrame(relpOut_, txnr, "syslog", message(i));
      conn.relpInFlight.emplace_back(txnr, i);
      moved = true;
    }
    // A break is acted on only after the answers that came before it: a run
    // whose every frame was acknowledged went, whatever happens to the
    // connection after.
    std::optional<Error> broken;
    short wanted = 0;
    if (outTaken < relpOut_.size()) {
      const size_t before = outTaken;
      if (auto sending = sendSome(conn, relpOut_, outTaken); sending) {
        wanted |= *sending;
        moved = moved || outTaken > before;
        if (outTaken == relpOut_.size()) {
          relpOut_.clear();
          outTaken = 0;
        }
      } else {
        broken = sending.error();
      }
    }
    auto receiving = receiveNow(conn);
    while (auto frame = conn.relpReader.next()) {
      if (frame->command == "serverclose") {
        broken = Error(fmt::format("relp {}: the server closed the session", conn.remote));
        break;
      }
      const auto found = std::find_if(conn.relpInFlight.begin(), conn.relpInFlight.end(),
                                      [&](const auto& f) { return f.first == frame->txnr; });
      if (frame->command != "rsp" || found == conn.relpInFlight.end()) {
        broken = Error(fmt::format("relp {}: unexpected frame {} {} from the server", conn.remote,
                                   frame->txnr, platform::quote(frame->command)));
        break;
      }
      if (frame->response->code == 200) {
        relpSteps_[found->second] = RelpStep::Acknowledged;
        relpAcknowledged_.fetch_add(1, std::memory_order_relaxed);
      } else if (!refused) {
        refused = Error(fmt::format("relp {}: the server refused a message: {} {}", conn.remote,
                                    frame->response->code, frame->response->text));
      }
      conn.relpInFlight.erase(found);
      moved = true;
    }
    if (!receiving && !broken)
      broken = receiving.error();
    else if (receiving)
      wanted |= *receiving;
    relpInFlight_.store(conn.relpInFlight.size(), std::memory_order_relaxed);
    runEnd.countAcknowledged();
    if (sent == count) {
      conn.relpEnded = broken.has_value();
      stallEnded(conn, stall);
      return {};
    }
    if (broken)
      return fail(*broken);
    if (refused && conn.relpInFlight.empty()) {
      stallEnded(conn, stall);
      return fail(*refused);
    }
    if (moved) {
      stallEnded(conn, stall);
      stall = Stall{.acknowledging = true};
      continue;
    }
    // Nothing moved: wait for an answer, or for room to send the rest. The
    // answers come in small writes that a receiver's Nagle holds back until
    // its last one is acknowledged; acknowledging at once (the kernel drops
    // the quick mode again after a while) keeps them from waiting for the
    // delayed acknowledgement's timer.
    const int on = 1;
    ::setsockopt(conn.fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    auto ready = waitForReceiver(conn, static_cast<short>(wanted | POLLIN), stall);
    if (!ready)
      return fail(fmt::format("relp {}: {}", conn.remote, ready.error().text()));
  }
}

void NetSyslogWriter::closeRelpSession(Connection& conn) {
  if (!conn.relpInFlight.empty())
    return;  // a broken run: the connection is dropped, not closed
  std::string out;
  const uint64_t txnr = conn.nextRelpTxnr();
  appendFrame(out, txnr, "close", "");
  size_t taken = 0;
  if (auto sending = sendSome(conn, out, taken); !sending || taken < out.size())
    return;
  const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
  for (;;) {
    auto wanted = receiveNow(conn);
    while (auto frame = conn.relpReader.next())
      if (frame->txnr == txnr)
        return;
    if (!wanted)
      return;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{conn.fd, *wanted, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return;
  }
}

}  // namespace transport
