#pragma once

#include <cstddef>
#include <string>

#include "pkg/errors/errors.h"

// Descriptors that close themselves and whole-file reads with a size cap, for
// every piece that runs programs or reads configuration and certificates.
namespace corvath::files {

// A file descriptor that closes itself; -1 holds nothing.
class Descriptor {
 public:
  Descriptor() noexcept = default;
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Reset(); }

  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  int Release() noexcept;
  void Reset() noexcept;

 private:
  int fd_ = -1;
};

struct ReadOptions {
  // Beyond this the read fails: configuration and certificates are small,
  // /dev/zero is not.
  std::size_t maxBytes = std::size_t{16} << 20;
  // Opens without blocking, so a FIFO without a writer reads as empty
  // instead of holding up start-up.
  bool nonBlocking = false;
};

// Wrapped by the error of a read whose file could not be opened.
const errors::Error& ErrOpen();

// The whole file, or "open PATH: reason" (wrapping ErrOpen), "read PATH:
// reason" or "read PATH: larger than 16 MiB" (the cap as set).
[[nodiscard]] errors::Result<std::string> ReadWholeFile(const std::string& path, const ReadOptions& options = {});

}  // namespace corvath::files
