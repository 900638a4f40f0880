/*
 * Loads a file into memory with plain POSIX calls, reading until end of file, while a small owner
 * object closes the descriptor on every way out.
 */
#include "pkg/webconfig/read_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

namespace corvath::webconfig {
namespace {

constexpr std::size_t kMaxFileSize = 16 << 20;

// Sole owner of a descriptor: a copy would close the same number twice. A negative value from a
// failed open is skipped.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

errors::Result<std::string> ReadWholeFile(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return errors::Fail(fmt::format("open {}: {}", path, errors::ErrnoText(errno)));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(fmt::format("read {}: {}", path, errors::ErrnoText(errno)));
    if (n == 0) return text;
    // Size is judged after each append, so a file of exactly 16777216 bytes still passes.
    text.append(buf, static_cast<size_t>(n));
    // Certificates and configuration are small; /dev/zero is not.
    if (text.size() > kMaxFileSize) return errors::Fail(fmt::format("read {}: larger than 16 MiB", path));
  }
}

}  // namespace corvath::webconfig
