#include "quorlaneapi/event_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "platform/json_decode.h"
#include "platform/text.h"
#include "quorlaneapi/util.h"

namespace quorlaneapi {

platform::Result<boost::json::value> parseEventJson(std::string_view text) {
  unsigned char stack[BOOST_JSON_STACK_BUFFER_SIZE];
  boost::json::parser parser({}, platform::eventDecodeOptions(), stack);
  boost::system::error_code ec;
  boost::json::value v = platform::decodeJson(parser, text, {}, ec);
  if (ec)
    return platform::fail(fmt::format("invalid JSON: {}", ec.message()));
  return v;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendDouble(std::string& out, double d) {
  char buf[64];
  const double abs = std::fabs(d);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    // e-07 is written e-7
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out.append(s.substr(0, n - 2));
      out += s[n - 1];
      return;
    }
    out.append(s);
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// False when a number has no JSON form.
bool encode(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      fmt::format_to(std::back_inserter(out), "{}", v.get_int64());
      break;
    case boost::json::kind::uint64:
      fmt::format_to(std::back_inserter(out), "{}", v.get_uint64());
      break;
    case boost::json::kind::double_:
      // The reader gives an infinity, or NaN, for a number out of a double's
      // range; JSON has no text for either.
      if (!std::isfinite(v.get_double()))
        return false;
      appendDouble(out, v.get_double());
      break;
    case boost::json::kind::string:
      appendJsonString(out, v.get_string());
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first)
          out += ',';
        first = false;
        if (!encode(out, e))
          return false;
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& m : obj)
        members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* m : members) {
        if (!first)
          out += ',';
        first = false;
        appendJsonString(out, m->key());
        out += ':';
        if (!encode(out, m->value()))
          return false;
      }
      out += '}';
      break;
    }
  }
  return true;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(text.substr(start, i - start));
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
      }
      start = ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = platform::utf8SequenceLength(text.substr(i), cp);
    if (len == 0) {
      out.append(text.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(text.substr(start, i - start));
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(text.substr(start));
  out += '"';
}

std::optional<std::string> encodeSorted(const boost::json::value& value) {
  std::string out;
  if (!encode(out, value))
    return std::nullopt;
  return out;
}

platform::Result<std::string> addCorrelationID(const std::string& event, bool enabled) {
  if (!enabled || event.empty())
    return event;
  auto doc = parseEventJson(event);
  if (!doc)
    return platform::fail(doc.error());
  if (!doc->is_object())
    return platform::fail("event is not a JSON object");
  doc->get_object()["metadata.correlationId"] = newUuid();
  auto text = encodeSorted(*doc);
  if (!text)
    return platform::fail("event holds a number out of range of a double");
  return std::move(*text);
}

}  // namespace quorlaneapi
