#include "quorlaneapi/util.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/text.h"

namespace quorlaneapi {

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.' || b == '~') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < data.size()) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size())
      v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

bool digits(std::string_view text, size_t pos, size_t n, int& value) {
  if (pos + n > text.size())
    return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

platform::Result<DateTime> parseRfc3339(std::string_view text) {
  auto bad = [&] {
    return platform::fail(
        fmt::format("parsing time {} as RFC 3339 date-time failed", platform::quote(text)));
  };
  DateTime t;
  // 2006-01-02T15:04:05[.frac](Z|+07:00)
  if (!digits(text, 0, 4, t.year) || text.size() < 20 || text[4] != '-' ||
      !digits(text, 5, 2, t.month) || text[7] != '-' || !digits(text, 8, 2, t.day) ||
      text[10] != 'T' || !digits(text, 11, 2, t.hour) || text[13] != ':' ||
      !digits(text, 14, 2, t.minute) || text[16] != ':' || !digits(text, 17, 2, t.second)) {
    return bad();
  }
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysIn(t.year, t.month) || t.hour > 23 ||
      t.minute > 59 || t.second > 59) {
    return bad();
  }
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const size_t start = pos;
    uint64_t nanos = 0;
    size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (n < 9) {
        nanos = nanos * 10 + static_cast<uint64_t>(text[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (pos == start)
      return bad();
    for (; n < 9; ++n)
      nanos *= 10;
    t.nanos = static_cast<uint32_t>(nanos);
  }
  const std::string_view zone = text.substr(pos);
  if (zone == "Z") {
    t.utc = true;
    return t;
  }
  int zh = 0, zm = 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, zh) ||
      zone[3] != ':' || !digits(zone, 4, 2, zm) || zh > 23 || zm > 59) {
    return bad();
  }
  t.utc = false;
  t.offsetSeconds = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
  return t;
}

std::string DateTime::String() const {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", year, month, day, hour,
                                minute, second);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0')
      frac.pop_back();
    out += '.';
    out += frac;
  }
  const int abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  const std::string offset =
      fmt::format("{}{:02d}{:02d}", offsetSeconds < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60);
  out += ' ';
  out += offset;
  out += ' ';
  out += utc ? std::string("UTC") : offset;
  return out;
}

std::string newUuid() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // Without a random source no correlation id can be made; this is not recoverable.
      throw std::runtime_error(platform::Error::fromErrno(errno).text());
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

bool isHeaderSafe(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f)
      return false;
  }
  return true;
}

bool leavesTls(std::string_view apiUrl, std::string_view url) {
  auto scheme = [](std::string_view text) {
    std::string lower(platform::trimSpace(text).substr(0, 8));
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  };
  // A URL without a scheme is no absolute address of its own.
  return scheme(apiUrl) == "https://" && url.find("://") != std::string_view::npos &&
         scheme(url) != "https://";
}

}  // namespace quorlaneapi
