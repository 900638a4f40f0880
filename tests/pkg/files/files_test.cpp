/*
 * Checks that a Descriptor closes exactly what it owns through moves, release, replacement and
 * reset, using real pipes, and that ReadWholeFile returns the content or an exact error text.
 */
#include "pkg/files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/process.h"

namespace corvath::files {
namespace {

// F_GETFD fails on a closed number. Numbers are reused, so the answer holds only until something
// else is opened.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Descriptor, ClosesWhatItHoldsOnceAndOnlyThat) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    Descriptor read(fds[0]);
    Descriptor moved(std::move(read));
    EXPECT_FALSE(read.Valid());
    EXPECT_EQ(moved.Get(), fds[0]);

    Descriptor write(fds[1]);
    int kept = write.Release();
    EXPECT_FALSE(write.Valid());
    EXPECT_EQ(kept, fds[1]);
  }
  // moved closed the read end on leaving the block; the released write end stays open.
  EXPECT_FALSE(IsOpen(fds[0]));
  EXPECT_TRUE(IsOpen(fds[1]));

  Descriptor replaced(fds[1]);
  int other[2];
  // Opened while fds[1] is still in use, so neither new number can equal it and the check after
  // the assignment is not misled by reuse.
  ASSERT_EQ(::pipe(other), 0);
  replaced = Descriptor(other[0]);
  EXPECT_FALSE(IsOpen(fds[1]));
  replaced.Reset();
  EXPECT_FALSE(IsOpen(other[0]));
  ::close(other[1]);
}

TEST(ReadWholeFile, ReadsTheFileOrSaysWhyNot) {
  const std::string dir = testsupport::MakeTempDir();
  const std::string file = dir + "/config.yaml";
  testsupport::WriteFile(file, "a: 1\n");
  ASSERT_EQ(ReadWholeFile(file).value_or("?"), "a: 1\n");

  const struct {
    std::string path;
    ReadOptions options;
    std::string error;
    // A directory opens and fails only on reading, so it must not match ErrOpen.
    bool openFailed;
  } cases[] = {
      {dir + "/missing", {}, "open " + dir + "/missing: no such file or directory", true},
      {dir, {}, "read " + dir + ": is a directory", false},
      {"/dev/zero", {}, "read /dev/zero: larger than 16 MiB", false},
      {file, {.maxBytes = 4}, "read " + file + ": larger than 4 bytes", false},
  };
  for (const auto& c : cases) {
    auto got = ReadWholeFile(c.path, c.options);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_EQ(errors::Is(got.error(), ErrOpen()), c.openFailed) << c.path;
  }
}

// Opening a FIFO for reading normally blocks until a writer appears. Without blocking, the open
// succeeds and the first read reports end of file.
TEST(ReadWholeFile, AFifoWithoutWriterReadsEmptyWhenNotBlocking) {
  const std::string fifo = testsupport::MakeTempDir() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto got = ReadWholeFile(fifo, {.nonBlocking = true});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "");
}

}  // namespace
}  // namespace corvath::files
