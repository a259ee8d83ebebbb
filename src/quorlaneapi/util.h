#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quorlaneapi {

// Query escaping as HTML forms do it: space as "+", everything but letters,
// digits and "-_.~" as %XX with upper-case hex digits.
std::string queryEscape(std::string_view text);

std::string base64Encode(std::string_view data);

// A date-time read from an RFC 3339 text, kept with its own zone offset so
// that it prints as it was given.
struct DateTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
  int offsetSeconds = 0;
  bool utc = true;  // written "Z": the zone is named UTC

  // "2024-03-07 10:00:00.5 +0000 UTC"; a numeric zone repeats its offset as name.
  std::string String() const;
};

platform::Result<DateTime> parseRfc3339(std::string_view text);

// Whether a text from the API may go into a request header as it is: a CR or
// LF would start a header of the API's choosing, other control bytes are
// refused by servers or proxies.
bool isHeaderSafe(std::string_view text);

// Whether `url`, named by an answer of the API at `apiUrl`, would leave TLS:
// the API is reached over https and `url` is not, so the session token sent
// to it would cross the network in the clear. Schemes compare without case.
bool leavesTls(std::string_view apiUrl, std::string_view url);

// A random (version 4) UUID in its 36-character form.
std::string newUuid();

}  // namespace quorlaneapi
