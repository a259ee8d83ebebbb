/*
 * Tests the size-based RotatingWriter and its helpers: the name a rotated file gets, the byte
 * limit derived from the megabyte setting, when a write rotates, how a failed write is undone, the
 * modes of made files and directories, pruning of old backups by count and age, concurrent
 * writers, pipes, refusal of symbolic links at the file, and the warning for a found file that is
 * too open or foreign. The fixture gives each test a fresh temporary directory and a manual clock,
 * so backupAt can compute the exact name a rotation at that time produces.
 */
#include "platform/rotating_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/file_writer.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace platform {
namespace {

constexpr size_t kMb = 1024 * 1024;

// Builds a UTC time point from calendar fields with the chrono calendar types.
SystemTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         milliseconds(ms);
}

TEST(RotatedBackupName, UtcTimeToTheMillisecondBeforeTheExtension) {
  const auto t = utc(2024, 3, 5, 7, 8, 9, 123);
  // The time goes before the last extension of the file name only: a dot in a directory is no
  // extension, and x.tar.gz keeps .gz after the time.
  const std::pair<std::string, std::string> cases[] = {
      {"/var/log/client1.log", "/var/log/client1-2024-03-05T07-08-09.123.log"},
      {"client1.log", "client1-2024-03-05T07-08-09.123.log"},
      {"/out/feed", "/out/feed-2024-03-05T07-08-09.123"},
      {"/a.b/feed", "/a.b/feed-2024-03-05T07-08-09.123"},
      {"/out/x.tar.gz", "/out/x.tar-2024-03-05T07-08-09.123.gz"},
  };
  for (const auto& [name, want] : cases)
    EXPECT_EQ(rotatedBackupName(name, t), want);
  // Milliseconds are always three digits, here 000.
  EXPECT_EQ(rotatedBackupName("c.log", utc(2024, 12, 31, 23, 59, 59, 0)),
            "c-2024-12-31T23-59-59.000.log");
}

TEST(RotatingWriterLimits, SizeDefaultsAndClamps) {
  // Zero and negative settings give the 100 MB default, 1 gives one MiB, and INT64_MAX stays
  // INT64_MAX instead of overflowing when multiplied by kMb.
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 100 * kMb},
      {-5, 100 * kMb},
      {1, kMb},
      {INT64_MAX, INT64_MAX},
  };
  for (const auto& [mb, want] : cases)
    EXPECT_EQ(RotatingWriter({"/nonexistent/x.log", mb, 0, 0}).maxBytes(), want) << mb;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so tmpl then names the created directory.
    char tmpl[] = "/tmp/rotating_writer_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/client1.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string in(const std::string& name) const { return dir_ + "/" + name; }
  // Names in the directory other than the file itself.
  std::set<std::string> backups() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != "client1.log")
        out.insert(e.path().filename().string());
    }
    return out;
  }
  // The name a rotation at t gives the fixture's file, reduced to its file name for comparison
  // with backups().
  std::string backupAt(SystemTime t) const {
    return fs::path(rotatedBackupName(path_, t)).filename().string();
  }

  std::string dir_;
  std::string path_;
  ManualTimeSource time_;
};

TEST_F(RotatingWriterTest, RotatesOnlyWhenAWriteWouldPassTheLimit) {
  RotatingWriter w({path_, 1, 0, 0}, time_);
  // 1,048,570 bytes plus the six of the next write make exactly kMb.
  const std::string big(1'048'570, 'a');
  ASSERT_TRUE(w.write(big));
  ASSERT_TRUE(w.write("bbbbbb"));  // exactly at the limit: same file
  EXPECT_EQ(fs::file_size(path_), kMb);
  EXPECT_TRUE(backups().empty());

  // Ten more bytes would pass the limit, so the full file is moved aside under the current time
  // first and the new file holds only this write.
  ASSERT_TRUE(w.write("cccccccccc"));
  EXPECT_EQ(backups(), std::set<std::string>{backupAt(time_.systemNow())});
  EXPECT_EQ(read(dir_ + "/" + backupAt(time_.systemNow())), big + "bbbbbb");
  EXPECT_EQ(read(path_), "cccccccccc");
}

