// The README's key reference and the man page list every key of the table,
// each under its section and with the table's default.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

#include "settings/key_table.h"

namespace {

// (section, key) to the documented default; none where the text gives none.
using Documented = std::map<std::pair<std::string, std::string>, std::optional<std::string>>;

std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(QC_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The README's "### `[Section]`" headings and their rows
// "| `key` | type | default | what it does |", where the default is `value` or none.
Documented readmeKeys(const std::string& text) {
  Documented keys;
  const std::regex heading(R"(^### `\[(\w+)\]`\s*$)");
  const std::regex row(R"(^\| `(\w+)` \| [^|]* \| (none|`([^`]*)`) \|)");
  std::istringstream lines(text);
  std::string line;
  std::string section;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (line.starts_with("## "))
      section.clear();
    else if (std::regex_match(line, m, heading))
      section = m[1];
    else if (!section.empty() && std::regex_search(line, m, row))
      keys[{section, m[1]}] = m[2] == "none" ? std::nullopt : std::optional<std::string>(m[3]);
  }
  return keys;
}

// The man page's ".SS [Section]" and, under it, ".TP" / ".B key" entries
// whose text holds "Default: \fBvalue\fP" when the key has one.
Documented manKeys(const std::string& text) {
  auto unescape = [](std::string s) {
    s = std::regex_replace(s, std::regex(R"(\\-)"), "-");
    return std::regex_replace(s, std::regex(R"(\\e)"), "\\");
  };
  Documented keys;
  const std::regex heading(R"(^\.SS \[(\w+)\]\s*$)");
  const std::regex fallback(R"(Default: \\fB(.*)\\fP)");
  std::istringstream lines(text);
  std::string line;
  std::string section;
  std::pair<std::string, std::string> current;
  bool afterTp = false;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (line.starts_with(".SH") || line.starts_with(".SS")) {
      section = std::regex_match(line, m, heading) ? std::string(m[1]) : std::string();
      current = {};
    } else if (line == ".TP") {
      afterTp = true;
      continue;
    } else if (afterTp && !section.empty() && line.starts_with(".B ")) {
      current = {section, line.substr(3)};
      keys[current] = std::nullopt;
    } else if (!current.second.empty() && std::regex_search(line, m, fallback)) {
      keys[current] = unescape(m[1]);
    }
    afterTp = false;
  }
  return keys;
}

std::string shown(const std::optional<std::string_view>& value) {
  return value ? "\"" + std::string(*value) + "\"" : "none";
}

TEST(Documentation, ListsEveryKeyWithItsDefault) {
  const std::pair<const char*, Documented> documents[] = {
      {"README.md", readmeKeys(readSource("README.md"))},
      {"packaging/vt.quorlaneclient.8", manKeys(readSource("packaging/vt.quorlaneclient.8"))},
  };
  for (const auto& [name, documented] : documents) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(documented.empty()) << "no key reference found";
    for (const auto& key : settings::keyTable()) {
      const auto it = documented.find({std::string(key.section), std::string(key.name)});
      if (it == documented.end()) {
        ADD_FAILURE() << "[" << key.section << "] " << key.name << " is not documented";
        continue;
      }
      const std::optional<std::string_view> written = it->second;
      EXPECT_EQ(shown(written), shown(key.defaultValue))
          << "default of [" << key.section << "] " << key.name;
    }
    // And nothing is documented that the table does not know.
    for (const auto& [where, value] : documented)
      EXPECT_NE(settings::findKey(where.first, where.second), nullptr)
          << "[" << where.first << "] " << where.second << " is documented but not declared";
  }
}

}  // namespace
