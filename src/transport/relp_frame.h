#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

// RELP frames: TXNR SP COMMAND SP DATALEN [SP DATA] LF. The writer side makes
// the client's frames; the reader takes what a server sends back, in whatever
// pieces the network delivers it.
namespace transport {

// A transaction number has at most nine digits.
inline constexpr uint64_t kRelpMaxTxnr = 999'999'999;
// A command is one to 32 letters.
inline constexpr size_t kRelpMaxCommandLength = 32;
// A server's answers are short (a code, a text, the offers of an open): a
// larger frame is a broken or hostile peer, not an answer to wait for.
inline constexpr size_t kRelpMaxResponseDataLength = 128 * 1024;

// Appends one frame to out. Without data the frame ends right after DATALEN
// ("1 close 0\n"), as the protocol has it. txnr must not exceed kRelpMaxTxnr
// and command must be 1 to 32 letters: the caller's own values, not input.
void appendFrame(std::string& out, uint64_t txnr, std::string_view command, std::string_view data);

// The data of an rsp frame: "CODE[ SP TEXT][ LF REST]".
struct RelpResponse {
  int code = 0;      // three digits: 200 is success, anything else a failure
  std::string text;  // the human-readable text after the code, up to the first LF
  std::string rest;  // what follows that LF (the offers of an open's answer)

  bool operator==(const RelpResponse&) const = default;
};

struct RelpFrame {
  uint64_t txnr = 0;
  std::string command;
  std::string data;
  // Set for rsp frames only.
  std::optional<RelpResponse> response;

  bool operator==(const RelpFrame&) const = default;
};

// Splits an rsp frame's data; a code that is not three digits is refused.
platform::Result<RelpResponse> parseRelpResponse(std::string_view data);

// One offer of an open (or its answer): "name=value", or a bare "name".
struct RelpOffer {
  std::string name;
  std::string value;

  bool operator==(const RelpOffer&) const = default;
};

// The offers, one a line ("relp_version=0\ncommands=syslog"); empty lines are
// skipped, a line without a name is refused.
platform::Result<std::vector<RelpOffer>> parseRelpOffers(std::string_view text);

// Reads the frames a RELP server sends, fed in pieces of any size. The first
// malformed byte fails the reader for good: the stream cannot be resynchronised,
// so the connection has to be dropped.
class RelpResponseReader {
 public:
  explicit RelpResponseReader(size_t maxDataLength = kRelpMaxResponseDataLength);

  // Takes the next bytes. On a malformed stream returns the error, and the same
  // error for every later call; whole frames read before it stay available.
  platform::Status feed(std::string_view bytes);

  // The oldest whole frame not yet taken.
  std::optional<RelpFrame> next();

  bool failed() const { return error_.has_value(); }
  const std::optional<platform::Error>& error() const { return error_; }

 private:
  enum class State { Txnr, Command, DataLength, Data, Trailer };

  platform::Status refuse(std::string text);
  // One more character of a header number (TXNR or DATALEN).
  platform::Status addDigit(char c, std::string_view field, uint64_t& value);
  platform::Status endFrame();

  size_t maxDataLength_;
  State state_ = State::Txnr;
  // The frame being read and the count of its header field's characters so far.
  RelpFrame current_;
  size_t fieldLength_ = 0;
  uint64_t dataLength_ = 0;
  std::deque<RelpFrame> ready_;
  std::optional<platform::Error> error_;
};

}  // namespace transport
