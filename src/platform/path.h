#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// The shortest equivalent of a slash-separated path: doubled and trailing
// slashes, "." elements and "x/.." pairs removed; "" becomes ".".
std::string cleanPath(std::string_view path);
// The elements joined with "/" and cleaned; empty elements are left out.
std::string joinPath(std::string_view a, std::string_view b);
// Everything but the last element, cleaned ("." when there is no directory part).
std::string dirName(std::string_view path);
// The last element, trailing slashes removed first ("." for an empty path).
std::string baseName(std::string_view path);
// The path made absolute against the current working directory, cleaned.
Result<std::string> absolutePath(std::string_view path);

}  // namespace platform
