// The offsets file reader on any file content: it fails cleanly or gives
// offsets that, written back, read again (as the same offsets when their keys
// are valid UTF-8).
#include "fuzz_support.h"
#include "quorlaneapi/offsets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorlaneapi;
  const auto offsets = decodeOffsets(fuzz::text(data, size));
  if (!offsets)
    return 0;
  const std::string written = offsetsJson(*offsets);
  const auto back = decodeOffsets(written);
  FUZZ_CHECK(back.has_value());
  // Keys are partition numbers; a key that is not valid UTF-8 (no partition's)
  // is written with U+FFFD in place of its odd bytes: the text still reads,
  // and the offsets come back exactly when every key was valid.
  bool allValid = true;
  for (const auto& [key, offset] : *offsets)
    allValid = allValid && fuzz::validUtf8(key);
  if (allValid)
    FUZZ_CHECK(*back == *offsets);
  return 0;
}
