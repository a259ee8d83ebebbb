// The escape-list parser on any "escape_header"/"escape_ext" value (the first
// line of the input), and the escaping it drives on any text (the rest). A
// text that no from-text occurs in comes out unchanged; one pair replaces
// every occurrence of its from-text, left to right.
#include <string>

#include "fuzz_support.h"
#include "quorlaneclient/syslog/event_formatter.h"
#include "quorlaneclient/syslog/syslog_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorlaneclient;
  const std::string_view input = fuzz::text(data, size);
  const size_t nl = input.find('\n');
  const std::string_view value = input.substr(0, nl);
  const std::string_view text =
      nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  const EscapeList pairs = parseSyslogEscapes(value);
  const std::string out = escapeWithConfig(text, pairs);

  bool anyOccurs = false;
  for (const auto& [from, to] : pairs)
    anyOccurs = anyOccurs || from.empty() || text.find(from) != std::string_view::npos;
  if (!anyOccurs)
    FUZZ_CHECK(out == text);

  if (pairs.size() == 1 && !pairs[0].first.empty()) {
    const auto& [from, to] = pairs[0];
    std::string expected;
    size_t pos = 0;
    for (size_t at; (at = text.find(from, pos)) != std::string_view::npos; pos = at + from.size())
      expected.append(text.substr(pos, at - pos)).append(to);
    expected.append(text.substr(pos));
    FUZZ_CHECK(out == expected);
  }
  return 0;
}
