#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Double-quoted with backslash escapes: \" \\ \n \t and the like for control
// characters, \xNN for bytes that are not valid UTF-8. Printable UTF-8 stays.
std::string quote(std::string_view text);

// The length of the longest prefix of at most maxBytes bytes that does not end
// inside a valid multi-byte UTF-8 sequence; invalid bytes count as one
// character each.
size_t utf8Prefix(std::string_view text, size_t maxBytes);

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
