/*
 * Owns POSIX descriptors through a move-only type and reads a file into one string under a size
 * cap. ReadWholeFile keeps its descriptor in such an owner, so every return path closes it. A
 * failed open wraps the shared ErrOpen value, while a failed read or an exceeded cap gives an
 * error with text alone.
 */
#include "pkg/files/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

namespace corvath::files {
namespace {

// "16 MiB" for whole mebibytes, else the byte count.
std::string CapText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // Without this test a self-move would close the descriptor that the object is meant to keep.
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

int Descriptor::Release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Descriptor::Reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

const errors::Error& ErrOpen() {
  static const errors::Error err = errors::Error::New("cannot open");
  return err;
}

errors::Result<std::string> ReadWholeFile(const std::string& path, const ReadOptions& options) {
  const int flags = O_RDONLY | O_CLOEXEC | (options.nonBlocking ? O_NONBLOCK : 0);
  Descriptor fd(::open(path.c_str(), flags));
  if (!fd.Valid()) {
    return errors::Fail(errors::WrapWithText(ErrOpen(), fmt::format("open {}: {}", path, errors::ErrnoText(errno))));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(fmt::format("read {}: {}", path, errors::ErrnoText(errno)));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    // Checked after the append, so a file of exactly maxBytes passes and text can exceed the cap
    // by at most one buffer.
    if (text.size() > options.maxBytes) {
      return errors::Fail(fmt::format("read {}: larger than {}", path, CapText(options.maxBytes)));
    }
  }
}

}  // namespace corvath::files
