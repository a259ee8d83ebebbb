#include "platform/text.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace platform {

size_t utf8SequenceLength(std::string_view text, char32_t& codePoint) {
  if (text.empty())
    return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    codePoint = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (text.size() < len)
    return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return 0;
  }
  codePoint = cp;
  return len;
}

size_t utf8Prefix(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes)
    return text.size();
  // Only the sequence that holds the first byte left out can straddle the
  // cut; it starts at most three bytes before it. Continuation bytes are never
  // lead bytes, so a lead byte found stepping back starts a character.
  for (size_t back = 1; back <= 3 && back <= maxBytes; ++back) {
    const auto b = static_cast<unsigned char>(text[maxBytes - back]);
    if ((b & 0xC0) == 0x80)
      continue;
    char32_t cp = 0;
    if (utf8SequenceLength(text.substr(maxBytes - back), cp) > back)
      return maxBytes - back;
    break;
  }
  return maxBytes;
}

std::string maskUrlUserinfo(std::string_view url) {
  size_t start = 0;
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos)
    start = scheme + 3;
  else if (url.starts_with("//"))
    start = 2;
  // The user information ends at the last '@' before the query or fragment,
  // even past a '/': a password with a raw '/' makes the URL invalid, and an
  // invalid URL is the one most likely to reach an error text.
  const std::string_view head = url.substr(0, url.find_first_of("?#", start));
  const size_t at = head.rfind('@');
  if (at == std::string_view::npos || at < start)
    return std::string(url);
  return fmt::format("{}***{}", url.substr(0, start), url.substr(at));
}

std::string bodyExcerpt(std::string_view body, size_t maxBytes) {
  if (body.size() <= maxBytes)
    return std::string(body);
  const size_t kept = utf8Prefix(body, maxBytes);
  return fmt::format("{}... (first {} of {} bytes)", body.substr(0, kept), kept, body.size());
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    char32_t cp = 0;
    const size_t len = utf8SequenceLength(text, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (len > 1) {
      // C1 controls and the line and paragraph separators are not printable.
      if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
        out += cp <= 0xFFFF ? fmt::format("\\u{:04x}", static_cast<uint32_t>(cp))
                            : fmt::format("\\U{:08x}", static_cast<uint32_t>(cp));
      } else {
        out.append(text.substr(0, len));
      }
      text.remove_prefix(len);
      continue;
    }
    const char c = text[0];
    text.remove_prefix(1);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// Writes v / 10^precision with trailing zeros of the fraction removed.
std::string fraction(uint64_t v, int precision) {
  std::string digits;
  bool printed = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    if (printed || digit != '0') {
      digits.insert(digits.begin(), digit);
      printed = true;
    }
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (printed)
    out += "." + digits;
  return out;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0)
    return "0s";
  const bool negative = ns < 0;
  // Work in unsigned so that the most negative value does not overflow.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second the unit shrinks so that there is a leading digit.
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = fraction(u, 3) + "\xC2\xB5s";
    } else {
      out = fraction(u, 6) + "ms";
    }
  } else {
    const uint64_t secondsPart = u % 60000000000ULL;
    u /= 60000000000ULL;
    out = fraction(secondsPart, 9) + "s";
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0)
        out = std::to_string(u) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

std::string twoDecimals(double value) {
  return fmt::format("{:.2f}", value);
}

std::optional<bool> parseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

Result<bool> parseBoolStrict(std::string_view text) {
  if (auto b = parseBool(text))
    return *b;
  return fail(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", quote(text)));
}

Result<int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] {
    return fail(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", quote(text)));
  };
  if (digits.empty())
    return syntax();
  uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec == std::errc::invalid_argument || ptr != digits.data() + digits.size())
    return syntax();
  const uint64_t limit = negative ? (1ULL << 63) : (1ULL << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return fail(fmt::format("strconv.ParseInt: parsing {}: value out of range", quote(text)));
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

Result<uint64_t> parseUint64(std::string_view text) {
  auto syntax = [&] {
    return fail(fmt::format("strconv.ParseUint: parsing {}: invalid syntax", quote(text)));
  };
  if (text.empty() || text[0] < '0' || text[0] > '9')
    return syntax();
  uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ptr != text.data() + text.size())
    return syntax();
  if (ec == std::errc::result_out_of_range) {
    return fail(fmt::format("strconv.ParseUint: parsing {}: value out of range", quote(text)));
  }
  return value;
}

std::string_view trimSpace(std::string_view text) {
  auto isSpaceAt = [](std::string_view s, size_t i, size_t& len) {
    char32_t cp = 0;
    len = utf8SequenceLength(s.substr(i), cp);
    if (len == 0) {
      len = 1;
      return false;
    }
    switch (cp) {
      case ' ':
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case 0x85:
      case 0xA0:
      case 0x1680:
      case 0x2028:
      case 0x2029:
      case 0x202F:
      case 0x205F:
      case 0x3000:
        return true;
      default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
  };
  size_t start = 0;
  while (start < text.size()) {
    size_t len = 0;
    if (!isSpaceAt(text, start, len))
      break;
    start += len;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last UTF-8 sequence.
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 &&
           end - begin < 4) {
      --begin;
    }
    size_t len = 0;
    if (!isSpaceAt(text, begin, len) || begin + len != end)
      break;
    end = begin;
  }
  return text.substr(start, end - start);
}

}  // namespace platform
