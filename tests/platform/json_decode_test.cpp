/*
 * Checks that platform::memberText finds a value in a parsed JSON object by a path and returns it
 * as text, or nothing. A member whose own key is the whole dotted path is taken before a nested
 * lookup. Scalars give their text; objects, arrays, null, missing members, a path through a string
 * and an empty path give nothing.
 */
#include "platform/json_decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/json/parse.hpp>

namespace {

TEST(MemberText, ReadsAFlatMemberOrADottedPathAsText) {
  const auto event = boost::json::parse(R"({
    "metadata.eventType": "LoginEvent",
    "metadata": {"customerIDString": "c-1", "offset": 18446744073709551615, "nested": {"on": true}},
    "event": {"Score": 1.5, "Tags": ["a"], "Parent": null},
    "a.b": "the flat member comes first",
    "a": {"b": "nested"}
  })")
                         .as_object();
  struct Case {
    const char* path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"metadata.eventType", "LoginEvent"},         // a flat event's member
      {"metadata.customerIDString", "c-1"},         // a nested event's path
      {"metadata.offset", "18446744073709551615"},  // exact beyond 2^53
      {"metadata.nested.on", "true"},
      {"event.Score", "1.5E0"},
      {"a.b", "the flat member comes first"},
      {"metadata", std::nullopt},  // an object keys nothing
      {"event.Tags", std::nullopt},
      {"event.Parent", std::nullopt},
      {"event.Missing", std::nullopt},
      {"metadata.customerIDString.more", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::memberText(event, c.path), c.want);
  }
}

}  // namespace
