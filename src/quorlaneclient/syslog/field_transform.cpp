#include "quorlaneclient/syslog/field_transform.h"

namespace quorlaneclient {

FieldTransforms FieldTransforms::parse(std::string_view) {
  return {};
}

std::string_view FieldTransforms::memberName(std::string_view specification) {
  return specification.substr(0, specification.find(';'));
}

std::string applyTransforms(std::string_view, std::string_view text) {
  return std::string(text);
}

std::string applyMaxLength(std::string_view, std::string_view text) {
  return std::string(text);
}

int64_t normalizeTimestampToSeconds(int64_t value) {
  return value;
}

}  // namespace quorlaneclient
