#include "quorlaneclient/config/output_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "config/config_test_support.h"

namespace fs = std::filesystem;

namespace quorlaneclient {
namespace {

using testing::LineCapture;
using testing::parseIni;

class OutputFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/output_files_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_ = platform::processLog().output();
    platform::processLog().setOutput(log_);
  }
  void TearDown() override {
    platform::processLog().setOutput(saved_);
    fs::remove_all(dir_);
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::shared_ptr<LineCapture> log_ = std::make_shared<LineCapture>();
  std::shared_ptr<platform::Writer> saved_;
};

using Lines = std::vector<std::string>;

const std::string kNoMaxSize =
    "ERROR[config]: Unable to retrieve log max size, defaulting to 100MB";

OutputSettings readClientOutput(const std::string& text) {
  ini::Problems problems;
  return readOutputSettings(parseIni(text), true, problems);
}

TEST_F(OutputFilesTest, OutputFileFlagsAndTheirLogLines) {
  const std::string path = dir_ + "/out.txt";
  const Lines opened = {"INFO[config]: Using " + path,
                        "INFO[config]: Output feed to file: " + path};
  const std::string unableToCheck =
      "ERROR[config]: Unable to check if we want to output to file through output_to_file "
      "configuration";
  struct Case {
    std::string config;
    bool verbose, outputToFile;
    Lines logs;
  };
  const Case cases[] = {
      {"", true, true, {kNoMaxSize, unableToCheck, opened[0], opened[1]}},
      {"[Settings]\noutput_to_file=\n[Logging]\nverbose_log=\n",
       true,
       true,
       {kNoMaxSize, unableToCheck, opened[0], opened[1]}},
      {"[Settings]\noutput_to_file=no\n",
       true,
       false,
       {kNoMaxSize, "ERROR[config]: Invalid output_to_file configuration"}},
      {"[Settings]\noutput_to_file=false\n[Logging]\nverbose_log=yes\n",
       false,
       false,
       {kNoMaxSize}},
      {"[Settings]\noutput_to_file=TRUE\n[Logging]\nverbose_log=f\n",
       false,
       true,
       {kNoMaxSize, opened[0], opened[1]}},
      {"[Settings]\noutput_to_file=1\n[Logging]\nverbose_log=True\n",
       true,
       true,
       {kNoMaxSize, opened[0], opened[1]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    fs::remove(path);
    const OutputSettings settings = readClientOutput(c.config);
    const auto r = openOutputFile(settings, path);
    EXPECT_EQ(settings.verbose, c.verbose);
    EXPECT_EQ(settings.outputToFile, c.outputToFile);
    EXPECT_EQ(r.file != nullptr, c.outputToFile);
    EXPECT_EQ(fs::exists(path), c.outputToFile);
    EXPECT_EQ(log_->take(), c.logs);
  }
}

// What earlier runs wrote is events whose offsets are stored: a start keeps it.
TEST_F(OutputFilesTest, EachStartAppendsToTheOutputFileRotatedOrNot) {
  const std::string path = dir_ + "/out.txt";
  const auto config = readClientOutput(
      "[Settings]\noutput_to_file=true\n[Output_File_Rotation]\n"
      "rotate_file=true\nmax_size=1\n");
  std::ofstream(path) << "from the last run\n";
  {
    const auto r = openOutputFile(config, path);
    ASSERT_NE(r.file, nullptr);
    EXPECT_FALSE(r.openError);
    EXPECT_EQ(read(path), "from the last run\n");
    ASSERT_TRUE(r.file->write("one\n"));
  }
  EXPECT_EQ(read(path), "from the last run\none\n");

  const auto restarted = openOutputFile(config, path);
  ASSERT_TRUE(restarted.file->write("two\n"));
  const auto writer = rotatingOutputFile(config, path);
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->write("three\n"));
  EXPECT_EQ(read(path), "from the last run\none\ntwo\nthree\n");
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST_F(OutputFilesTest, UnopenableOutputFileIsLoggedAndTheClientGoesOn) {
  const std::string path = dir_ + "/missing/out.txt";
  const auto r = openOutputFile(readClientOutput("[Settings]\noutput_to_file=t\n"), path);
  EXPECT_EQ(r.file, nullptr);
  ASSERT_TRUE(r.openError);
  EXPECT_EQ(r.openError->text(), "open " + path + ": No such file or directory");
  EXPECT_EQ(log_->take(), (Lines{kNoMaxSize, "INFO[config]: Using " + path,
                                 "ERROR[config]: Can't create file: " + path + " ; reason:  open " +
                                     path + ": No such file or directory"}));
}

TEST_F(OutputFilesTest, LimitsOfBothSectionsWithDefaultsAndLogLines) {
  struct Case {
    std::string keys;
    int64_t size, backups, age;
    Lines logs;
  };
  const Case cases[] = {
      {"", 100, 10, 30, {"ERROR[config]: Unable to retrieve log max size, defaulting to 100MB"}},
      {"max_size=\nmax_backups=\nmax_age=\n",
       100,
       10,
       30,
       {"ERROR[config]: Unable to retrieve log max size, defaulting to 100MB"}},
      {"max_size=5MB\nmax_backups=ten\nmax_age=x\n",
       100,
       10,
       30,
       {"ERROR[config]: Invalid log max size, defaulting to 100MB",
        "ERROR[config]: Invalid log max backups, defaulting to 10",
        "ERROR[config]: Invalid log max backup age, defaulting to 30 days"}},
      {"max_size=0\nmax_backups=0\nmax_age=0\n", 0, 0, 0, {}},
      {"max_size=+2\nmax_backups=-1\nmax_age=7\n", 2, -1, 7, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const std::string path = dir_ + "/x.log";
    ini::Problems problems;
    OutputSettings settings;
    settings.rotate = true;
    settings.logLimits = readLimits(parseIni("[Logging]\n" + c.keys), "Logging", problems);
    settings.outputLimits =
        readLimits(parseIni("[Output_File_Rotation]\n" + c.keys), "Output_File_Rotation", problems);
    const auto logger = rotatingLog(settings, path);
    const auto output = rotatingOutputFile(settings, path);
    ASSERT_NE(output, nullptr);
    for (const auto* w : {logger.get(), output.get()}) {
      EXPECT_EQ(w->settings().filename, path);
      EXPECT_EQ(w->settings().maxSizeMb, c.size);
      EXPECT_EQ(w->settings().maxBackups, c.backups);
      EXPECT_EQ(w->settings().maxAgeDays, c.age);
    }
    Lines twice = c.logs;
    twice.insert(twice.end(), c.logs.begin(), c.logs.end());
    EXPECT_EQ(log_->take(), twice);
    // An invalid limit is a problem of its section, once per section.
    EXPECT_EQ(problems.size(), c.logs.size() == 3 ? 6u : 0u);
    EXPECT_FALSE(fs::exists(path));  // opened at the first write only
  }
}

TEST_F(OutputFilesTest, RotateFlagDecidesWhetherLimitsAreRead) {
  const std::string badLimits = "max_size=9X\n";
  const std::string sizeLine = "ERROR[config]: Invalid log max size, defaulting to 100MB";
  struct Case {
    std::string rotateLine;
    bool rotate;
    Lines logs;  // after those of [Logging] and output_to_file
  };
  const Case cases[] = {
      {"", false, {}},
      {"rotate_file=\n", false, {}},
      {"rotate_file=maybe\n", false, {sizeLine}},
      {"rotate_file=false\n", false, {sizeLine}},
      {"rotate_file=T\n", true, {sizeLine}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rotateLine);
    const auto settings = readClientOutput(
        "[Settings]\noutput_to_file=true\n[Logging]\nmax_size=1\n"
        "[Output_File_Rotation]\n" +
        c.rotateLine + badLimits);
    EXPECT_EQ(settings.rotate, c.rotate);
    EXPECT_EQ(rotatingOutputFile(settings, dir_ + "/out.txt") != nullptr, c.rotate);
    EXPECT_EQ(log_->take(), c.logs);
  }
}

TEST_F(OutputFilesTest, OutputPathCreatedOnlyWhenMissing) {
  const std::string nested = dir_ + "/a/b";
  ASSERT_TRUE(initOutputPath(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(log_->take(),
            Lines{"WARN[config]: output path not found, output path is created: " + nested});

  // Present (as a directory or not) or unreadable: nothing to do, no error.
  const std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  for (const auto& path : {nested, file, file + "/sub"})
    EXPECT_TRUE(initOutputPath(path)) << path;
  EXPECT_TRUE(log_->take().empty());
}

TEST_F(OutputFilesTest, OutputPathThatCannotBeCreatedIsLoggedAndReturned) {
  // A dangling link: the path does not exist, yet nothing can be made there.
  const std::string link = dir_ + "/link";
  fs::create_symlink(dir_ + "/gone/target", link);
  // An empty path (an empty client_output_path) names no directory at all.
  for (const std::string& path : {link, std::string()}) {
    SCOPED_TRACE(path);
    const auto st = initOutputPath(path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "mkdir " + path + ": No such file or directory");
    EXPECT_EQ(log_->take(),
              (Lines{"WARN[config]: output path not found, output path is created: " + path,
                     "ERROR[config]: It is not possible create the output path: " + path +
                         ", reason: mkdir " + path + ": No such file or directory"}));
  }
}

}  // namespace
}  // namespace quorlaneclient
