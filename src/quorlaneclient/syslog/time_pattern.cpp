/*
 * Turns a time format such as "yyyy-MM-dd HH:mm:ss" into a list of typed pieces, then prints epoch
 * seconds in local time by walking those pieces. `replace` splits the text once for each token of
 * `kTokens` in order, leaving matched pieces untouched. It rebuilds `text_` from each element's
 * canonical notation. `problem` checks a built pattern for common mistakes; `append` and `format`
 * print through `localtime_r`.
 */
#include "quorlaneclient/syslog/time_pattern.h"

#include <charconv>
#include <ctime>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace quorlaneclient {

namespace {

using Element = TimePattern::Element;

struct Token {
  std::string_view text;
  Element element;
};

// Substituted in this order; what a token matched is never matched again.
constexpr Token kTokens[] = {
    {"HH", Element::Hour24},
    {"hh", Element::Hour24},
    {"H", Element::Hour12},
    {"h", Element::Hour12},
    {"mm", Element::Minute},
    {"ss", Element::Second},
    {"MMMM", Element::MonthName},
    {"MMM", Element::MonthAbbrev},
    {"MM", Element::Month2},
    {"M", Element::Month},
    {"pm", Element::AmPm},
    {"ZZZZ", Element::ZoneNumeric},
    {"ZZZ", Element::ZoneAbbrev},
    {"ZZ", Element::ZoneIso},
    {"yyyy", Element::Year4},
    {"YYYY", Element::Year4},
    {"YY", Element::Year2},
    {"yy", Element::Year2},
    {"DDDD", Element::WeekdayName},
    {"dddd", Element::WeekdayName},
    {"DDD", Element::WeekdayAbbrev},
    {"ddd", Element::WeekdayAbbrev},
    {"DD", Element::Day2},
    {"dd", Element::Day2},
    {"D", Element::Day},
    {"d", Element::Day},
};

// Indexed by `tm_mon` (0–11) and `tm_wday` (0–6); the abbreviations are each name's first three
// letters.
constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// The notation a piece is shown in.
std::string_view tokenText(Element e) {
  switch (e) {
    case Element::Literal:
      return {};
    case Element::Hour24:
      return "HH";
    case Element::Hour12:
      return "h";
    case Element::Minute:
      return "mm";
    case Element::Second:
      return "ss";
    case Element::MonthName:
      return "MMMM";
    case Element::MonthAbbrev:
      return "MMM";
    case Element::Month2:
      return "MM";
    case Element::Month:
      return "M";
    case Element::AmPm:
      return "pm";
    case Element::ZoneNumeric:
      return "ZZZZ";
    case Element::ZoneAbbrev:
      return "ZZZ";
    case Element::ZoneIso:
      return "ZZ";
    case Element::Year4:
      return "yyyy";
    case Element::Year2:
      return "yy";
    case Element::WeekdayName:
      return "dddd";
    case Element::WeekdayAbbrev:
      return "ddd";
    case Element::Day2:
      return "dd";
    case Element::Day:
      return "d";
  }
  return {};
}

// Only the last two digits: 7 gives "07", and 2024 gives "24".
void append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void appendInt(std::string& out, long v) {
  char buf[24];
  // 24 bytes hold any `long` in decimal, so `to_chars` cannot run out of room here.
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// At least four digits, as "{:04d}" writes it; the years of this era without
// a format string to interpret for every event.
void appendYear(std::string& out, long year) {
  if (year < 0 || year > 9999) {
    fmt::format_to(std::back_inserter(out), "{:04d}", year);
    return;
  }
  // For example, 2024 gives "20" then "24", and 987 gives "09" then "87", so "0987".
  append2(out, static_cast<int>(year / 100));
  append2(out, static_cast<int>(year % 100));
}

void appendOffset(std::string& out, long offsetSeconds, bool colon) {
  // Cut to whole minutes before the sign is taken, so an offset of −30 s prints as "+0000". −16200
  // s gives −270 minutes, so "-04:30" with the colon and "-0430" without.
  long minutes = offsetSeconds / 60;
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0)
    minutes = -minutes;
  append2(out, static_cast<int>(minutes / 60 % 100));
  if (colon)
    out += ':';
  append2(out, static_cast<int>(minutes % 60));
}

}  // namespace

// A pattern built through `replace`, like any other.
TimePattern::TimePattern() : TimePattern(replace("yyyy-MM-dd HH:mm:ss")) {}

std::optional<TimePattern::Problem> TimePattern::problem() const {
  bool anyElement = false;
  bool hour12 = false, amPm = false, zone = false, literalZ = false;
  for (const auto& piece : pieces_) {
    hour12 |= piece.element == Element::Hour12;
    amPm |= piece.element == Element::AmPm;
    zone |= piece.element == Element::ZoneNumeric || piece.element == Element::ZoneAbbrev ||
            piece.element == Element::ZoneIso;
    // The flags above are set for every piece, but literal text is checked only in pieces that are
    // not elements.
    if (piece.element != Element::Literal) {
      anyElement = true;
      continue;
    }
    literalZ |= piece.literal.find('Z') != std::string::npos;
    // Letters that only ever belong to elements; "T" or "Z" alone are common
    // literal separators and markers.
    if (const auto at = piece.literal.find_first_of("yYmsS"); at != std::string::npos) {
      return Problem{
          fmt::format("the letter '{}' is no element of a time pattern and is printed as it stands",
                      piece.literal[at])};
    }
  }
  if (!anyElement)
    return Problem{"the time pattern has no date or time element"};
  if (hour12 && !amPm)
    return Problem{
        "12-hour hours (H, h) without an AM/PM marker (pm): an afternoon time reads as the "
        "morning's; use HH for 24-hour hours"};
  // Times are printed in local time: a "Z" after them would say UTC.
  if (literalZ && !zone)
    return Problem{
        "a literal 'Z' marks the time as UTC, but it is printed in local time; use ZZ "
        "for the zone",
        true};
  return std::nullopt;
}

