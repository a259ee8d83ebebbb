#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

// What liblognorm's CEF parser (lognormalizer with the rule %x:cef%), a reader
// that SIEM pipelines use and nobody here wrote, makes of one line.
struct LognormCef {
  std::vector<std::string> header;  // Device Vendor, Product, Version, Class ID, Name, Severity
  std::map<std::string, std::string> extension;
  std::string error;  // empty when the line parsed; else what lognormalizer said
};

// Reads the lines with one run of lognormalizer; one result per line, in order.
std::vector<LognormCef> readCefWithLognorm(const std::vector<std::string>& lines);

}  // namespace testsupport
