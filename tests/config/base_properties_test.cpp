/*
 * Checks how an INI file picks multi-client or single-client mode and which keys each mode reads
 * into the basic client properties. parseIni turns test text into an ini::File, and texts keeps
 * only the error messages so that whole error lists can be compared in order. In multi-client mode
 * the paths come from the Daemon section and missing ones fall back to defaults; in single-client
 * mode they come from Settings. Each missing key adds one error.
 */
#include "quorlaneclient/config/base_properties.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quorlaneclient {
namespace {

// The load must succeed; a failure is recorded and the test goes on with what was loaded. The
// section order it fills is not kept.
ini::File parseIni(const std::string& text) {
  ini::File file;
  ini::OrderedSection order;
  std::istringstream in(text);
  EXPECT_TRUE(file.load(in, order).has_value());
  return file;
}

std::vector<std::string> texts(const std::vector<platform::Error>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors)
    out.push_back(e.text());
  return out;
}

// The key only has to be present in Daemon, even empty; the section name is matched exactly, so
// [daemon], or the key under Settings, gives single-client mode.
TEST(BasicProperties, ModeDependsOnThePresenceOfOneKey) {
  EXPECT_TRUE(isMultiClientMode(parseIni("[Daemon]\nclient_config_path=\n")));
  EXPECT_FALSE(isMultiClientMode(parseIni("[Settings]\nclient_config_path=/x\n")));
  EXPECT_FALSE(isMultiClientMode(parseIni("[daemon]\nclient_config_path=/x\n")));
}

// Only client_config_path is set, so the other three keys take their defaults and add one error
// each, in that order. The output file name is read from client_output_suffix, and in this mode
// Settings' output_path is ignored.
TEST(BasicProperties, MultiClientKeysWithDefaultsAndErrorsInTableOrder) {
  auto [props, errors] =
      getClientBasicProperties(parseIni("[Daemon]\nclient_config_path=\n"), true);
  EXPECT_TRUE(props.multiClientMode);
  EXPECT_EQ(props.clientConfigPath, "");
  EXPECT_EQ(props.clientOutputPath, "/opt/vantorel/out");
  EXPECT_EQ(props.clientOutputFileName, "output.txt");
  EXPECT_EQ(props.clientOffsetPath, "/opt/vantorel/offset");
  EXPECT_EQ(texts(errors),
            (std::vector<std::string>{"missing clientoutputpath configuration for Daemon",
                                      "missing clientoutput filename configuration for Daemon",
                                      "missing clientoffsetpath configuration for Daemon"}));

  auto [full, none] = getClientBasicProperties(
      parseIni("[Daemon]\nclient_config_path=/c/\nclient_output_path=/o\nclient_output_suffix=out."
               "txt\nclient_offset_path=/f\n[Settings]\noutput_path=/ignored\n"),
      true);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(full.clientConfigPath, "/c/");
  EXPECT_EQ(full.clientOutputPath, "/o");
  EXPECT_EQ(full.clientOutputFileName, "out.txt");
  EXPECT_EQ(full.clientOffsetPath, "/f");
}

// Single-client mode reports two keys missing, not the file name. An empty offset_path still
// counts as present and adds no error, while the config path and file name stay empty.
TEST(BasicProperties, SingleClientReadsSettings) {
  auto [props, errors] = getClientBasicProperties(parseIni("[Daemon]\nother=1\n"), false);
  EXPECT_FALSE(props.multiClientMode);
  EXPECT_EQ(texts(errors),
            (std::vector<std::string>{"missing clientoutputpath configuration for Daemon",
                                      "missing clientoffsetpath configuration for Daemon"}));

  auto [ok, none] =
      getClientBasicProperties(parseIni("[Settings]\noutput_path=/o.txt\noffset_path=\n"), false);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ok.clientOutputPath, "/o.txt");
  EXPECT_EQ(ok.clientOffsetPath, "");
  EXPECT_EQ(ok.clientConfigPath, "");
  EXPECT_EQ(ok.clientOutputFileName, "");
}

}  // namespace
}  // namespace quorlaneclient
