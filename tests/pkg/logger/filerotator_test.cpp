/*
 * Drives a log writer that starts a new file once the current one is too large or too old: app.log
 * becomes app.log.1, numbered files move up, and at most five files remain. Most tests prepare a
 * fresh temporary directory, write through a FileRotator and compare the directory with a map of
 * names to contents, so a stray or missing file fails as surely as wrong text. Files that should
 * exist beforehand must be written, and their age set, before the rotator is built. The later
 * tests cover modes, failures and recovery.
 */
#include "pkg/logger/filerotator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "support/process.h"

namespace corvath::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Passed as the maximum age where only the size should matter: files made during a test never get
// this old.
constexpr auto kLongAgo = std::chrono::hours(24 * 365);

// Name (relative to dir) -> content of every file in dir.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().filename()] = ReadFile(e.path());
  }
  return out;
}

std::string Line(int n, size_t width = 0) {
  std::string s = "line " + std::to_string(n);
  if (width > s.size() + 1) s += std::string(width - s.size() - 1, '.');
  return s + "\n";
}

// Expects the write to succeed and to report every byte. A fatal failure here leaves this helper
// only; the calling test goes on.
void Write(FileRotator& r, const std::string& text) {
  auto written = r.Write(text);
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  EXPECT_EQ(*written, text.size());
}

