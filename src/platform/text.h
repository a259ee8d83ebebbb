#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Length of the valid UTF-8 sequence at the start of text, with the code
// point it stands for; 0 when text is empty or does not start with a valid
// sequence (overlong forms, surrogates and values past U+10FFFF are invalid).
size_t utf8SequenceLength(std::string_view text, char32_t& codePoint);

// The length of the longest prefix of at most maxBytes bytes that does not end
// inside a valid multi-byte UTF-8 sequence. Bytes that are not valid UTF-8
// count as one character each, so they may be cut anywhere.
size_t utf8Prefix(std::string_view text, size_t maxBytes);

// A URL as logs and error texts may show it: the user information before the
// host (user name and password) is replaced by "***". Texts that are not valid
// URLs are masked as well as they can be.
std::string maskUrlUserinfo(std::string_view url);

// A body as logs show it: the first maxBytes bytes at most, not cut inside a
// UTF-8 character, with the full length noted when it was cut.
std::string bodyExcerpt(std::string_view body, size_t maxBytes = 512);

// Double-quoted with backslash escapes: \" \\ \n \t and the like for control
// characters, \xNN for bytes that are not valid UTF-8. Printable UTF-8 stays.
std::string quote(std::string_view text);

// Durations in the compact form: 0s, 8s, 1m30s, 1h0m0s, 29m41.01s, 1.5ms, 10ns.
std::string formatDuration(std::chrono::nanoseconds d);

// A number with exactly two decimals, as in "1.50".
std::string twoDecimals(double value);

inline const char* boolText(bool value) {
  return value ? "true" : "false";
}

// The booleans of configuration files: 1 t T TRUE true True / 0 f F FALSE false False.
std::optional<bool> parseBool(std::string_view text);
// The same, with an error that names the rejected value.
Result<bool> parseBoolStrict(std::string_view text);

// A decimal whole number with an optional sign that fits 64 bits. The error
// names the rejected value.
Result<int64_t> parseInt64(std::string_view text);
// A decimal unsigned whole number without sign that fits 64 bits.
Result<uint64_t> parseUint64(std::string_view text);

// Leading and trailing white space removed, Unicode white space included.
std::string_view trimSpace(std::string_view text);

}  // namespace platform
