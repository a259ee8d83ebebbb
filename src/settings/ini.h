#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"

namespace ini {

// Lets the maps below be searched with a string_view without a copy.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Keys to values of one section; no order.
using Section = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

// Section name to the keys of its key lines in file order; a repeated key is
// listed again. Only sections that received a key line have an entry.
using OrderedSection =
    std::unordered_map<std::string, std::vector<std::string>, StringHash, std::equal_to<>>;

// A parsed INI file: section name to section. Keys before the first header
// belong to the section "". A missing section reads as an empty one.
class File {
 public:
  std::unordered_map<std::string, Section, StringHash, std::equal_to<>> sections;

  // The named section, or an empty one when the file has none of that name.
  const Section& section(std::string_view name) const;
  bool hasSection(std::string_view name) const;
  // The value of a key, or nullptr when the key is absent (an empty value is present).
  const std::string* get(std::string_view section, std::string_view key) const;

  // Reads the file at path into this file and the ordered view. The open
  // error, a read error or the first syntax error is returned; what was read
  // before it stays in the maps.
  platform::Status loadFile(const std::string& path, OrderedSection& order);
  // The same, from any stream. Loading twice merges as if the lines followed
  // each other, except that the second load starts again in section "" at line 1.
  platform::Status load(std::istream& in, OrderedSection& order);
};

struct Document {
  File file;
  OrderedSection order;
};

// A problem in a configuration file and where it stands, for the callers that
// list every problem of a file instead of stopping at the first.
struct Problem {
  std::string section;
  std::string key;  // empty for the section as a whole
  std::string text;
  // Worth knowing, but no reason to refuse the file: a start takes it.
  bool warning = false;
  // One of the readers' own error texts, which a start's list of errors has
  // always shown alone; other texts are shown with their section and key.
  bool readerText = false;

  // The text in a start's list of errors.
  std::string errorText() const;
};
using Problems = std::vector<Problem>;

// Whether any of the problems refuses the file.
bool anyError(const Problems& problems);
// The texts of the problems that refuse the file, in the form of a start's list.
std::vector<std::string> errorTexts(const Problems& problems);

// Loads one configuration file into new maps.
platform::Result<Document> LoadFile(const std::string& path);

}  // namespace ini
