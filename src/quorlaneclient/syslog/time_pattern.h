#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlaneclient {

// A "time_format" setting turned once into a list of literals and date/time
// elements, so that printing a timestamp is a walk over a short vector.
class TimePattern {
 public:
  enum class Element : uint8_t {
    Literal,
    Hour24,         // HH hh: 00-23
    Hour12,         // H h: 01-12
    Minute,         // mm
    Second,         // ss
    MonthName,      // MMMM: January
    MonthAbbrev,    // MMM: Jan
    Month2,         // MM: 01-12
    Month,          // M: 1-12
    AmPm,           // pm: AM or PM
    ZoneNumeric,    // ZZZZ: -0700
    ZoneAbbrev,     // ZZZ: CET
    ZoneIso,        // ZZ: Z or -07:00
    Year4,          // yyyy YYYY
    Year2,          // YY yy
    WeekdayName,    // DDDD dddd: Thursday
    WeekdayAbbrev,  // DDD ddd: Thu
    Day2,           // DD dd: 01-31
    Day,            // D d: 1-31
  };
  struct Piece {
    Element element;
    std::string literal;  // only for Element::Literal
  };

  // The pattern yyyy-MM-dd HH:mm:ss, used when "time_format" is absent or empty.
  TimePattern();

  // Converts a "time_format" value: each token is substituted in a fixed order,
  // left to right without overlap; what an earlier token produced is never
  // matched again, and the remaining characters print as they stand.
  static TimePattern replace(std::string_view format);

  // Appends the moment `epochSeconds` in the process's local time zone.
  // Returns false, appending nothing, when the moment cannot be represented.
  bool append(std::string& out, int64_t epochSeconds) const;
  std::string format(int64_t epochSeconds) const;

  // Why the pattern is most likely not what was meant, or none: it prints no
  // date or time at all, a letter of the token notation was left over (a lone
  // "s" or "y", say) and is printed as it stands, or 12-hour hours come
  // without an AM/PM marker; these print wrong times. A literal "Z" after
  // local time is only a warning: it is right where local time is UTC.
  struct Problem {
    std::string text;
    bool warning = false;
  };
  std::optional<Problem> problem() const;

  // The pattern with its elements in the token notation (yyyy-MM-dd HH:mm:ss).
  const std::string& text() const { return text_; }
  const std::vector<Piece>& pieces() const { return pieces_; }

 private:
  struct Private {};
  explicit TimePattern(Private) {}
  std::vector<Piece> pieces_;
  std::string text_;
};

}  // namespace quorlaneclient
