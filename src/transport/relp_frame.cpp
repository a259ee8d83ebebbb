#include "transport/relp_frame.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "platform/text.h"

namespace transport {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A NUMBER of the header holds at most nine digits (TXNR and DATALEN alike).
constexpr size_t kMaxNumberDigits = 9;

}  // namespace

void appendFrame(std::string& out, uint64_t txnr, std::string_view command, std::string_view data) {
  fmt::format_to(std::back_inserter(out), "{} {} {}", txnr, command, data.size());
  if (!data.empty()) {
    out.push_back(' ');
    out.append(data);
  }
  out.push_back('\n');
}

platform::Result<RelpResponse> parseRelpResponse(std::string_view data) {
  if (data.size() < 3 || !isDigit(data[0]) || !isDigit(data[1]) || !isDigit(data[2]) ||
      (data.size() > 3 && data[3] != ' ' && data[3] != '\n'))
    return platform::fail(fmt::format("RELP answer: response code is not three digits: {}",
                                      platform::quote(data.substr(0, 16))));
  RelpResponse response;
  response.code = (data[0] - '0') * 100 + (data[1] - '0') * 10 + (data[2] - '0');
  std::string_view tail = data.substr(3);
  if (!tail.empty() && tail.front() == ' ') {
    tail.remove_prefix(1);
    const size_t lf = std::min(tail.find('\n'), tail.size());
    response.text = tail.substr(0, lf);
    tail.remove_prefix(lf);
  }
  if (!tail.empty())  // the LF before the rest
    response.rest = tail.substr(1);
  return response;
}

platform::Result<std::vector<RelpOffer>> parseRelpOffers(std::string_view text) {
  std::vector<RelpOffer> offers;
  while (!text.empty()) {
    const size_t lf = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, lf);
    text.remove_prefix(std::min(lf + 1, text.size()));
    if (line.empty())
      continue;
    const size_t eq = line.find('=');
    if (eq == 0)
      return platform::fail(fmt::format("RELP offers: an offer has no name: {}",
                                        platform::quote(line.substr(0, 64))));
    RelpOffer offer{std::string(line.substr(0, eq)), ""};
    if (eq != std::string_view::npos)
      offer.value = line.substr(eq + 1);
    offers.push_back(std::move(offer));
  }
  return offers;
}

RelpResponseReader::RelpResponseReader(size_t maxDataLength) : maxDataLength_(maxDataLength) {}

platform::Status RelpResponseReader::refuse(std::string text) {
  error_ = platform::Error(fmt::format("RELP answer: {}", text));
  return platform::fail(*error_);
}

platform::Status RelpResponseReader::addDigit(char c, std::string_view field, uint64_t& value) {
  if (!isDigit(c))
    return refuse(fmt::format("{} holds {}", field, platform::quote(std::string_view(&c, 1))));
  if (++fieldLength_ > kMaxNumberDigits)
    return refuse(fmt::format("{} longer than {} digits", field, kMaxNumberDigits));
  value = value * 10 + static_cast<uint64_t>(c - '0');
  return {};
}

platform::Status RelpResponseReader::endFrame() {
  if (current_.command == "rsp") {
    auto response = parseRelpResponse(current_.data);
    if (!response) {
      error_ = response.error();
      return platform::fail(*error_);
    }
    current_.response = std::move(*response);
  }
  ready_.push_back(std::move(current_));
  current_ = RelpFrame{};
  fieldLength_ = 0;
  dataLength_ = 0;
  state_ = State::Txnr;
  return {};
}

platform::Status RelpResponseReader::feed(std::string_view bytes) {
  if (error_)
    return platform::fail(*error_);
  size_t pos = 0;
  while (pos < bytes.size()) {
    // The data part is taken in one piece; the header byte by byte.
    if (state_ == State::Data) {
      const size_t take = std::min<size_t>(bytes.size() - pos, dataLength_ - current_.data.size());
      current_.data.append(bytes.substr(pos, take));
      pos += take;
      if (current_.data.size() == dataLength_)
        state_ = State::Trailer;
      continue;
    }
    const char c = bytes[pos++];
    switch (state_) {
      case State::Txnr:
        if (c == ' ' && fieldLength_ > 0) {
          state_ = State::Command;
          fieldLength_ = 0;
        } else if (auto added = addDigit(c, "transaction number", current_.txnr); !added) {
          return added;
        }
        break;
      case State::Command:
        if (c == ' ' && !current_.command.empty()) {
          state_ = State::DataLength;
        } else if (!isAlpha(c)) {
          return refuse(fmt::format("command holds {}", platform::quote(std::string_view(&c, 1))));
        } else if (current_.command.size() == kRelpMaxCommandLength) {
          return refuse(fmt::format("command longer than {} letters", kRelpMaxCommandLength));
        } else {
          current_.command.push_back(c);
        }
        break;
      case State::DataLength:
        if ((c == ' ' || c == '\n') && fieldLength_ > 0) {
          // No data part when the length is 0; otherwise a space, then the data.
          if ((dataLength_ == 0) != (c == '\n'))
            return refuse(dataLength_ == 0 ? "data length 0 followed by data"
                                           : "frame ends before its data");
          if (c == '\n') {
            if (auto ended = endFrame(); !ended)
              return ended;
          } else {
            state_ = State::Data;
            current_.data.reserve(dataLength_);
          }
        } else if (auto added = addDigit(c, "data length", dataLength_); !added) {
          return added;
        } else if (dataLength_ > maxDataLength_) {
          // Refused as soon as the length says so, before any of the data is kept.
          return refuse(fmt::format("data length over the bound of {} bytes", maxDataLength_));
        }
        break;
      case State::Trailer:
        if (c != '\n')
          return refuse("frame not ended by a line feed");
        if (auto ended = endFrame(); !ended)
          return ended;
        break;
      case State::Data:
        break;
    }
  }
  return {};
}

std::optional<RelpFrame> RelpResponseReader::next() {
  if (ready_.empty())
    return std::nullopt;
  RelpFrame frame = std::move(ready_.front());
  ready_.pop_front();
  return frame;
}

}  // namespace transport
