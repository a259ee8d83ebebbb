#include "platform/text.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace platform {
namespace {

TEST(FormatDuration, CompactForms) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0s, "0s"},
      {8s, "8s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1781010ms, "29m41.01s"},
      {1799s, "29m59s"},
      {1782s, "29m42s"},
      {1500us, "1.5ms"},
      {100us, "100\xC2\xB5s"},
      {10ns, "10ns"},
      {-5s, "-5s"},
  };
  for (const auto& [d, want] : cases)
    EXPECT_EQ(formatDuration(d), want) << d.count();
}

TEST(Quote, EscapesLikeTheLogTextsExpect) {
  EXPECT_EQ(quote("plain"), "\"plain\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("line\nfeed\ttab\r"), "\"line\\nfeed\\ttab\\r\"");
  EXPECT_EQ(quote(std::string("\x01", 1)), "\"\\x01\"");
  EXPECT_EQ(quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(quote("\xFF"), "\"\\xff\"");
  EXPECT_EQ(quote(""), "\"\"");
}

TEST(Utf8Prefix, NeverEndsInsideACharacter) {
  const std::string euro = "\xE2\x82\xAC";      // 3 bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // 4 bytes
  const struct {
    std::string text;
    size_t maxBytes;
    size_t want;
  } cases[] = {
      {"abc", 5, 3},
      {"abc", 2, 2},
      {"abc", 0, 0},
      {"caf\xC3\xA9s", 4, 3},
      {"caf\xC3\xA9s", 5, 5},
      {"a" + euro, 2, 1},
      {"a" + euro, 3, 1},
      {"a" + euro + "b", 4, 4},
      {clef + "x", 3, 0},
      {clef + "x", 4, 4},
      // Invalid bytes are characters of their own and may end the prefix.
      {"ab\xFF\xFF", 3, 3},
      {"a\x82\x82\x82\x82", 3, 3},
      {"a\xE2\x82x", 2, 2},
      {"\xC0\x80z", 1, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8Prefix(c.text, c.maxBytes), c.want) << quote(c.text) << " " << c.maxBytes;
}

TEST(ParseNumbers, WholeNumbersAndBooleans) {
  EXPECT_EQ(parseInt64("42").value(), 42);
  EXPECT_EQ(parseInt64("+7").value(), 7);
  EXPECT_EQ(parseInt64("-5").value(), -5);
  EXPECT_EQ(parseInt64("-9223372036854775808").value(), INT64_MIN);
  for (const char* bad : {"", "abc", "10MB", " 10", "9223372036854775808", "1.5", "+", "--1"}) {
    auto r = parseInt64(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().text().find(quote(bad)), std::string::npos) << r.error().text();
  }
  EXPECT_EQ(parseUint64("18446744073709551615").value(), UINT64_MAX);
  EXPECT_FALSE(parseUint64("-1").has_value());
  EXPECT_FALSE(parseUint64("+1").has_value());
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(parseBool(t), true);
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(parseBool(f), false);
  for (const char* bad : {"", "yes", "on", "tRUE"})
    EXPECT_FALSE(parseBool(bad).has_value());
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(trimSpace("\xC2\xA0x\xE2\x80\x83"), "x");
  EXPECT_EQ(trimSpace("\xEF\xBB\xBF[x]"), "\xEF\xBB\xBF[x]");
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(TwoDecimals, Hours) {
  EXPECT_EQ(twoDecimals(1.5), "1.50");
}

}  // namespace
}  // namespace platform
