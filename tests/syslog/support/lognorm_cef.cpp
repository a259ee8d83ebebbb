/*
 * Runs the lognormalizer tool once over a batch of CEF lines and turns each JSON record it prints
 * into a LognormCef. The lines go into a temporary directory together with a rulebase that parses
 * the whole line as CEF into the field x. The tool reads that file through a shell, and its output
 * is read line by line in order until no line comes within 30 seconds. The directory is removed
 * afterwards, and the number of results is checked against the number of input lines.
 */
#include "syslog/support/lognorm_cef.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "support/process.h"

namespace testsupport {

namespace json = boost::json;

namespace {

// liblognorm 2.0.6 drops the first byte after the header's seventh unescaped
// pipe, so that a line that starts its extension at once loses the first
// letter of its first key. CEF ignores blanks before the first key: one is
// put there, and the parser drops that instead.
std::string withBlankAfterHeader(const std::string& line) {
  int pipes = 0;
  // A backslash skips the byte after it, so escaped pipes such as \| are not counted. For example,
  // "CEF:0|V|P|1|id|n|5|k=v" has its seventh pipe just before "k=v" and becomes
  // "CEF:0|V|P|1|id|n|5| k=v".
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '|' && ++pipes == 7) {
      return line.substr(0, i + 1) + " " + line.substr(i + 1);
    }
  }
  // Lines with fewer than seven unescaped pipes go through unchanged.
  return line;
}

LognormCef resultOf(const std::string& text) {
  LognormCef out;
  boost::system::error_code ec;
  const json::value parsed = json::parse(text, ec);
  const json::object* record = parsed.if_object();
  const json::value* x = record != nullptr ? record->if_contains("x") : nullptr;
  // Any output that is not JSON with an object under "x" is kept whole as the error, and the
  // header and extension are left empty.
  if (ec || x == nullptr || !x->is_object()) {
    out.error = text;
    return out;
  }
  const json::object& cef = x->get_object();
  for (const char* name :
       {"DeviceVendor", "DeviceProduct", "DeviceVersion", "SignatureID", "Name", "Severity"}) {
    const json::value* field = cef.if_contains(name);
    // Always keeps six header entries in a fixed order so tests can index them; absent or
    // non-string fields become "(missing)".
    out.header.emplace_back(field != nullptr && field->is_string() ? field->get_string().c_str()
                                                                   : "(missing)");
  }
  if (const json::value* ext = cef.if_contains("Extensions"); ext != nullptr && ext->is_object()) {
    // Non-string extension values are stored as their JSON text; for example, the number 5 becomes
    // "5".
    for (const auto& member : ext->get_object())
      out.extension.emplace(member.key(), member.value().is_string()
                                              ? std::string(member.value().get_string())
                                              : json::serialize(member.value()));
  }
  return out;
}

}  // namespace

std::vector<LognormCef> readCefWithLognorm(const std::vector<std::string>& lines) {
  std::string dirTemplate = (std::filesystem::temp_directory_path() / "lognorm-XXXXXX").string();
  if (::mkdtemp(dirTemplate.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const std::filesystem::path dir = dirTemplate;
  // The rule captures the whole line under the name x with the cef parser, and resultOf reads that
  // name.
  std::ofstream(dir / "cef.rb") << "version=2\nrule=:%x:cef%\n";
  {
    std::ofstream in(dir / "lines", std::ios::binary);
    for (const auto& line : lines)
      in << withBlankAfterHeader(line) << '\n';
  }
  std::vector<LognormCef> out;
  ChildProcess lognormalizer;
  // The shell redirects the lines file to standard input, and exec replaces the shell so the
  // process that is read and waited on is lognormalizer itself.
  const auto started = lognormalizer.start({"/bin/sh", "-c",
                                            "exec lognormalizer -r '" + (dir / "cef.rb").string() +
                                                "' -e json < '" + (dir / "lines").string() + "'"});
  if (!started) {
    ADD_FAILURE() << started.error().text();
  } else {
    // Stops at the end of output or after the first 30 seconds with no line.
    while (auto text = lognormalizer.readLine(std::chrono::seconds(30)))
      out.push_back(resultOf(*text));
    EXPECT_EQ(lognormalizer.wait(std::chrono::seconds(10)), 0) << "is liblognorm-utils installed?";
  }
  std::filesystem::remove_all(dir);
  // A count mismatch fails the test, but the partial results are still returned.
  EXPECT_EQ(out.size(), lines.size()) << "lognormalizer gave one answer per line";
  return out;
}

}  // namespace testsupport
