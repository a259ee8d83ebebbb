// Adding a correlation id re-encodes the event: every member but the id keeps
// its value (integers exactly, texts whole when they were valid UTF-8), and
// the id is a new UUID. An event that is not a JSON object, or holds a number
// JSON cannot write back, is refused cleanly.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <boost/json/value.hpp>

#include "fuzz_support.h"
#include "quorlaneapi/event_json.h"

namespace {

// Boost.JSON 1.81 reads some decimal texts a few steps off the nearest double
// (1.8446716744073718e+112, the shortest form of that double, reads two steps
// above it); the writer is exact, the reader is not.
bool withinReaderError(double x, double y) {
  return std::fabs(x - y) <=
         4 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(x), std::fabs(y));
}

// Whether the re-encoded value says the same: integers and texts exactly, other
// numbers but for the reader's error.
bool same(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double(), y = b.get_double();
    return withinReaderError(x, y);
  }
  // A whole number in a double (3.0) is written as an integer (3).
  if (a.is_double() && (b.is_int64() || b.is_uint64()))
    return b.is_int64() ? a.get_double() == static_cast<double>(b.get_int64())
                        : a.get_double() == static_cast<double>(b.get_uint64());
  if (a.kind() != b.kind())
    return a == b;  // int64 and uint64 of the same number are equal
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size())
      return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i]))
        return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size())
      return false;
    for (const auto& [key, value] : x) {
      const auto* other = y.if_contains(key);
      if (other == nullptr || !same(value, *other))
        return false;
    }
    return true;
  }
  return a == b;
}

bool holdsNonFinite(const boost::json::value& v) {
  if (v.is_double())
    return !std::isfinite(v.get_double());
  if (const auto* array = v.if_array()) {
    for (const auto& e : *array)
      if (holdsNonFinite(e))
        return true;
  }
  if (const auto* object = v.if_object()) {
    for (const auto& [key, value] : *object)
      if (holdsNonFinite(value))
        return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorlaneapi;
  const std::string event(fuzz::text(data, size));
  const auto original = parseEventJson(event);
  const auto withId = addCorrelationID(event, true);
  if (event.empty()) {
    // The stream hands no empty line on; an empty text is left as it is.
    FUZZ_CHECK(withId.has_value() && withId->empty());
    return 0;
  }
  if (!original || !original->is_object()) {
    FUZZ_CHECK(!withId.has_value());
    return 0;
  }
  // Boost.JSON reads a number out of a double's range as an infinity (1e400)
  // or NaN (0e400); JSON has no text for either, so such an event is refused.
  boost::json::object expected = original->get_object();
  expected.erase("metadata.correlationId");  // replaced by the new id
  FUZZ_CHECK(withId.has_value() != holdsNonFinite(expected));
  if (!withId)
    return 0;
  const auto reread = parseEventJson(*withId);
  FUZZ_CHECK(reread.has_value() && reread->is_object());
  boost::json::object rest = reread->get_object();
  const auto* id = rest.if_contains("metadata.correlationId");
  FUZZ_CHECK(id != nullptr && id->is_string() && id->get_string().size() == 36);
  rest.erase("metadata.correlationId");
  // Invalid UTF-8 is re-encoded as U+FFFD, so only valid texts come back whole.
  if (fuzz::validUtf8(event))
    FUZZ_CHECK(same(expected, rest));
  return 0;
}
