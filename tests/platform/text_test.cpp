#include "platform/text.h"

#include <tuple>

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

TEST(MaskUrlUserinfo, HidesUserAndPasswordWherever) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://user:pass@host/path?q=1", "https://***@host/path?q=1"},
      {"https://user@host", "https://***@host"},
      {"http://u:p%40ss@[::1]:8080/x", "http://***@[::1]:8080/x"},
      {"https://u:p@ss@host/", "https://***@host/"},
      // A raw '/' in the password: the URL is invalid, the password still hidden.
      {"https://u:pa/ss@host/", "https://***@host/"},
      {"//u:p@host/x", "//***@host/x"},
      {"u:p@proxy:3128", "***@proxy:3128"},
      // An '@' in the query or fragment is not user information.
      {"https://host/feed?mail=a@b#c@d", "https://host/feed?mail=a@b#c@d"},
      {"https://u:p@host/feed?mail=a@b", "https://***@host/feed?mail=a@b"},
      {"https://host:443/path", "https://host:443/path"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& [url, want] : cases)
    EXPECT_EQ(maskUrlUserinfo(url), want) << url;
}

TEST(BodyExcerpt, CutAtACharacterWithTheFullLength) {
  EXPECT_EQ(bodyExcerpt("short", 8), "short");
  EXPECT_EQ(bodyExcerpt("12345678", 8), "12345678");
  EXPECT_EQ(bodyExcerpt("123456789", 8), "12345678... (first 8 of 9 bytes)");
  EXPECT_EQ(bodyExcerpt("1234567\xC3\xA9", 8), "1234567... (first 7 of 9 bytes)");
  const std::string big(10000, 'x');
  EXPECT_EQ(bodyExcerpt(big), big.substr(0, 512) + "... (first 512 of 10000 bytes)");
}

TEST(Utf8, SequencesAndPrefixes) {
  const std::tuple<std::string_view, size_t, char32_t> sequences[] = {
      {"a", 1, U'a'},
      {"\xC3\xA9x", 2, U'\u00e9'},
      {"\xE2\x82\xAC", 3, U'\u20ac'},
      {"\xF0\x9F\x98\x80", 4, U'\U0001f600'},
      {"", 0, 0},
      {"\xFF", 0, 0},
      {"\x80", 0, 0},
      {"\xC3", 0, 0},              // cut short
      {"\xE2\x82z", 0, 0},         // a continuation byte missing
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
  };
  for (const auto& [text, len, cp] : sequences) {
    char32_t got = 0;
    EXPECT_EQ(utf8SequenceLength(text, got), len) << quote(text);
    if (len > 0) {
      EXPECT_EQ(got, cp) << quote(text);
    }
  }

  // The longest prefix of at most n bytes that does not end inside a character.
  const std::tuple<std::string_view, size_t, size_t> prefixes[] = {
      {"abc", 5, 3},
      {"abc", 2, 2},
      {"abc", 0, 0},
      {"caf\xC3\xA9s", 4, 3},
      {"caf\xC3\xA9s", 5, 5},
      {"\xE2\x82\xAC!", 1, 0},
      {"\xE2\x82\xAC!", 2, 0},
      {"\xE2\x82\xAC!", 3, 3},
      {"x\xF0\x9F\x98\x80", 4, 1},
      {"x\xF0\x9F\x98\x80y", 5, 5},
      // Bytes that are not UTF-8 count as one character each.
      {"a\xFF\xFE", 2, 2},
      {"\x80\x80\x80\x80", 2, 2},
      {"a\xE2\x82z", 2, 2},
      {"a\xE2\x82z", 3, 3},
      {"\xED\xA0\x80", 1, 1},
  };
  for (const auto& [text, n, want] : prefixes)
    EXPECT_EQ(utf8Prefix(text, n), want) << quote(text) << " " << n;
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