TEST_F(RotatingWriterTest, FirstWriteAppendsOrRotatesAnExistingFile) {
  put(path_, "old\n");
  {
    RotatingWriter w({path_, 1, 0, 0}, time_);
    // An existing file under the limit is appended to, not rotated.
    ASSERT_TRUE(w.write("new\n"));
  }
  EXPECT_EQ(read(path_), "old\nnew\n");
  EXPECT_TRUE(backups().empty());

  // Reaching the limit at the first write already rotates.
  const std::string existing(1'048'570, 'a');
  put(path_, existing);
  // Unlike an open writer, which kept writing at exactly the limit, the first write here rotates a
  // file that the write brings to the limit.
  RotatingWriter w({path_, 1, 0, 0}, time_);
  ASSERT_TRUE(w.write("bbbbbb"));
  EXPECT_EQ(read(path_), "bbbbbb");
  EXPECT_EQ(read(dir_ + "/" + backupAt(time_.systemNow())), existing);
}

TEST_F(RotatingWriterTest, AWriteLongerThanTheLimitGoesWholeIntoAFileOfItsOwn) {
  const std::string oversize(kMb + 1, 'x');
  put(path_, "");  // an empty file is written to, never moved aside
  RotatingWriter w({path_, 1, 0, 0}, time_);
  // With nothing before it, a write longer than the limit is not split and causes no rotation.
  ASSERT_TRUE(w.write(oversize));
  EXPECT_EQ(read(path_), oversize);
  EXPECT_TRUE(backups().empty());

  // The file has passed the limit by that one write: the next write rotates it.
  time_.advance(1s);
  ASSERT_TRUE(w.write("a\n"));
  EXPECT_EQ(backups(), std::set<std::string>{backupAt(time_.systemNow())});
  EXPECT_EQ(read(dir_ + "/" + backupAt(time_.systemNow())), oversize);
  EXPECT_EQ(read(path_), "a\n");

  // Behind other data, it is rotated before and after.
  time_.advance(1s);
  // "a\n" is moved aside first, and the oversize write fills the new file, past the limit again.
  ASSERT_TRUE(w.write(oversize));
  EXPECT_EQ(read(dir_ + "/" + backupAt(time_.systemNow())), "a\n");
  EXPECT_EQ(read(path_), oversize);
  EXPECT_EQ(backups().size(), 2u);
}

