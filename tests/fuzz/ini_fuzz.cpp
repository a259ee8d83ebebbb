// The INI reader on any file text: it either fails cleanly or gives sections
// whose names, keys and values are single trimmed lines, and an ordered view that
// names only keys the sections hold.
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "platform/text.h"
#include "settings/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ini;
  std::istringstream in{std::string(fuzz::text(data, size))};
  File file;
  OrderedSection order;
  const auto loaded = file.load(in, order);
  for (const auto& [name, section] : file.sections) {
    FUZZ_CHECK(name.find('\n') == std::string::npos);
    for (const auto& [key, value] : section) {
      FUZZ_CHECK(!key.empty() && platform::trimSpace(key) == key);
      FUZZ_CHECK(platform::trimSpace(value) == value);
      FUZZ_CHECK(value.find('\n') == std::string::npos);
    }
  }
  for (const auto& [name, keys] : order) {
    for (const auto& key : keys)
      FUZZ_CHECK(file.get(name, key) != nullptr);
  }
  if (loaded) {
    // A file read without error reads the same a second time.
    std::istringstream again{std::string(fuzz::text(data, size))};
    File second;
    OrderedSection secondOrder;
    FUZZ_CHECK(second.load(again, secondOrder).has_value());
    FUZZ_CHECK(second.sections == file.sections);
    FUZZ_CHECK(secondOrder == order);
  }
  return 0;
}
