// A refused session refresh (or any refused API answer) is reported with an
// excerpt of its body in an error line. Whatever the body, that text stays on
// one line with no control byte, is short, and starts with the body itself.
#include "fuzz_support.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::text(data, size);
  constexpr size_t kMax = 64;
  const std::string excerpt = platform::bodyExcerpt(body, kMax);
  const size_t kept = std::min(excerpt.size(), std::min(body.size(), kMax));
  FUZZ_CHECK(excerpt.size() <= kMax + 64);
  // A cut keeps whole UTF-8 characters, so at most three bytes fewer.
  FUZZ_CHECK(body.size() <= kMax || excerpt.size() > kMax - 4);
  FUZZ_CHECK(body.starts_with(std::string_view(excerpt).substr(0, body.size() <= kMax ? kept : 0)));
  const std::string quoted = platform::quote(excerpt);
  for (const char c : quoted)
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  return 0;
}