TEST_F(RotatingWriterTest, AFailedWriteIsReportedAndLeavesNothingOfItsData) {
  RotatingWriter w({path_, 1, 0, 0}, time_);
  ASSERT_TRUE(w.write(std::string(600, 'a')));

  // The file may grow to 1000 bytes only: the next write goes in partly, then fails.
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto st = w.write(std::string(600, 'b'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write " + path_ + ": File too large");
  // The 400 bytes that went in were taken back, and the next write follows the last whole one.
  EXPECT_EQ(read(path_), std::string(600, 'a'));
  ASSERT_TRUE(w.write("c"));
  EXPECT_EQ(read(path_), std::string(600, 'a') + "c");
}

TEST_F(RotatingWriterTest, EmptyFileNameRefusesWrites) {
  RotatingWriter w({"", 1, 1, 1}, time_);
  EXPECT_FALSE(w.write("line\n"));
}

TEST_F(RotatingWriterTest, PermissionsOfNewFilesDirectoriesAndRotatedFiles) {
  // A fixed umask of 022 keeps the expected modes independent of the test runner; it clears no bit
  // of 0744 or 0640.
  const mode_t oldMask = ::umask(022);
  const std::string nested = dir_ + "/a/b/out.log";
  {
    RotatingWriter w({nested, 1, 0, 0}, time_);
    ASSERT_TRUE(w.write("x"));
  }
  EXPECT_EQ(fs::status(dir_ + "/a").permissions(), fs::perms(0744));
  EXPECT_EQ(fs::status(dir_ + "/a/b").permissions(), fs::perms(0744));
  EXPECT_EQ(fs::status(nested).permissions(), fs::perms(0640));

  // A rotated file keeps the permission bits of the file it replaces, but
  // never opens it to more than the writer's own files are.
  for (const auto& [before, after] : {std::pair{0600, 0600}, {0644, 0640}}) {
    ASSERT_EQ(::chmod(nested.c_str(), before), 0);
    RotatingWriter w({nested, 1, 0, 0}, time_);
    ASSERT_TRUE(w.write(std::string(kMb, 'y')));  // reaches the limit: rotates first
    EXPECT_EQ(fs::status(nested).permissions(), fs::perms(after)) << before;
    // Advancing the clock gives the next iteration's backup a different name.
    time_.advance(1s);
  }

  // A writer of private files creates them with its own mode.
  const std::string secret = dir_ + "/secret.log";
  // Fields not named keep their defaults.
  RotatingWriter p({.filename = secret, .maxSizeMb = 1, .fileMode = 0600}, time_);
  ASSERT_TRUE(p.write("x"));
  EXPECT_EQ(fs::status(secret).permissions(), fs::perms(0600));
  ::umask(oldMask);
}

TEST_F(RotatingWriterTest, RotationsInOneMillisecondNeverReplaceABackup) {
  RotatingWriter w({path_, 1, 0, 0}, time_);
  // All three writes happen in the same millisecond, and the second and third each rotate.
  for (char c : {'a', 'b', 'c'})
    ASSERT_TRUE(w.write(std::string(kMb, c)));
  const auto names = backups();
  ASSERT_EQ(names.size(), 2u);
  std::string all;
  for (const auto& n : names)
    all += read(dir_ + "/" + n);
  // Reading the backups in name order gives the older one first, so the second backup's name sorts
  // after the first.
  EXPECT_EQ(all, std::string(kMb, 'a') + std::string(kMb, 'b'));
  EXPECT_EQ(read(path_), std::string(kMb, 'c'));
}

TEST_F(RotatingWriterTest, PrunesAtFirstOpenByCountAndAge) {
  // The manual clock stays fixed, so each backup's age is exact.
  const auto now = time_.systemNow();
  const std::string h1 = backupAt(now - 1h), h2 = backupAt(now - 2h), h3 = backupAt(now - 3h);
  const std::string d2 = backupAt(now - 48h), d3 = backupAt(now - 72h);
  // Not backups of this file: other names, a bad time, a directory, another file's backup.
  const std::set<std::string> bystanders = {"client1.log.1", "client1-2024-02-30T00-00-00.000.log",
                                            "client2-2024-03-05T07-08-09.123.log",
                                            "client1-notatime.log", backupAt(now - 100h) + ".d"};
  struct Case {
    const char* name;
    int64_t maxBackups, maxAgeDays;
    std::set<std::string> kept;
  };
  // Ages are 1h, 2h, 3h, 48h and 72h; with maxAgeDays 2, the 48h backup is kept and the 72h one
  // removed. With count 5 then age 1, the count removes nothing and the age removes both 48h and
  // 72h.
  const Case cases[] = {
      {"no limits keep everything", 0, 0, {h1, h2, h3 + ".gz", h3, d2, d3}},
      {"count: a backup and its .gz count as one", 3, 0, {h1, h2, h3 + ".gz", h3}},
      {"age in days of 24 hours", 0, 2, {h1, h2, h3 + ".gz", h3, d2}},
      {"count then age", 5, 1, {h1, h2, h3 + ".gz", h3}},
      {"negative limits keep everything", -1, -1, {h1, h2, h3 + ".gz", h3, d2, d3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the directory because the previous case's pruning removed files.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const auto& n : {h1, h2, h3, h3 + ".gz", d2, d3})
      put(dir_ + "/" + n, n);
    for (const auto& n : bystanders)
      put(dir_ + "/" + n, n);
    // A directory named like a backup is never pruned.
    fs::create_directory(dir_ + "/" + backupAt(now - 200h));
    RotatingWriter w({path_, 1, c.maxBackups, c.maxAgeDays}, time_);
    ASSERT_TRUE(w.write("x"));
    // Pruning is awaited before the directory is listed.
    w.waitForPruning();
    auto want = c.kept;
    want.insert(bystanders.begin(), bystanders.end());
    want.insert(backupAt(now - 200h));
    EXPECT_EQ(backups(), want);
  }
}

TEST_F(RotatingWriterTest, BackupsOfAFileNamedWithGzArePrunedLikeAnyOther) {
  // The file's own name ends in .gz, so its backups do too, and their compressed forms end in
  // .gz.gz.
  const std::string path = dir_ + "/events.gz";
  const auto now = time_.systemNow();
  auto backup = [&](std::chrono::hours ago) {
    return fs::path(rotatedBackupName(path, now - ago)).filename().string();
  };
  // The newest backup also in a compressed form: the two count as one.
  for (const auto& n : {backup(1h), backup(1h) + ".gz", backup(2h), backup(3h), backup(3h) + ".gz"})
    put(dir_ + "/" + n, n);
  // maxBackups 1 keeps only the newest backup, together with its compressed form.
  RotatingWriter w({path, 1, 1, 0}, time_);
  ASSERT_TRUE(w.write("x"));
  w.waitForPruning();
  EXPECT_EQ(backups(), (std::set<std::string>{"events.gz", backup(1h), backup(1h) + ".gz"}));
}

TEST_F(RotatingWriterTest, PrunesAfterEachRotation) {
  RotatingWriter w({path_, 1, 2, 0}, time_);
  std::vector<std::string> made;
  // The first write only creates the file; writes 2 to 4 rotate, moving aside the a, b and c files
  // as made[0] to made[2]. Two backups kept leaves made[1] and made[2].
  for (int i = 0; i < 4; ++i) {
    time_.advance(1s);
    ASSERT_TRUE(w.write(std::string(kMb, 'a' + i)));
    if (i > 0)
      made.push_back(backupAt(time_.systemNow()));
    w.waitForPruning();
  }
  EXPECT_EQ(backups(), (std::set<std::string>{made[1], made[2]}));
  EXPECT_EQ(read(dir_ + "/" + made[2]), std::string(kMb, 'c'));
}

TEST_F(RotatingWriterTest, ConcurrentWritesStayWholeAcrossRotations) {
  RotatingWriter w({path_, 1, 0, 0}, time_);
  // 6000 lines of 300 bytes make 1,800,000 bytes, more than the 1 MiB limit, so at least one
  // rotation happens while threads write.
  constexpr int kThreads = 4, kLines = 1500;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each line is "t:i:" padded to 299 characters with the thread's own letter, then a newline.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string line = fmt::format("{}:{}:", t, i);
          line.resize(299, 'a' + t);
          line += '\n';
          ASSERT_TRUE(w.write(line));
        }
      });
    }
  }
  ASSERT_GE(backups().size(), 1u);
  std::set<std::string> seen;
  auto names = backups();
  names.insert("client1.log");
  for (const auto& n : names) {
    std::istringstream in(read(dir_ + "/" + n));
    for (std::string line; std::getline(in, line);) {
      ASSERT_EQ(line.size(), 299u) << n;
      const auto t = line[0] - '0';
      EXPECT_EQ(line.back(), 'a' + t);
      // The thread id is one digit, so the second colon is found from position 2, and "t:i" names
      // each line uniquely.
      seen.insert(line.substr(0, line.find(':', 2)));
    }
  }
  // Every line arrived whole, once, with no two merged.
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

