#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/text.h"

// What every fuzz target shares: a check that stops the run on a broken
// property (libFuzzer then keeps the input). fuzz_support.cpp, linked into
// each target, also quiets the process log.
namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::fuzz::fail(#condition, __FILE__, __LINE__))

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline bool holdsRawLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

inline bool validUtf8(std::string_view text) {
  while (!text.empty()) {
    char32_t codePoint = 0;
    const size_t length = platform::utf8SequenceLength(text, codePoint);
    if (length == 0)
      return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace fuzz
