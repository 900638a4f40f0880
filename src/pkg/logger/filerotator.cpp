/*
 * Writes log bytes to a file that is opened lazily and rotated by size or age. Write first has
 * setupCurrent open or create the file, which also sets the size and start time that shouldRotate
 * tests, then rotates if needed and appends the bytes. A negative descriptor means no file is
 * open, so after a failed rotation the next Write opens the path afresh.
 */
#include "pkg/logger/filerotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace corvath::logger {
namespace {

errors::Error OsError(std::string_view op, const std::string& path, int err) {
  return errors::Error::New(std::string(op) + " " + path + ": " + errors::ErrnoText(err));
}

// mkdir -p with mode 0755; errors are left for the first open to report.
void MakeDirs(const std::string& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return;
  // Parents come first, since mkdir makes one level only. The recursion ends at an existing
  // directory, at the root or at a name without a slash.
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(dir.substr(0, slash));
  ::mkdir(dir.c_str(), 0755);
}

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace

FileRotator::FileRotator(std::string path, int64_t maxSize, std::chrono::nanoseconds maxAge)
    : basePath(std::move(path)), maxSize(maxSize), maxAge(maxAge) {
  auto slash = basePath.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(basePath.substr(0, slash));
}

FileRotator::~FileRotator() { (void)Close(); }

std::string FileRotator::getLogPath(int i) const { return basePath + "." + std::to_string(i); }

errors::Result<size_t> FileRotator::Write(std::string_view bytes) {
  if (auto ok = setupCurrent(); !ok) return errors::Fail(ok.error());
  // The test runs before the write and ignores the incoming length, so a file may pass the limit
  // by one write: with maxSize 100, a file of 100 bytes still takes 50 more and is rotated on the
  // next call.
  if (shouldRotate()) {
    if (auto ok = rotate(); !ok) return errors::Fail(ok.error());
  }
  size_t done = 0;
  // write may take only part of the bytes or be interrupted by a signal; the loop goes on from
  // what was accepted.
  while (done < bytes.size()) {
    ssize_t n = ::write(current, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(OsError("write", basePath, errno));
    }
    done += static_cast<size_t>(n);
  }
  size += static_cast<int64_t>(done);
  return done;
}

errors::Result<> FileRotator::Close() {
  if (current < 0) return {};
  int fd = current;
  // Cleared before close, so a failed close is never repeated on a descriptor number that may
  // already belong to another file.
  current = -1;
  if (::close(fd) != 0) return errors::Fail(OsError("close", basePath, errno));
  return {};
}

errors::Result<> FileRotator::createCurrent() {
  int fd = ::open(basePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errors::Fail(OsError("open", basePath, errno));
  current = fd;
  return {};
}

errors::Result<> FileRotator::setupCurrent() {
  if (current >= 0) return {};
  struct stat st {};
  if (::stat(basePath.c_str(), &st) != 0) {
    if (errno != ENOENT) return errors::Fail(OsError("stat", basePath, errno));
    if (auto ok = createCurrent(); !ok) return ok;
    // A file just created holds nothing, whatever an earlier failed
    // rotation left in size; keeping that count would rotate it away empty.
    size = 0;
    startTime = std::chrono::system_clock::now();
    return {};
  }
  int fd = ::open(basePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return errors::Fail(OsError("open", basePath, errno));
  current = fd;
  size = st.st_size;
  // An existing file's age counts from its last modification, as read before this process writes
  // to it.
  startTime = ModTime(st);
  return {};
}

bool FileRotator::shouldRotate() const {
  if (size > maxSize) return true;
  return std::chrono::system_clock::now() - startTime > maxAge;
}

errors::Result<> FileRotator::rotate() {
  if (auto ok = Close(); !ok) return ok;
  // Goes from the oldest down so that no rename overwrites a file still to be moved. With
  // keepFiles 5, ".4" is removed, then ".3" becomes ".4", ".2" becomes ".3" and ".1" becomes ".2".
  // Gaps in the numbering are skipped.
  for (int i = keepFiles - 1; i >= 1; --i) {
    const std::string path = getLogPath(i);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (i == keepFiles - 1) {
      if (::remove(path.c_str()) != 0) return errors::Fail(OsError("remove", path, errno));
    } else {
      const std::string next = getLogPath(i + 1);
      if (::rename(path.c_str(), next.c_str()) != 0) return errors::Fail(OsError("rename " + path, next, errno));
    }
  }
  const std::string first = getLogPath(1);
  // ".1" is free by now. The rename must precede createCurrent, which truncates whatever is at the
  // base path.
  if (::rename(basePath.c_str(), first.c_str()) != 0) return errors::Fail(OsError("rename " + basePath, first, errno));
  if (auto ok = createCurrent(); !ok) return ok;
  size = 0;
  startTime = std::chrono::system_clock::now();
  return {};
}

}  // namespace corvath::logger