TEST_F(RotatingWriterTest, PipeIsWrittenButNeverMovedAside) {
  const std::string fifo = dir_ + "/client1.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  size_t received = 0;
  // The reader's open blocks until a writer opens the pipe, and its reads end when the writer
  // closes it.
  std::jthread reader([&] {
    std::ifstream in(fifo, std::ios::binary);
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0)
      received += static_cast<size_t>(in.gcount());
  });
  {
    RotatingWriter w({fifo, 1, 1, 1}, time_);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(w.write(std::string(kMb, 'x')));
    w.waitForPruning();
  }
  // Should the writer never have opened the pipe, let the reader's open return.
  if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0)
    ::close(fd);
  reader.join();
  EXPECT_EQ(received, 3 * kMb);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(backups().empty());
}

// Each way a writer comes to open its file, with a link planted at the name:
// to a private file of someone else's, or to nowhere. Nothing goes through
// the link, the dangling target is not made, and the error names the link.
TEST_F(RotatingWriterTest, NoWriterFollowsALinkAtItsFile) {
  // Shadows the file-level constant with the same value.
  constexpr size_t kMb = 1024 * 1024;
  // Writes `data` to the file at `name` as the writer does; the link is planted
  // by `plant` at the moment that writer would meet it.
  using Plant = std::function<void()>;
  struct Case {
    const char* name;
    std::function<Status(const std::string& file, const Plant& plant)> write;
  };
  // The third case removes the open file and plants the link, so the rotation that a MiB write
  // forces meets it when the path is opened again.
  const Case cases[] = {
      {"plain file opened for appending",
       [](const std::string& file, const Plant& plant) -> Status {
         plant();
         auto opened = FileWriter::open(file, O_WRONLY | O_CREAT | O_APPEND, kFileMode);
         if (!opened)
           return fail(opened.error());
         return (*opened)->write("line\n");
       }},
      {"rotating file at its first write",
       [](const std::string& file, const Plant& plant) -> Status {
         plant();
         return RotatingWriter({file, 1, 0, 0}).write("line\n");
       }},
      {"rotating file replaced by a link while open, then rotated",
       [](const std::string& file, const Plant& plant) -> Status {
         RotatingWriter w({file, 1, 0, 0});
         if (auto st = w.write("first\n"); !st)
           return st;
         fs::remove(file);
         plant();
         return w.write(std::string(kMb, 'x'));
       }},
  };
  for (const auto& c : cases) {
    for (const bool dangling : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (dangling ? ", dangling link" : ", link to a file"));
      fs::remove_all(dir_);
      fs::create_directory(dir_);
      const std::string victim = in("victim");
      put(victim, "precious");
      ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
      const std::string file = in("client.log");
      const std::string target = dangling ? in("nowhere") : victim;
      // plant captures the link target chosen for this round.
      const auto st = c.write(file, [&] { fs::create_symlink(target, file); });
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(),
                "open " + file + ": is a symbolic link, which is never followed");
      EXPECT_EQ(read(victim), "precious");
      EXPECT_FALSE(fs::exists(in("nowhere")));
      // The link is neither followed nor moved aside as a backup.
      EXPECT_TRUE(fs::is_symlink(file));
    }
  }
}