void SetModTime(const std::string& path, std::chrono::seconds ago) {
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  struct timeval times[2] = {now, now};
  // utimes takes the access time first and the modification time second; both are moved back by
  // the same amount.
  times[0].tv_sec -= ago.count();
  times[1].tv_sec -= ago.count();
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(FileRotator, SizeLimitIsCheckedBeforeEachWrite) {
  std::string dir = testsupport::MakeTempDir();
  FileRotator r(dir + "/app.log", 100, kLongAgo);
  // The size found before each write is 0, 60 and 120. Only 120 is over 100, so the second write
  // still goes to the old file and carries it past the limit, and the third starts a new one.
  for (int i = 1; i <= 3; ++i) Write(r, Line(i, 60));
  EXPECT_EQ(Files(dir), (std::map<std::string, std::string>{{"app.log", Line(3, 60)},
                                                             {"app.log.1", Line(1, 60) + Line(2, 60)}}));
}

TEST(FileRotator, MaxSizeZeroStartsANewFileBeforeEveryWriteButTheFirst) {
  std::string dir = testsupport::MakeTempDir();
  FileRotator r(dir + "/app.log", 0, kLongAgo);
  // An empty file is not over a limit of 0, so the first line needs no rotation. After it the file
  // holds 7 bytes, and each further write rotates.
  for (int i = 1; i <= 3; ++i) Write(r, Line(i));
  EXPECT_EQ(Files(dir), (std::map<std::string, std::string>{
                            {"app.log", Line(3)}, {"app.log.1", Line(2)}, {"app.log.2", Line(1)}}));
}

TEST(FileRotator, SixRotationsLeaveExactlyFiveFiles) {
  std::string dir = testsupport::MakeTempDir();
  FileRotator r(dir + "/app.log", 0, kLongAgo);
  for (int i = 1; i <= 7; ++i) Write(r, Line(i));
  EXPECT_EQ(Files(dir), (std::map<std::string, std::string>{{"app.log", Line(7)},
                                                             {"app.log.1", Line(6)},
                                                             {"app.log.2", Line(5)},
                                                             {"app.log.3", Line(4)},
                                                             {"app.log.4", Line(3)}}));
}

TEST(FileRotator, MaxAgeZeroKeepsOnlyTheLastFewLines) {
  std::string dir = testsupport::MakeTempDir();
  // The size limit of 1 MiB is out of reach here, which leaves age as the only cause of rotation.
  // How many writes rotate depends on the clock, so the checks below set bounds instead of exact
  // contents.
  FileRotator r(dir + "/app.log", 1 << 20, 0s);
  for (int i = 1; i <= 10; ++i) Write(r, Line(i));
  auto files = Files(dir);
  EXPECT_LE(files.size(), 5u);
  EXPECT_TRUE(files["app.log"].ends_with(Line(10)));
  for (const auto& [name, content] : files) {
    // "app.log." is 8 characters long, so a valid numbered name has 9, with its digit at index 8.
    EXPECT_TRUE(name == "app.log" || (name.starts_with("app.log.") && name.size() == 9 && name[8] >= '1' && name[8] <= '4'))
        << name;
    EXPECT_EQ(content.find(Line(1)), std::string::npos) << name;
  }
}

// The old file holds 4 bytes and the maximum age is one hour. A limit of 3 rotates it and a limit
// of 4 does not, which pins the size test as strictly greater.
TEST(FileRotator, ExistingFileIsAppendedToOrRotatedByItsAgeAndSize) {
  const struct {
    const char* name;
    std::chrono::seconds age;
    int64_t maxSize;
    bool rotated;
  } cases[] = {
      {"recent and small", 0s, 1000, false},
      {"older than max age", std::chrono::hours(2), 1000, true},
      {"larger than max size", 0s, 3, true},
      {"exactly max size", 0s, 4, false},
  };
  for (const auto& c : cases) {
    std::string dir = testsupport::MakeTempDir();
    std::string path = dir + "/app.log";
    WriteFile(path, "old\n");
    // Has to follow WriteFile, since writing sets the modification time to now.
    SetModTime(path, c.age);
    FileRotator r(path, c.maxSize, std::chrono::hours(1));
    Write(r, "new\n");
    if (c.rotated) {
      EXPECT_EQ(Files(dir), (std::map<std::string, std::string>{{"app.log", "new\n"}, {"app.log.1", "old\n"}})) << c.name;
    } else {
      EXPECT_EQ(Files(dir), (std::map<std::string, std::string>{{"app.log", "old\nnew\n"}})) << c.name;
    }
  }
}

TEST(FileRotator, ExistingFileSizeCountsTowardsTheLimit) {
  std::string dir = testsupport::MakeTempDir();
  WriteFile(dir + "/app.log", std::string(80, 'x'));
  FileRotator r(dir + "/app.log", 100, kLongAgo);
  Write(r, Line(1, 30));  // 80 -> 110 bytes
  Write(r, Line(2, 30));  // over the limit: new file
  EXPECT_EQ(Files(dir), (std::map<std::string, std::string>{{"app.log", Line(2, 30)},
                                                             {"app.log.1", std::string(80, 'x') + Line(1, 30)}}));
}

TEST(FileRotator, GapsInTheNumberingMoveUpWithTheFiles) {
  std::string dir = testsupport::MakeTempDir();
  std::string base = dir + "/app.log";
  WriteFile(base, "current\n");
  WriteFile(base + ".1", "one\n");
  WriteFile(base + ".3", "three\n");
  WriteFile(base + ".4", "four\n");
  FileRotator r(base, 0, kLongAgo);
  // The existing 8 bytes are over the limit of 0, so this write rotates. "four" is dropped,
  // "three" takes .4, "one" takes .2 and "current" takes .1. Nothing moves into .3, so the gap
  // shifts up and is not closed.
  Write(r, "fresh\n");
  EXPECT_EQ(Files(dir), (std::map<std::string, std::string>{{"app.log", "fresh\n"},
                                                             {"app.log.1", "current\n"},
                                                             {"app.log.2", "one\n"},
                                                             {"app.log.4", "three\n"}}));
}

TEST(FileRotator, CreatesMissingDirectoriesAndFilesWithTheirModes) {
  // With the process-wide mask cleared, the modes on disk are exactly those the rotator asked for.
  // The old mask is put back at the end.
  mode_t old = ::umask(0);
  std::string dir = testsupport::MakeTempDir();
  std::string path = dir + "/a/b/app.log";
  FileRotator r(path, 1000, kLongAgo);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/a/b").c_str(), &st), 0) << "directory made at construction";
  // 07777 drops the file type bits and keeps the permissions along with the set-id and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(path)) << "file opened only at the first write";
  Write(r, "x\n");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ::umask(old);
}

TEST(FileRotator, EveryWriteFailsWhenTheDirectoryCannotBeMade) {
  std::string dir = testsupport::MakeTempDir();
  WriteFile(dir + "/plain", "not a directory");
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/proc/corvath-no-such-dir/logs/app.log",
       "open /proc/corvath-no-such-dir/logs/app.log: no such file or directory"},
      {dir + "/plain/logs/app.log", "stat " + dir + "/plain/logs/app.log: not a directory"},
  };
  for (const auto& c : cases) {
    FileRotator r(c.path, 1000, kLongAgo);
    // Repeated writes must return the same error, so the failure is neither swallowed nor changed
    // after the first attempt. The path under /proc gets as far as the open, while the one through
    // a plain file already fails at the stat.
    for (int i = 0; i < 3; ++i) {
      auto written = r.Write("x\n");
      ASSERT_FALSE(written.has_value()) << c.path;
      EXPECT_EQ(written.error().Text(), c.error);
    }
  }
}

