#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "platform/text.h"
#include "platform/time_source.h"
#include "platform/work_pool.h"
#include "quorlaneapi/offsets.h"
#include "test_support.h"

namespace quorlaneapi {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::readFile;
using testing::TempDir;

TEST(OffsetMap, FileHoldsExactlyTheSortedMapAndIsReplacedWhole) {
  TempDir dir;
  LogCapture logs;
  LogWrapper log(logs.logger, false);
  const std::string path = dir.file("offsets");
  testing::writeFile(path, R"({"2":12345})");
  auto map = OffsetMap::create(path, {{"2", 12345}}, log).value();
  // Creating the map keeps what the file holds until the next write.
  EXPECT_EQ(readFile(path), R"({"2":12345})");
  EXPECT_TRUE(logs.writer->text().find("INFO: starting up with offsets=[map[2:12345]]") !=
              std::string::npos);

  map->set("2", 7);
  map->set("10", 18446744073709551615ull);
  EXPECT_FALSE(map->persist().second);
  EXPECT_EQ(readFile(path), R"({"10":18446744073709551615,"2":7})");
  map->set("10", 9);
  EXPECT_FALSE(map->persist().second);
  EXPECT_EQ(readFile(path), R"({"10":9,"2":7})");
  EXPECT_EQ(map->marshalAsJSON(), std::make_pair(size_t{2}, std::string(R"({"10":9,"2":7})")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "no temporary file is left behind";

  EXPECT_FALSE(map->close().second);
  EXPECT_THROW(map->set("1", 1), std::logic_error);
}

TEST(OffsetMap, EmptyMapWritesNothingAndMissingDirectoryFails) {
  TempDir dir;
  LogCapture logs;
  LogWrapper log(logs.logger, false);
  auto map = OffsetMap::create(dir.file("fresh"), {}, log).value();
  EXPECT_FALSE(map->close().second);
  EXPECT_EQ(readFile(dir.file("fresh")), "");
  auto missing = OffsetMap::create(dir.file("no/such/dir"), {}, log);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("no/such/dir"), std::string::npos);
}

// An offsets file beside a private file of someone else's, which a link
// planted at the offsets file or its temporary file would point at.
struct BesideAVictim {
  BesideAVictim() {
    testing::writeFile(victim, "precious");
    (void)::chmod(victim.c_str(), 0600);
  }
  TempDir dir;
  LogCapture logs;
  LogWrapper log{logs.logger, false};
  const std::string path = dir.file("offsets");
  const std::string victim = dir.file("victim");
};

TEST(OffsetMap, RewritesKeepTheModeAndNeverWriteThroughALinkAtTheTemporaryPath) {
  BesideAVictim files;
  auto& [dir, logs, log, path, victim] = files;
  auto map = OffsetMap::create(path, {}, log).value();
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  for (uint64_t offset : {7, 8}) {
    map->set("2", offset);
    EXPECT_FALSE(map->persist().second);
    EXPECT_EQ(readFile(path), R"({"2":)" + std::to_string(offset) + "}");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_FALSE(map->close().second);
}

// A link planted at the offsets file, to a private file or to nowhere, is an
// error when the map is made and when it is written: never written through,
// never replaced, its target never made.
TEST(OffsetMap, ALinkAtTheFileIsAnErrorNeverFollowed) {
  for (const bool dangling : {false, true}) {
    for (const bool atCreate : {true, false}) {
      SCOPED_TRACE(std::string(dangling ? "dangling link" : "link to a file") +
                   (atCreate ? " when made" : " when written"));
      BesideAVictim files;
      auto& [dir, logs, log, path, victim] = files;
      const std::string target = dangling ? dir.file("nowhere") : victim;
      const std::string said = "open " + path + ": is a symbolic link, which is never followed";
      if (atCreate) {
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        auto map = OffsetMap::create(path, {}, log);
        ASSERT_FALSE(map);
        EXPECT_EQ(map.error().text(), said);
      } else {
        auto map = OffsetMap::create(path, {}, log).value();
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        map->set("0", 5);
        const auto error = map->persist().second;
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->text().find(said), std::string::npos) << error->text();
        (void)map->close();
      }
      EXPECT_EQ(readFile(victim), "precious");
      EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
      EXPECT_TRUE(std::filesystem::is_symlink(path));
    }
  }
}

TEST(EventOffset, ReadsExactOffsetsByFormat) {
  struct Case {
    const char* format;
    const char* event;
    std::optional<uint64_t> want;  // nothing: no offset
    bool error;
  } cases[] = {
      {"flatjson", R"({"metadata.offset":42,"x":1})", 42, false},
      {"flatjson", R"({"metadata.offset":18446744073709551615})", 18446744073709551615ull, false},
      {"flatjson", R"({"metadata.offset":9007199254740993})", 9007199254740993ull, false},
      {"flatjson", R"({"metadata.offset":42.9})", 42, false},
      {"flatjson", R"({"metadata":{"offset":42}})", {}, true},
      {"flatjson", R"({"metadata.offset":"42"})", {}, true},
      {"flatjson", R"({"metadata.offset":-1})", {}, true},
      {"flatjson", "not json", {}, true},
      {"json", R"({"metadata":{"offset":9007199254740993,"eventType":"A"}})", 9007199254740993ull,
       false},
      {"json", R"({"other":1})", {}, false},
      {"json", R"({"metadata":{"offset":1.5}})", {}, true},
      {"json", R"([1])", {}, true},
      {"other", R"({})", 0, false},
  };
  for (const auto& c : cases) {
    auto got = eventOffset(c.event, c.format);
    ASSERT_EQ(!got, c.error) << c.format << " " << c.event;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.format << " " << c.event;
    }
  }
}

TEST(ParseOffset, UnreadableOffsetKeepsTheStoredOne) {
  TempDir dir;
  LogCapture logs;
  LogWrapper log(logs.logger, false);
  auto map = OffsetMap::create(dir.file("o"), {{"1", 5}}, log).value();
  parseOffset("1", R"({"metadata":{"offset":6}})", "json", *map, log);
  EXPECT_EQ(map->get("1"), 6u);
  parseOffset("1", R"({"no":"offset"})", "json", *map, log);
  parseOffset("1", R"({"metadata":{"offset":"x"}})", "json", *map, log);
  EXPECT_EQ(map->get("1"), 6u);
  EXPECT_EQ(logs.writer->count("INFO: Last offset processed for partition 1:6"), 1u);
  EXPECT_EQ(logs.writer->count(
                "ERROR: Failed to retrieve offset for partition=1 offsetFormat=\"json\" "
                "with last data=\"{\\\"metadata\\\":{\\\"offset\\\":\\\"x\\\"}}\" due to error:["),
            1u);
}

TEST(ParseOffset, MarksTheOffsetAndTheEventTimeFromOneRead) {
  TempDir dir;
  LogCapture logs;
  LogWrapper log(logs.logger, false);
  auto map = OffsetMap::create(dir.file("o"), {}, log).value();
  struct Case {
    std::string format, event;
    std::optional<uint64_t> offset;  // none: no marks
    std::optional<int64_t> eventTime;
  };
  const std::vector<Case> cases{
      {"flatjson", R"({"metadata.offset":7,"metadata.eventCreationTime":1709798701000})", 7,
       1709798701000},
      {"json", R"({"metadata":{"offset":8,"eventCreationTime":1709798702000}})", 8, 1709798702000},
      {"json", R"({"metadata":{"offset":9,"eventCreationTime":"soon"}})", 9, std::nullopt},
      {"flatjson", R"({"metadata.offset":10})", 10, std::nullopt},
      {"json", R"({"metadata":{"eventCreationTime":1}})", std::nullopt, std::nullopt},
      {"flatjson", R"(not json)", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto marks = parseOffset("0", c.event, c.format, *map, log);
    ASSERT_EQ(marks.has_value(), c.offset.has_value()) << c.event;
    if (marks) {
      EXPECT_EQ(marks->offset, *c.offset) << c.event;
      EXPECT_EQ(marks->eventTime, c.eventTime) << c.event;
    }
  }
}

TEST(DecodeOffsets, OnlyObjectsOfUnsignedIntegers) {
  EXPECT_EQ(decodeOffsets(R"({"0":1234,"1":18446744073709551615})").value(),
            (OffsetValues{{"0", 1234}, {"1", 18446744073709551615ull}}));
  for (const char* bad :
       {R"({"0":-1})", R"({"0":1.5})", R"({"0":18446744073709551616})", "[1]", R"({"0":"1"})", "{"})
    EXPECT_FALSE(decodeOffsets(bad)) << bad;
}

// The offset task under a manual clock: bursts give one write, writes are at
// most one per interval while events flow, and a stream's end writes at once.
TEST(OffsetTask, WritesOncePerBurstAndBoundsTheRate) {
  TempDir dir;
  LogCapture logs;
  LogWrapper log(logs.logger, false);
  platform::ManualTimeSource time;
  const std::string path = dir.file("o");
  auto map = OffsetMap::create(path, {}, log).value();
  OffsetTask task(*map, "flatjson", log, time, 1s);
  task.start();
  auto slot = task.open("3");
  auto event = [](int n) { return fmt::format(R"({{"metadata.offset":{}}})", n); };

  std::string e = event(1);
  task.accepted(*slot, e);
  ASSERT_TRUE(testing::eventually([&] { return readFile(path) == R"({"3":1})"; }));

  // Within the interval: held back, then written once with the last offset.
  for (int i = 2; i <= 50; ++i) {
    e = event(i);
    task.accepted(*slot, e);
  }
  ASSERT_TRUE(time.waitForArmedTimers(1));
  EXPECT_EQ(readFile(path), R"({"3":1})");
  time.advance(1s);
  ASSERT_TRUE(testing::eventually([&] { return readFile(path) == R"({"3":50})"; }));
  EXPECT_LE(logs.writer->count("Last offset processed"), 3u);

  // A stream's end writes without waiting for the interval.
  e = event(51);
  task.accepted(*slot, e);
  task.finish(slot);
  EXPECT_EQ(readFile(path), R"({"3":51})");
  task.stop();
}

// Files queued together are written in one pass; a file that cannot be
// written fails alone, with the text and path it was meant to hold, and leaves
// neither a temporary file nor a changed target behind.
TEST(OffsetWriter, WritesEveryQueuedFileInOnePassAndFailsOnlyTheBadOnes) {
  TempDir dir;
  TempDir other;
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
  testing::writeFile(dir.file("victim"), "precious");
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("link").c_str()), 0);
  struct Case {
    std::string path;
    std::string text;
    bool fails;
  };
  const std::vector<Case> cases = {
      {dir.file("a"), R"({"0":1})", false},   {dir.file("sub/b"), R"({"1":2})", false},
      {other.file("c"), R"({"2":3})", false}, {dir.file("missing/d"), R"({"3":4})", true},
      {dir.file("link"), R"({"4":5})", true},
  };
  platform::WorkPool pool(1);
  OffsetWriter writer(pool);
  std::mutex held;
  std::unique_lock hold(held);
  // The pool's one thread waits, so every file is queued before the pass.
  pool.post([&] { std::lock_guard wait(held); });
  std::vector<std::promise<std::optional<platform::Error>>> results(cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    writer.submit(cases[i].path, cases[i].text,
                  [&, i](std::optional<platform::Error> error) { results[i].set_value(error); });
  hold.unlock();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    const auto error = results[i].get_future().get();
    EXPECT_EQ(error.has_value(), cases[i].fails);
    if (error) {
      EXPECT_NE(error->text().find("failed to write offsets=" + platform::quote(cases[i].text)),
                std::string::npos)
          << error->text();
      EXPECT_FALSE(std::filesystem::exists(cases[i].path + ".tmp"));
    } else {
      EXPECT_EQ(readFile(cases[i].path), cases[i].text);
    }
  }
  EXPECT_EQ(readFile(dir.file("victim")), "precious");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4);
}

// A stream of heartbeats hands the task nothing: no pass writes the file, which
// keeps its content however long the stream lasts.
TEST(OffsetTask, WritesNothingWhileNoEventComes) {
  BesideAVictim files;
  auto& [dir, logs, log, path, victim] = files;
  platform::ManualTimeSource time;
  testing::writeFile(path, R"({"3":7})");
  auto map = OffsetMap::create(path, {{"3", 7}}, log).value();
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  OffsetTask task(*map, "flatjson", log, time, 1s);
  task.start();
  auto slot = task.open("3");
  for (int i = 0; i < 10; ++i)
    time.advance(1s);
  task.finish(slot);
  task.stop();
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // never replaced
  EXPECT_EQ(readFile(path), R"({"3":7})");
  EXPECT_EQ(logs.writer->count("Last offset processed"), 0u);
}

}  // namespace
}  // namespace quorlaneapi
