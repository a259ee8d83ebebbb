/*
 * Tests the helpers in settings/key_table.h. One test covers nearest, which suggests a known key
 * for a mistyped one. The other checks that every entry of the key table lies in a fixed section,
 * is found by findKey at its own address, carries a description and, when it has a default, keeps
 * within its own range or choices.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "settings/key_table.h"

namespace {

// nearest returns an empty view when nothing is close enough. The rows show it accepts one
// dropped, added or swapped letter and picks the closer of two keys, but rejects a mere fragment
// of a key.
TEST(Nearest, SuggestsOnlyWhatASlipOfTheKeyboardExplains) {
  const std::string_view keys[] = {"read_timeout", "connection_timeout", "output_format",
                                   "output_path", "offset_path"};
  struct Case {
    std::string text;
    std::string_view want;
  };
  const Case cases[] = {
      {"read_timout", "read_timeout"},   // a letter left out
      {"raed_timeout", "read_timeout"},  // two letters swapped
      {"output_pathh", "output_path"},   // a letter too many
      {"ofset_path", "offset_path"},     // nearer to one than to the other
      {"timeout", ""},                   // a part is no slip
      {"verbose_log", ""},               // nothing near
      {std::string(1 << 20, 'x'), ""},   // any length is answered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(settings::nearest(c.text, keys), c.want);
  }
}

TEST(KeyTable, EachKeyOnceWithADefaultThatPassesItsOwnRules) {
  for (const auto& key : settings::keyTable()) {
    SCOPED_TRACE(std::string(key.section) + " " + std::string(key.name));
    EXPECT_TRUE(settings::isFixedSection(key.section));
    // findKey can return only one entry for a given section and name, so a duplicate makes this
    // fail for at least one of the two.
    EXPECT_EQ(settings::findKey(key.section, key.name), &key) << "declared twice";
    EXPECT_FALSE(key.description.empty());
    if (!key.defaultValue)
      continue;
    if (key.type == settings::ValueType::WholeNumber) {
      // stoll throws on a default that is not a number, which fails the test with an exception.
      const int64_t n = std::stoll(std::string(*key.defaultValue));
      EXPECT_TRUE(n >= key.min && n <= key.max) << "default out of its own range";
    }
    if (key.type == settings::ValueType::OneOf) {
      EXPECT_NE(std::find(key.choices.begin(), key.choices.end(), *key.defaultValue),
                key.choices.end());
    }
  }
}

}  // namespace
