#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/error.h"

namespace quorlaneapi {

// Parses an event or offsets text with the decode options of every event path
// (platform::decodeJson): any JSON text, invalid UTF-8 inside strings and deep
// nesting included; integers stay exact (int64/uint64).
platform::Result<boost::json::value> parseEventJson(std::string_view text);

// Appends a JSON string: \" \\ \n \r \t \b \f, other controls as \u00XX, the
// HTML-sensitive < > & and U+2028/U+2029 as \u escapes, invalid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view text);

// Compact JSON with the members of every object sorted by name in byte order;
// integers exact, other numbers in their shortest form. Nothing when a number
// is an infinity or NaN, which JSON cannot hold.
std::optional<std::string> encodeSorted(const boost::json::value& value);

// With correlation ids on, the event with the top-level member
// "metadata.correlationId" set to a new UUID, re-encoded as encodeSorted does.
// An event that is not a JSON object, or holds a number out of range of a
// double, is an error.
platform::Result<std::string> addCorrelationID(const std::string& event, bool enabled);

}  // namespace quorlaneapi
