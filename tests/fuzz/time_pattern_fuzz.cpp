// The "time_format" parser on any value, and printing with what it gives: a
// moment prints every literal of the pattern in order, and a moment that
// cannot be shown appends nothing.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "fuzz_support.h"
#include "quorlaneclient/syslog/time_pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A zone with summer time and an offset that is not whole hours in the past.
  static const bool zoneSet = [] {
    ::setenv("TZ", "America/Los_Angeles", 1);
    ::tzset();
    return true;
  }();
  (void)zoneSet;
  using quorlaneclient::TimePattern;
  const TimePattern pattern = TimePattern::replace(fuzz::text(data, size));
  for (const int64_t moment :
       {int64_t{0}, int64_t{1709798701}, int64_t{-1}, int64_t{253402300800},
        std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    std::string out = "x";
    if (!pattern.append(out, moment)) {
      FUZZ_CHECK(out == "x");
      continue;
    }
    size_t pos = 1;
    for (const auto& piece : pattern.pieces()) {
      if (piece.element != TimePattern::Element::Literal)
        continue;
      const size_t at = out.find(piece.literal, pos);
      FUZZ_CHECK(at != std::string::npos);
      pos = at + piece.literal.size();
    }
  }
  return 0;
}
