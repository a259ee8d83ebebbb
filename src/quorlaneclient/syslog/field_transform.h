#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace quorlaneclient {

// The transforms of one field specification ("event.Detail;max_length=10"),
// parsed once. Only max_length exists; several of them cut to the smallest.
struct FieldTransforms {
  std::optional<size_t> maxLength;

  // The member name (text before the first ';') and the transforms after it.
  static FieldTransforms parse(std::string_view specification);
  static std::string_view memberName(std::string_view specification);

  // The text cut to at most maxLength bytes, never inside a UTF-8 character.
  std::string_view apply(std::string_view text) const {
    return maxLength ? text.substr(0, platform::utf8Prefix(text, *maxLength)) : text;
  }
};

// The text with every transform of the specification applied.
std::string applyTransforms(std::string_view specification, std::string_view text);
// One "max_length=N" transform: the text cut to at most N bytes, at a UTF-8
// character boundary, when N is a whole number of at least 0; otherwise the
// text unchanged.
std::string applyMaxLength(std::string_view transform, std::string_view text);

// Seconds from a timestamp in seconds, milliseconds, microseconds or
// nanoseconds: divided by 1000 (truncating) while above 100000000000.
int64_t normalizeTimestampToSeconds(int64_t value);

}  // namespace quorlaneclient