TimePattern TimePattern::replace(std::string_view format) {
  // For example, "HH:mm": the HH pass gives [Hour24, ":mm"], and the mm pass gives [Hour24, ":",
  // Minute].
  std::vector<Piece> pieces{{Element::Literal, std::string(format)}};
  for (const auto& token : kTokens) {
    std::vector<Piece> next;
    next.reserve(pieces.size());
    for (auto& piece : pieces) {
      if (piece.element != Element::Literal) {
        next.push_back(std::move(piece));
        continue;
      }
      std::string_view rest = piece.literal;
      // The search goes on after each match, so every occurrence in a literal is replaced.
      for (size_t at; (at = rest.find(token.text)) != std::string_view::npos;) {
        if (at > 0)
          next.push_back({Element::Literal, std::string(rest.substr(0, at))});
        next.push_back({token.element, {}});
        rest.remove_prefix(at + token.text.size());
      }
      if (!rest.empty())
        next.push_back({Element::Literal, std::string(rest)});
    }
    pieces = std::move(next);
  }
  TimePattern pattern(Private{});
  for (auto& piece : pieces) {
    if (piece.element == Element::Literal) {
      pattern.text_ += piece.literal;
      if (!pattern.pieces_.empty() && pattern.pieces_.back().element == Element::Literal) {
        pattern.pieces_.back().literal += piece.literal;
        continue;
      }
    } else {
      pattern.text_ += tokenText(piece.element);
    }
    pattern.pieces_.push_back(std::move(piece));
  }
  return pattern;
}

bool TimePattern::append(std::string& out, int64_t epochSeconds) const {
  const auto t = static_cast<time_t>(epochSeconds);
  struct tm tm {};
  // On failure, nothing has been appended to `out`.
  if (localtime_r(&t, &tm) == nullptr)
    return false;
  const long year = 1900L + tm.tm_year;
  for (const auto& piece : pieces_) {
    switch (piece.element) {
      case Element::Literal:
        out += piece.literal;
        break;
      case Element::Hour24:
        append2(out, tm.tm_hour);
        break;
      case Element::Hour12:
        // Hour 0 prints 12 and hour 13 prints 01.
        append2(out, tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12);
        break;
      case Element::Minute:
        append2(out, tm.tm_min);
        break;
      case Element::Second:
        append2(out, tm.tm_sec);
        break;
      case Element::MonthName:
        out += kMonths[tm.tm_mon];
        break;
      case Element::MonthAbbrev:
        out.append(kMonths[tm.tm_mon], 3);
        break;
      case Element::Month2:
        append2(out, tm.tm_mon + 1);
        break;
      case Element::Month:
        appendInt(out, tm.tm_mon + 1);
        break;
      case Element::AmPm:
        out += tm.tm_hour >= 12 ? "PM" : "AM";
        break;
      case Element::ZoneNumeric:
        // `tm_gmtoff` and `tm_zone` are glibc/BSD extensions of `struct tm`.
        appendOffset(out, tm.tm_gmtoff, false);
        break;
      case Element::ZoneAbbrev:
        // Falls back to the numeric offset when the system gives no zone name.
        if (tm.tm_zone != nullptr && *tm.tm_zone != '\0')
          out += tm.tm_zone;
        else
          appendOffset(out, tm.tm_gmtoff, false);
        break;
      case Element::ZoneIso:
        // A zero offset prints "Z", as ISO 8601 writes UTC.
        if (tm.tm_gmtoff == 0)
          out += 'Z';
        else
          appendOffset(out, tm.tm_gmtoff, true);
        break;
      case Element::Year4:
        appendYear(out, year);
        break;
      case Element::Year2:
        // Adding 100 before the second modulo keeps the digits non-negative for years before 0.
        append2(out, static_cast<int>((year % 100 + 100) % 100));
        break;
      case Element::WeekdayName:
        out += kWeekdays[tm.tm_wday];
        break;
      case Element::WeekdayAbbrev:
        out.append(kWeekdays[tm.tm_wday], 3);
        break;
      case Element::Day2:
        append2(out, tm.tm_mday);
        break;
      case Element::Day:
        appendInt(out, tm.tm_mday);
        break;
    }
  }
  return true;
}

std::string TimePattern::format(int64_t epochSeconds) const {
  std::string out;
  // The result of `append` is ignored; a time that cannot be converted gives an empty string.
  append(out, epochSeconds);
  return out;
}

}  // namespace quorlaneclient
