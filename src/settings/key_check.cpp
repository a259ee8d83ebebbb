/*
 * Checks the keys and values of a parsed file's fixed sections against the key table and produces
 * one ini::Problem per finding. tableProblems walks each fixed section with its keys sorted and
 * looks each key up with findKey. A key that is not found goes to unknownKey. A known key with a
 * non-empty value goes to valueProblem, which tests for a placeholder first and then the key's
 * type. Suggestions come from nearest over the table's names or a key's choices, and one rule
 * across [Settings] and [Syslog] is tested last.
 */
#include "settings/key_check.h"

#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "platform/text.h"
#include "settings/key_table.h"

namespace settings {

namespace {

using ini::File;
using ini::Problems;

// The first @NAME@ in a value (upper-case letters, digits, '_'): a value the
// samples leave to be filled in. Empty when there is none.
std::string_view placeholder(std::string_view value) {
  // Each '@' is tried as an opening sign in turn. In "a@b@NAME@" the first try stops at the
  // lower-case "b", and the next one finds "@NAME@".
  for (size_t at = value.find('@'); at != std::string_view::npos; at = value.find('@', at + 1)) {
    size_t end = at + 1;
    // A digit counts only after the first name character, so "@A1@" is a placeholder and "@1A@" is
    // not.
    while (end < value.size() && ((value[end] >= 'A' && value[end] <= 'Z') || value[end] == '_' ||
                                  (end > at + 1 && value[end] >= '0' && value[end] <= '9')))
      ++end;
    // At least one name character must come before the closing '@', so "@@" is no placeholder. The
    // closing sign of a failed candidate is then tried as the next opening one.
    if (end > at + 1 && end < value.size() && value[end] == '@')
      return value.substr(at, end - at + 1);
  }
  return {};
}

std::string withSuggestion(std::string text, std::string_view suggestion) {
  if (!suggestion.empty())
    text += fmt::format("; did you mean {}?", suggestion);
  return text;
}

// Gathers the known names of this section for a suggestion. It also remembers the first other
// section, in table order, that has a key of exactly this name.
std::string unknownKey(std::string_view section, std::string_view name) {
  std::vector<std::string_view> own;
  std::string_view elsewhere;
  for (const auto& key : keyTable()) {
    if (key.section == section)
      own.push_back(key.name);
    else if (key.name == name && elsewhere.empty())
      elsewhere = key.section;
  }
  const std::string text = "unknown key, which nothing reads";
  // A close spelling in the same section wins over moving the key. "verison" in [Settings] gets
  // "did you mean version?", since the swap is one edit and a 7-character name allows two.
  if (const auto close = nearest(name, own); !close.empty())
    return withSuggestion(text, close);
  if (!elsewhere.empty())
    return fmt::format("{}; it belongs in [{}]", text, elsewhere);
  return text;
}

}  // namespace

// For a secret, only a value that is one whole placeholder, such as "@CLIENT_SECRET@", is
// reported. A password like "p@SS@w" contains "@SS@" but passes on to the type check.
std::string valueProblem(const KeySpec& key, const std::string& value) {
  // A secret may hold '@' signs of its own: only a whole placeholder counts.
  if (const auto name = placeholder(value);
      !name.empty() && (!key.secret() || name.size() == value.size()))
    return fmt::format("{} is still to be filled in", name);
  switch (key.type) {
    case ValueType::Boolean:
      if (!platform::parseBool(value))
        return fmt::format("{} is not a boolean (true or false)", platform::quote(value));
      return {};
    case ValueType::WholeNumber: {
      const auto n = platform::parseInt64(value);
      if (!n)
        return fmt::format("{} is not a whole number", platform::quote(value));
      // Both bounds are inclusive: port 65535 passes, and 65536 gives "65536 is out of range: 1 to
      // 65535".
      if (*n >= key.min && *n <= key.max)
        return {};
      // A maximum at the int64 limit stands for no upper bound, so only the minimum is named.
      // read_timeout=0 gives "0 is out of range: at least 1".
      if (key.max == std::numeric_limits<int64_t>::max())
        return fmt::format("{} is out of range: at least {}", *n, key.min);
      return fmt::format("{} is out of range: {} to {}", *n, key.min, key.max);
    }
    case ValueType::OneOf: {
      // The size test comes first, so strncasecmp compares the whole value. A mere prefix such as
      // "tc" for "tcp" never matches.
      auto same = [&](std::string_view choice) {
        return choice.size() == value.size() &&
               (key.ignoreCase ? ::strncasecmp(choice.data(), value.data(), value.size()) == 0
                               : choice == value);
      };
      if (std::any_of(key.choices.begin(), key.choices.end(), same))
        return {};
      return withSuggestion(
          fmt::format("{} is not one of {}", platform::quote(value), fmt::join(key.choices, ", ")),
          nearest(value, key.choices));
    }
    case ValueType::Url: {
      // User and password in a URL are not repeated.
      const std::string shown = platform::quote(platform::maskUrlUserinfo(value));
      // Only an absolute URI with a scheme parses. The next tests refuse every scheme but http and
      // https, and then refuse a URL without an authority or with an empty host.
      const auto url = boost::urls::parse_absolute_uri(value);
      if (!url)
        return fmt::format("{} is not a URL: {}", shown, url.error().message());
      if (url->scheme_id() != boost::urls::scheme::http &&
          url->scheme_id() != boost::urls::scheme::https)
        return fmt::format("{} is not an http or https URL", shown);
      if (!url->has_authority() || url->encoded_host().empty())
        return fmt::format("{} names no host", shown);
      return {};
    }
    // Any non-empty text is accepted for these types; what it means is left to the readers.
    case ValueType::Text:
    case ValueType::Path:
    case ValueType::Secret:
      return {};
  }
  return {};
}

// The section maps have no order, so the names are sorted to give the same list of problems on
// every run. Sections are reported in the order of fixedSections.
Problems tableProblems(const File& file) {
  Problems problems;
  for (const auto section : fixedSections()) {
    std::vector<std::string_view> names;
    for (const auto& [name, value] : file.section(section))
      names.push_back(name);
    std::sort(names.begin(), names.end());
    for (const auto name : names) {
      const KeySpec* key = findKey(section, name);
      if (key == nullptr) {
        problems.push_back({std::string(section), std::string(name), unknownKey(section, name)});
        continue;
      }
      // The name came from this section's own map, so get finds it here.
      const std::string& value = *file.get(section, name);
      // Empty values are skipped even for required keys.
      if (value.empty())
        continue;
      if (auto text = valueProblem(*key, value); !text.empty())
        problems.push_back({std::string(section), std::string(name), std::move(text)});
    }
  }
  // Only a syslog client reads [Syslog]; the readers take an empty host.
  const std::string* format = file.get("Settings", "output_format");
  const std::string* send = file.get("Syslog", "send_to_syslog_server");
  const std::string* host = file.get("Syslog", "host");
  // This fires only when all three keys are present: output_format is exactly "syslog",
  // send_to_syslog_server parses as true, and host is empty or only blanks. A missing host key is
  // not reported here.
  if (format != nullptr && *format == "syslog" && send != nullptr &&
      platform::parseBool(*send).value_or(false) && host != nullptr &&
      platform::trimSpace(*host).empty())
    problems.push_back({"Syslog", "host",
                        "empty, but send_to_syslog_server is true: there is no server to send to"});
  return problems;
}

}  // namespace settings
