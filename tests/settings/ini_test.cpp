/*
 * Checks the INI reader in ini.h against a table of inputs. Each input is loaded by File::load
 * into a fresh File and OrderedSection, both are copied into ordered maps, and the result is
 * compared with the expected sections, per-section key order and error text. Further tests show
 * that a second load into the same objects merges with the first and counts lines from one again.
 * They also show that get returns null for an absent key but a pointer to an empty string for an
 * empty value. Finally, LoadFile and loadFile report open, read and syntax failures with the path
 * and keep what was read before a syntax error.
 */
#include "settings/ini.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace ini {
namespace {

// Ordered copies of both maps, so that a whole parse compares in one EXPECT.
using Sections = std::map<std::string, std::map<std::string, std::string>>;
using Orders = std::map<std::string, std::vector<std::string>>;

// Copies each section's entries into a std::map so the comparison ignores the File's own iteration
// order; a header with no keys still yields an empty section, as the "header without keys" row
// expects.
Sections sorted(const File& f) {
  Sections out;
  for (const auto& [name, section] : f.sections)
    out[name] = {section.begin(), section.end()};
  return out;
}

// Each vector holds one entry per assignment, so a key set twice is listed twice, while a header
// with no keys gets no entry at all.
Orders sorted(const OrderedSection& o) {
  return {o.begin(), o.end()};
}

// One row of the table: the input text, the sections and key order expected after the load, and
// the exact error text.
struct ParseCase {
  const char* name;
  std::string input;
  Sections sections;
  Orders order;
  std::string error;  // empty: no error
};

TEST(IniParse, Table) {
  // Error rows expect what was parsed before the bad line to remain, so a bad first line leaves
  // both maps empty. Line numbers count blank and comment lines. Some messages add a quoted start
  // of the line of at most 40 characters, but a lone token such as a bare value gets none.
  const ParseCase cases[] = {
      {"empty", "", {}, {}, ""},
      {"only comments and blanks", "; one\n\n   # two\n\t\n", {}, {}, ""},
      {"keys before a header land in the empty section",
       "a=1\n[S]\nb = 2 \n",
       {{"", {{"a", "1"}}}, {"S", {{"b", "2"}}}},
       {{"", {"a"}}, {"S", {"b"}}},
       ""},
      {"empty value is present",
       "[S]\nk=\nk2 =  \n",
       {{"S", {{"k", ""}, {"k2", ""}}}},
       {{"S", {"k", "k2"}}},
       ""},
      {"value keeps later '=' and comment characters",
       "[S]\nk=a=b ; c # d\nx;y=1\n",
       {{"S", {{"k", "a=b ; c # d"}, {"x;y", "1"}}}},
       {{"S", {"k", "x;y"}}},
       ""},
      {"quotes and backslashes stay",
       "k=\"a\\b\"\n",
       {{"", {{"k", "\"a\\b\""}}}},
       {{"", {"k"}}},
       ""},
      {"header name trimmed, runs to the last ']'",
       "[ a]b ]\nk=v\n",
       {{"a]b", {{"k", "v"}}}},
       {{"a]b", {"k"}}},
       ""},
      {"'[' with '=' is a key line in the current section",
       "[S]\n[x=y]\n",
       {{"S", {{"[x", "y]"}}}},
       {{"S", {"[x"}}},
       ""},
      {"header without keys has no order entry",
       "[A]\n[B]\nk=v\n",
       {{"A", {}}, {"B", {{"k", "v"}}}},
       {{"B", {"k"}}},
       ""},
      {"empty header name selects the empty section",
       "[S]\n[ ]\nk=v\n[]\nj=w\n",
       {{"S", {}}, {"", {{"k", "v"}, {"j", "w"}}}},
       {{"", {"k", "j"}}},
       ""},
      {"repeated key: last value, listed twice",
       "[S]\nk=1\nk=2\n",
       {{"S", {{"k", "2"}}}},
       {{"S", {"k", "k"}}},
       ""},
      {"repeated header merges",
       "[A]\nx=1\ny=1\n[B]\nz=1\n[A]\ny=2\nw=3\n",
       {{"A", {{"x", "1"}, {"y", "2"}, {"w", "3"}}}, {"B", {{"z", "1"}}}},
       {{"A", {"x", "y", "y", "w"}}, {"B", {"z"}}},
       ""},
      {"CR LF and no final line feed",
       "[S]\r\nk=v\r\nlast=1",
       {{"S", {{"k", "v"}, {"last", "1"}}}},
       {{"S", {"k", "last"}}},
       ""},
      {"case-sensitive names",
       "[daemon]\nKey=V\n",
       {{"daemon", {{"Key", "V"}}}},
       {{"daemon", {"Key"}}},
       ""},
      {"lone CR does not end a line", "k=a\rb\n", {{"", {{"k", "a\rb"}}}}, {{"", {"k"}}}, ""},
      {"unicode spaces trimmed",
       "\xC2\xA0k\xE3\x80\x80=\xC2\x85v\xE2\x80\x83\n",
       {{"", {{"k", "v"}}}},
       {{"", {"k"}}},
       ""},
      // Errors: what came before stays, nothing after is read.
      {"line number counts comments and blanks",
       "; c\n\n[S]\nk=v\n=x\nafter=1\n",
       {{"S", {{"k", "v"}}}},
       {{"S", {"k"}}},
       "invalid INI syntax on line 5"},
      {"no '=' and no header",
       "  word here  \n",
       {},
       {},
       "invalid INI syntax on line 1 starting with \"word\""},
      {"unclosed bracket", "[S\n", {}, {}, "invalid INI syntax on line 1 starting with \"[S\""},
      {"bracket not at the end",
       "[S] x\n",
       {},
       {},
       "invalid INI syntax on line 1 starting with \"[S]\""},
      {"byte-order mark is not white space",
       "\xEF\xBB\xBF[S]\nk=v\n",
       {},
       {},
       "invalid INI syntax on line 1"},
      {"error on a last line without line feed",
       "a=1\r\nbad",
       {{"", {{"a", "1"}}}},
       {{"", {"a"}}},
       "invalid INI syntax on line 2"},
      // The line may hold a secret: only what looks like its key is shown.
      {"colon for '='",
       "client_secret: S3cr3t\n",
       {},
       {},
       "invalid INI syntax on line 1 starting with \"client_secret\""},
      {"blank for '='",
       "api_password\tS3cr3t\n",
       {},
       {},
       "invalid INI syntax on line 1 starting with \"api_password\""},
      {"long key cut short",
       std::string(50, 'k') + ": S3cr3t\n",
       {},
       {},
       "invalid INI syntax on line 1 starting with \"" + std::string(40, 'k') + "\""},
      {"a value on its own line", "S3cr3t\n", {}, {}, "invalid INI syntax on line 1"},
      {"a value with other characters", "S3cr3t/+x y\n", {}, {}, "invalid INI syntax on line 1"},
      {"unicode space for '='",
       "client_secret\xC2\xA0S3cr3t\n",
       {},
       {},
       "invalid INI syntax on line 1"},
  };
  // Every row gets fresh File and OrderedSection objects, so nothing carries over between rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    File f;
    OrderedSection order;
    std::istringstream in(c.input);
    // The maps are checked whether or not load fails, since a failed load keeps the lines before
    // the error.
    const auto st = f.load(in, order);
    if (c.error.empty()) {
      // The streamed message, and with it the error() call, is only evaluated when the expectation
      // fails.
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      // ASSERT ends the test at the first error row that loads cleanly, since error() would then
      // have nothing to read.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.error);
    }
    EXPECT_EQ(sorted(f), c.sections);
    EXPECT_EQ(sorted(order), c.order);
  }
}