// A log directory that is a link is the operator's choice: it is followed,
// while a link at the file in it never is.
TEST_F(RotatingWriterTest, ADirectoryThatIsALinkIsFollowed) {
  fs::create_directory(in("real"));
  fs::create_directory_symlink(in("real"), in("linked"));
  const std::string file = in("linked/client.log");
  // Both writers append to the same file under the real directory.
  ASSERT_TRUE(RotatingWriter({file, 1, 0, 0}).write("rotating\n"));
  auto plain = FileWriter::open(file, O_WRONLY | O_CREAT | O_APPEND, kFileMode);
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->write("plain\n"));
  EXPECT_EQ(read(in("real/client.log")), "rotating\nplain\n");
}

// A file found owned by another user, or open to more than this process's
// files are, is worth a warning; a file as it would have been made is not.
TEST_F(RotatingWriterTest, FoundFileWarningNamesModeAndOwner) {
  const std::string file = in("out.log");
  struct Case {
    const char* name;
    std::function<void()> make;
    unsigned mode;       // what the writer makes
    std::string wanted;  // part of the warning; empty: none
  };
  // May be null; it is checked before the root-only part uses it.
  passwd* nobody = ::getpwnam("nobody");
  // A file at 0640 or narrower draws no warning against kFileMode, but 0640 does against
  // kPrivateFileMode; a link draws none here, since opening refuses it.
  const Case cases[] = {
      {"missing", [] {}, kFileMode, ""},
      {"as made", [&] { put(file, "x"), ::chmod(file.c_str(), 0640); }, kFileMode, ""},
      {"narrower", [&] { put(file, "x"), ::chmod(file.c_str(), 0600); }, kFileMode, ""},
      {"readable by all", [&] { put(file, "x"), ::chmod(file.c_str(), 0644); }, kFileMode,
       " has mode 0644 and owner "},
      {"readable by the group of a private file",
       [&] { put(file, "x"), ::chmod(file.c_str(), 0640); }, kPrivateFileMode,
       " has mode 0640 and owner "},
      {"a link", [&] { fs::create_symlink(in("victim"), file); }, kFileMode, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    c.make();
    const std::string warning = foundFileWarning(file, c.mode);
    if (c.wanted.empty()) {
      EXPECT_EQ(warning, "");
      continue;
    }
    EXPECT_TRUE(warning.starts_with("WARN[files]: " + file + c.wanted)) << warning;
    // The warning also names the mode the writer would use, as four octal digits.
    EXPECT_NE(warning.find(fmt::format("(mode {:04o}, owner ", c.mode)), std::string::npos)
        << warning;
  }
  // Another owner, where this process may give a file away.
  if (::geteuid() != 0 || nobody == nullptr)
    GTEST_SKIP() << "needs root to make a file of another user";
  fs::remove(file);
  put(file, "x");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  EXPECT_TRUE(
      foundFileWarning(file, kFileMode)
          .starts_with(fmt::format("WARN[files]: {} has mode 0600 and owner nobody (uid {})", file,
                                   nobody->pw_uid)))
      << foundFileWarning(file, kFileMode);
}

}  // namespace
}  // namespace platform
