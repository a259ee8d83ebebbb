#pragma once

// JSON texts by RFC 8259 that a strict decoder refuses, for the tests of each
// path that decodes an event: every path must take them alike.

#include <string>
#include <vector>

namespace testsupport {

struct ValidJsonCase {
  std::string name;
  std::string event;    // a LoginEvent whose "event.UserName" is the value under test
  std::string decoded;  // the user name every decode reads
  std::string printed;  // the user name as the JSON printer writes it
};

inline std::vector<ValidJsonCase> validJsonCases() {
  auto login = [](const std::string& user, const std::string& extra = "") {
    return R"({"metadata.eventType":"LoginEvent","event.UserName":)" + user + extra + "}";
  };
  auto nested = [](int depth) {
    return R"(,"deep":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']');
  };
  // A lone surrogate escape is read as its own six characters of text.
  return {
      {"lone high", login(R"("\ud800")"), R"(\ud800)", R"("\\ud800")"},
      {"lone low", login(R"("a\udc00b")"), R"(a\udc00b)", R"("a\\udc00b")"},
      {"reversed pair", login(R"("\udc00\ud800")"), R"(\udc00\ud800)", R"("\\udc00\\ud800")"},
      {"high before another escape", login(R"("\ud800\u0041")"), R"(\ud800A)",
       R"("\\ud800\u0041")"},
      {"high before a pair", login(R"("\ud800\ud83d\ude00")"), "\\ud800\xF0\x9F\x98\x80",
       R"("\\ud800\ud83d\ude00")"},
      {"escaped backslash before u", login(R"("\\ud800 \udbff")"), R"(\ud800 \udbff)",
       R"("\\ud800 \\udbff")"},
      {"lone surrogate in a name", login(R"("bob")", R"(,"\ud800":1)"), "bob", R"("bob")"},
      {"depth 40", login(R"("bob")", nested(40)), "bob", R"("bob")"},
      {"depth 1000", login(R"("bob")", nested(1000)), "bob", R"("bob")"},
      {"invalid UTF-8", login("\"caf\xE9 \xC3\""), "caf\xE9 \xC3", "\"caf\xE9 \xC3\""},
  };
}

}  // namespace testsupport