TEST(IniParse, SecondLoadMergesAndRestartsInEmptySectionAtLineOne) {
  File f;
  OrderedSection order;
  std::istringstream first("[S]\na=1\n");
  ASSERT_TRUE(f.load(first, order));
  std::istringstream second("b=2\n[S]\na=3\nbad\n");
  const auto st = f.load(second, order);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid INI syntax on line 4");
  EXPECT_EQ(sorted(f), (Sections{{"S", {{"a", "3"}}}, {"", {{"b", "2"}}}}));
  EXPECT_EQ(sorted(order), (Orders{{"S", {"a", "a"}}, {"", {"b"}}}));
}

// A key with an empty value yields a non-null pointer to "", while an absent key or section yields
// null; section on an unknown name gives something empty rather than failing.
TEST(IniFile, LookupsTellAbsentFromEmpty) {
  std::istringstream in("[S]\nempty=\n");
  File f;
  OrderedSection order;
  ASSERT_TRUE(f.load(in, order));
  ASSERT_NE(f.get("S", "empty"), nullptr);
  EXPECT_EQ(*f.get("S", "empty"), "");
  EXPECT_EQ(f.get("S", "missing"), nullptr);
  EXPECT_EQ(f.get("Nope", "empty"), nullptr);
  EXPECT_TRUE(f.section("Nope").empty());
  EXPECT_TRUE(f.hasSection("S"));
  EXPECT_FALSE(f.hasSection("Nope"));
}

// Fixture giving each test a fresh directory made by mkdtemp under /tmp, removed with all its
// contents afterwards.
class IniLoadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ini_test.XXXXXX";
    // ASSERT in SetUp stops the test before its body runs if no directory could be made.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writes the bytes unchanged, so CR LF reaches the file as given; the temporary stream is closed
  // at the end of the statement, before the path is returned.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

// The 100000-character value sits on a last line with no line feed and must come back whole, and
// the CR LF endings must leave no CR in the first value.
TEST_F(IniLoadFile, ReadsFileWithLinesLongerThanAnyBuffer) {
  const std::string longValue(100000, 'x');
  const auto path = write("a.cfg", "[Daemon]\r\nclient_config_path=/etc/q\r\nlong=" + longValue);
  const auto doc = LoadFile(path);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(*doc->file.get("Daemon", "client_config_path"), "/etc/q");
  EXPECT_EQ(*doc->file.get("Daemon", "long"), longValue);
  EXPECT_EQ(doc->order.at("Daemon"), (std::vector<std::string>{"client_config_path", "long"}));
}

// Each message names the failing step and the path: a missing file fails at open, a directory
// opens but fails at read, and a syntax error puts "in <path>" before the line number.
TEST_F(IniLoadFile, OpenReadAndSyntaxErrors) {
  const std::string missing = dir_ + "/missing.cfg";
  const std::string bad = write("bad.cfg", "[S]\nk=v\nclient_secret: S3cr3t\n");
  const std::pair<std::string, std::string> cases[] = {
      {missing, "open " + missing + ": No such file or directory"},
      {dir_, "read " + dir_ + ": Is a directory"},
      {bad, "invalid INI syntax in " + bad + " on line 3 starting with \"client_secret\""},
  };
  for (const auto& [path, want] : cases) {
    const auto doc = LoadFile(path);
    ASSERT_FALSE(doc) << path;
    EXPECT_EQ(doc.error().text(), want);
  }
  // What was read before the failure stays in the maps.
  File f;
  OrderedSection order;
  ASSERT_FALSE(f.loadFile(bad, order));
  EXPECT_EQ(*f.get("S", "k"), "v");
}

}  // namespace
}  // namespace ini