TEST(FileRotator, OpenFailureIsRetriedAtTheNextWrite) {
  std::string dir = testsupport::MakeTempDir();
  std::string path = dir + "/logs/app.log";
  FileRotator r(path, 1000, kLongAgo);
  // The constructor made this directory. A plain file takes its place, so the first write cannot
  // open the log.
  fs::remove_all(dir + "/logs");
  WriteFile(dir + "/logs", "in the way");
  auto written = r.Write("lost\n");
  ASSERT_FALSE(written.has_value());
  fs::remove(dir + "/logs");
  fs::create_directory(dir + "/logs");
  // The same rotator recovers without being rebuilt, and the text of the failed write is not
  // delivered later.
  Write(r, "kept\n");
  EXPECT_EQ(ReadFile(path), "kept\n");
}

// Makes a path refuse renames and deletes, even for root.
bool SetImmutable(const std::string& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Changes one bit of the flags just read, so the path's other attributes are kept.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST(FileRotator, FailedRotationFailsEveryWriteUntilTheFaultGoes) {
  const struct {
    const char* name;
    std::function<bool(const std::string& base)> inject;
    std::function<void(const std::string& base)> clear;
    std::string error;  // with "BASE" for the base path
  } faults[] = {
      {"oldest cannot be deleted",
       [](const std::string& base) {
         // A directory that is not empty cannot be removed by a plain remove, so the slot that has
         // to be freed first stays taken.
         fs::create_directory(base + ".4");
         WriteFile(base + ".4/inside", "x");
         return true;
       },
       [](const std::string& base) { fs::remove_all(base + ".4"); }, "remove BASE.4: directory not empty"},
      {"rename refused", [](const std::string& base) { return SetImmutable(base + ".1", true); },
       [](const std::string& base) { SetImmutable(base + ".1", false); },
       "rename BASE.1 BASE.2: operation not permitted"},
  };
  for (const auto& f : faults) {
    std::string dir = testsupport::MakeTempDir();
    std::string base = dir + "/app.log";
    FileRotator r(base, 0, kLongAgo);
    Write(r, Line(1));
    Write(r, Line(2));  // line 1 now in app.log.1
    // Skipping ends the whole test, not just this case; the fault listed before it has already
    // been checked by then.
    if (!f.inject(base)) GTEST_SKIP() << "file system refuses immutable files";
    std::string want = f.error;
    // The rename error names the base path twice, hence the loop until no placeholder is left.
    for (size_t p; (p = want.find("BASE")) != std::string::npos;) want.replace(p, 4, base);
    for (int i = 3; i <= 4; ++i) {
      auto written = r.Write(Line(i));
      ASSERT_FALSE(written.has_value()) << f.name;
      EXPECT_EQ(written.error().Text(), want) << f.name;
    }
    f.clear(base);
    Write(r, Line(5));
    Write(r, Line(6));
    EXPECT_EQ(Files(dir), (std::map<std::string, std::string>{{"app.log", Line(6)},
                                                               {"app.log.1", Line(5)},
                                                               {"app.log.2", Line(2)},
                                                               {"app.log.3", Line(1)}}))
        << f.name;
  }
}

}  // namespace
}  // namespace corvath::logger
