#include "platform/json_decode.h"

#include <boost/json/serialize.hpp>

#include <charconv>

namespace platform {

boost::json::parse_options eventDecodeOptions() {
  boost::json::parse_options options;
  // Odd bytes pass through to the output rather than refuse the event for them.
  options.allow_invalid_utf8 = true;
  options.max_depth = 10000;
  return options;
}

namespace {

// The code unit of the \uXXXX escape at text[i], or -1.
int32_t unicodeEscape(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u')
    return -1;
  uint16_t unit = 0;
  const char* digits = text.data() + i + 2;
  const auto [end, ec] = std::from_chars(digits, digits + 4, unit, 16);
  if (ec != std::errc() || end != digits + 4)
    return -1;
  return unit;
}

}  // namespace

std::optional<std::string> escapeLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  size_t copied = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\')
      continue;
    const int32_t unit = unicodeEscape(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // the escaped character, whatever it is
      continue;
    }
    if (unit <= 0xDBFF) {
      const int32_t next = unicodeEscape(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a pair: both escapes stay
        continue;
      }
    }
    if (!out)
      out.emplace().reserve(text.size() + 8);
    out->append(text.substr(copied, i - copied));
    out->push_back('\\');
    copied = i;
    i += 5;
  }
  if (out)
    out->append(text.substr(copied));
  return out;
}

boost::json::value decodeJson(boost::json::parser& parser, std::string_view text,
                              boost::json::storage_ptr sp, boost::system::error_code& ec,
                              std::optional<std::string>* rewritten) {
  parser.reset(sp);
  parser.write(text.data(), text.size(), ec);
  // The parser reports a lone surrogate as one of several errors (a syntax
  // error when no escape follows a high one): any failure looks for them.
  if (ec) {
    std::optional<std::string> escaped = escapeLoneSurrogates(text);
    if (escaped) {
      parser.reset(sp);
      ec = {};
      parser.write(escaped->data(), escaped->size(), ec);
      if (rewritten != nullptr)
        *rewritten = std::move(escaped);
    }
  }
  if (ec) {
    parser.reset();
    return nullptr;
  }
  boost::json::value value = parser.release();
  parser.reset();
  return value;
}

std::optional<std::string> memberText(const boost::json::object& event, std::string_view path) {
  const boost::json::value* found = event.if_contains(path);
  const boost::json::object* object = &event;
  for (std::string_view rest = path; found == nullptr && object != nullptr;) {
    const size_t dot = rest.find('.');
    const boost::json::value* next = object->if_contains(rest.substr(0, dot));
    if (next == nullptr || dot == std::string_view::npos) {
      found = next;
      break;
    }
    object = next->if_object();
    rest.remove_prefix(dot + 1);
  }
  if (found == nullptr)
    return std::nullopt;
  if (const auto* text = found->if_string())
    return std::string(*text);
  if (found->is_number() || found->is_bool())
    return boost::json::serialize(*found);
  return std::nullopt;
}

}  // namespace platform
