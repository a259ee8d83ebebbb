/*
 * Reads the transforms written after a field's member name and applies them to text, and scales
 * timestamps down to seconds. parse reads each ';'-separated piece after the first one through
 * maxLengthOf and keeps the smallest length found. apply and applyMaxLength then cut text at a
 * UTF-8 boundary through platform::utf8Prefix.
 */
#include "quorlaneclient/syslog/field_transform.h"

#include <algorithm>

#include "platform/text.h"

namespace quorlaneclient {

namespace {

// The length a "max_length=N" transform cuts to, or none when the transform
// is not one or its N is not a whole number of at least 0.
std::optional<size_t> maxLengthOf(std::string_view transform) {
  const std::string_view trimmed = platform::trimSpace(transform);
  // Ten is the length of "max_length": shorter text cannot hold the name, and this check also
  // keeps the comparison loop's indexing in bounds.
  if (trimmed.size() < 10)
    return std::nullopt;
  constexpr std::string_view kName = "max_length";
  for (size_t i = 0; i < kName.size(); ++i) {
    const char c = trimmed[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kName[i])
      return std::nullopt;
  }
  const size_t eq = transform.find('=');
  if (eq == std::string_view::npos || transform.find('=', eq + 1) != std::string_view::npos)
    return std::nullopt;
  const auto n = platform::parseInt64(transform.substr(eq + 1));
  if (!n || *n < 0)
    return std::nullopt;
  return static_cast<size_t>(*n);
}

}  // namespace

FieldTransforms FieldTransforms::parse(std::string_view specification) {
  FieldTransforms transforms;
  // Starts at the first ';', so the member name before it is never read as a transform; with no
  // ';', maxLength stays empty.
  size_t at = specification.find(';');
  while (at != std::string_view::npos) {
    const size_t next = specification.find(';', at + 1);
    const auto piece = specification.substr(
        at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    if (const auto n = maxLengthOf(piece))
      transforms.maxLength = std::min(transforms.maxLength.value_or(*n), *n);
    at = next;
  }
  return transforms;
}

std::string_view FieldTransforms::memberName(std::string_view specification) {
  return specification.substr(0, specification.find(';'));
}

std::string applyTransforms(std::string_view specification, std::string_view text) {
  return std::string(FieldTransforms::parse(specification).apply(text));
}

std::string applyMaxLength(std::string_view transform, std::string_view text) {
  const auto n = maxLengthOf(transform);
  return std::string(n ? text.substr(0, platform::utf8Prefix(text, *n)) : text);
}

int64_t normalizeTimestampToSeconds(int64_t value) {
  // Example: 1700000000123 becomes 1700000000. Zero and negative values come back unchanged.
  while (value > 100000000000LL)
    value /= 1000;
  return value;
}

}  // namespace quorlaneclient
