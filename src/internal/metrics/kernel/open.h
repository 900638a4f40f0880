#pragma once

#include <cstddef>
#include <string_view>

#include "pkg/files/files.h"

// Opening and reading the kernel's small files without following links.
namespace corvath::metrics::kernel {

enum class Resolve {
  kBest,       // openat2 where the kernel has it, else one component at a time
  kComponent,  // one component at a time with O_NOFOLLOW
};

// Whether the kernel lets this process call openat2.
bool HaveOpenat2();

struct Opened {
  files::Descriptor fd;
  int error = 0;  // errno of the failing step (ELOOP for a link) when fd holds nothing
};

// Opens relative (a relative path without "." or ".." components) beneath
// the directory dir, following no symbolic link on the way; directory asks
// for a directory.
[[nodiscard]] Opened OpenBeneath(int dir, std::string_view relative, bool directory, Resolve resolve = Resolve::kBest);

// What a capped read gives: the bytes of the file, or the errno that kept
// them (EFBIG when the file is larger than the cap).
struct ReadResult {
  std::string_view text;
  int error = 0;
};

enum class Whole {
  kUntilEnd,     // read until a read gives 0 bytes
  kShortReadEnds,  // a read shorter than asked is the end, as for a cgroup file
};

// Reads fd from offset 0 to its end into buffer (capacity cap + 1 bytes), so
// that a descriptor kept open reads the kernel's current values each time.
// A cgroup file is made whole at each read, so a short read is its end and
// the read that would say so can be saved; /proc's files of one line per
// device come a page at a time and need kUntilEnd.
ReadResult ReadAtStart(int fd, char* buffer, std::size_t cap, Whole whole = Whole::kUntilEnd);

}  // namespace corvath::metrics::kernel
