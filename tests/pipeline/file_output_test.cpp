#include "pipeline/file_output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_writer.h"
#include "platform/rotating_writer.h"

namespace pipeline {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/qc-file-output-XXXXXX";
    dir_ = ::mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Lowers the file-size limit for as long as it lives, so that a write past
// it goes in part and then fails, as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

struct WriterCase {
  const char* name;
  std::function<std::shared_ptr<platform::Writer>(const std::string& path)> open;
};

const std::vector<WriterCase>& writerCases() {
  static const std::vector<WriterCase> cases{
      {"plain",
       [](const std::string& path) -> std::shared_ptr<platform::Writer> {
         return *platform::FileWriter::open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
       }},
      {"rotating",
       [](const std::string& path) -> std::shared_ptr<platform::Writer> {
         return std::make_shared<platform::RotatingWriter>(platform::RotatingWriterSettings{path});
       }},
  };
  return cases;
}

// Both file writers take back what went in of a failed write: the file never
// ends in part of a record, and the next write follows the last whole one.
TEST(FileOutput, AFailedRunIsTakenBackWholeByEitherWriter) {
  for (const auto& c : writerCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("out.log");
    FileOutput output(c.open(path), path);
    const std::string text = "first\nsecond record\nthird\n";
    const std::vector<size_t> ends{6, 20, 26};
    const Records all{text, ends, 0};
    size_t written = 0;
    ASSERT_TRUE(output.write(Records{text, std::span(ends).first(1), 0}, written));
    EXPECT_EQ(written, 1u);
    {
      // Room for a few bytes of the next run only.
      const FileSizeLimit limit(10);
      const auto failed = output.write(all.after(1), written);
      ASSERT_FALSE(failed);
      EXPECT_EQ(written, 0u);
      EXPECT_NE(failed.error().text().find("File too large"), std::string::npos)
          << failed.error().text();
      EXPECT_EQ(slurp(path), "first\n");
    }
    ASSERT_TRUE(output.write(all.after(1), written));
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(slurp(path), text);
  }
}

}  // namespace
}  // namespace pipeline
