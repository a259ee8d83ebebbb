// The stream's line splitting: a body cut into pieces at any places gives the
// same lines as the body split whole, and an over-long line is reported by its
// first bytes and its full length. The first bytes of the input give the
// piece sizes, the rest is the body.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "quorlaneapi/line_splitter.h"

namespace {

constexpr size_t kMaxLine = 40;
constexpr size_t kKept = 16;

struct Seen {
  std::string text;  // without its line feed
  size_t length;
  bool tooLong;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> split(std::string_view body, const std::vector<size_t>& pieces) {
  quorlaneapi::LineSplitter splitter(kMaxLine, kKept);
  std::vector<Seen> lines;
  auto take = [&](const quorlaneapi::LineSplitter::Line& line) {
    std::string_view text = line.text;
    if (text.ends_with('\n'))
      text.remove_suffix(1);
    lines.push_back({std::string(text), line.length, line.tooLong});
    return true;
  };
  size_t pos = 0;
  for (const size_t n : pieces) {
    if (pos >= body.size())
      break;
    FUZZ_CHECK(splitter.feed(body.substr(pos, n), take));
    pos += n;
  }
  if (pos < body.size())
    FUZZ_CHECK(splitter.feed(body.substr(pos), take));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const size_t count = data[0] % 16;
  if (size < 1 + count)
    return 0;
  std::vector<size_t> pieces;
  for (size_t i = 0; i < count; ++i)
    pieces.push_back(data[1 + i] % 64);  // empty pieces included
  const std::string_view body = fuzz::text(data + 1 + count, size - 1 - count);

  // What the lines must be: each line feed ends one, the bytes after the last wait.
  std::vector<Seen> expected;
  for (size_t pos = 0, nl; (nl = body.find('\n', pos)) != std::string_view::npos; pos = nl + 1) {
    const std::string_view line = body.substr(pos, nl - pos);
    if (line.size() <= kMaxLine)
      expected.push_back({std::string(line), line.size(), false});
    else
      expected.push_back({std::string(line.substr(0, kKept)), line.size(), true});
  }
  FUZZ_CHECK(split(body, {}) == expected);
  FUZZ_CHECK(split(body, pieces) == expected);
  std::vector<size_t> bytes(body.size(), 1);
  FUZZ_CHECK(split(body, bytes) == expected);

  // Stopping after a line hands no further line.
  quorlaneapi::LineSplitter splitter(kMaxLine, kKept);
  size_t seen = 0;
  const bool goOn = splitter.feed(body, [&](const auto&) { return ++seen < 1; });
  FUZZ_CHECK(goOn == expected.empty());
  FUZZ_CHECK(seen == std::min<size_t>(expected.size(), 1));
  return 0;
}
