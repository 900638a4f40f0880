/*
 * Opens files beneath a directory without following links, and reads small files whole into the
 * caller's buffer. OpenBeneath checks the path first, then tries a single openat2 call and falls
 * back on walking the path one component at a time. Failures come back as errno values in the
 * result, not as exceptions.
 */
#include "internal/metrics/kernel/open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace corvath::metrics::kernel {
namespace {

// ByComponent relies on this: O_NOFOLLOW stops links but not "..", which would climb out of dir.
// An empty component, as in "a//b", is refused too.
bool SafeComponent(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

int FileFlags(bool directory) {
  // O_NONBLOCK keeps the open from waiting for a writer should the name turn out to be a FIFO.
  return O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (directory ? O_DIRECTORY : O_NONBLOCK);
}

// O_DIRECTORY | O_NOFOLLOW on a link fails with ENOTDIR; say it is a link.
int LinkOr(int at, const std::string& component, int err) {
  struct stat st {};
  if (err == ENOTDIR && ::fstatat(at, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return err;
}

Opened ByComponent(int dir, std::string_view relative, bool directory) {
  files::Descriptor current;
  // at is only borrowed: first the caller's dir, which stays open, then the descriptor current
  // holds.
  int at = dir;
  while (!relative.empty()) {
    const size_t slash = relative.find('/');
    const std::string component(relative.substr(0, slash));
    const bool last = slash == std::string_view::npos;
    relative.remove_prefix(last ? relative.size() : slash + 1);
    // For "a/b/c", a and b must be directories and c gets the flags for what was asked.
    const int flags = last ? FileFlags(directory) : FileFlags(true);
    files::Descriptor next(::openat(at, component.c_str(), flags));
    if (!next.Valid()) return {{}, LinkOr(at, component, errno)};
    // Replaced only now, because the openat above still needed the previous directory through at.
    current = std::move(next);
    at = current.Get();
  }
  return {std::move(current), 0};
}

}  // namespace

Opened OpenBeneath(int dir, std::string_view relative, bool directory, Resolve resolve) {
  if (relative.empty() || relative.front() == '/') return {{}, EINVAL};
  for (std::string_view rest = relative; !rest.empty();) {
    const size_t slash = rest.find('/');
    if (!SafeComponent(rest.substr(0, slash))) return {{}, EINVAL};
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  }
  if (resolve == Resolve::kBest) {
    open_how how{};
    how.flags = static_cast<uint64_t>(FileFlags(directory));
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // A string_view need not end in a NUL, which the system call expects.
    const std::string path(relative);
    const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return {files::Descriptor(static_cast<int>(fd)), 0};
    // Seccomp filters of container runtimes answer EPERM for calls they do not know.
    if (errno == ENOTDIR) return ByComponent(dir, relative, directory);  // for the precise error
    // Other errors are the answer itself. A real EPERM also leads to the walk, which then reports
    // its own error.
    if (errno != ENOSYS && errno != EPERM) return {{}, errno};
  }
  return ByComponent(dir, relative, directory);
}

bool HaveOpenat2() {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  files::Descriptor fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how)));
  // Seccomp filters of container runtimes answer EPERM for calls they do not know.
  return fd.Valid() || (errno != ENOSYS && errno != EPERM);
}

ReadResult ReadAtStart(int fd, char* buffer, std::size_t cap, Whole whole) {
  std::size_t total = 0;
  for (;;) {
    // Asks for one byte more than cap to tell a full file from a larger one. With cap 4, a file of
    // 4 bytes is returned and one of 5 gives EFBIG. total is at most cap here, so at least one
    // byte is asked for and a result of 0 does mean the end.
    const ssize_t n = ::pread(fd, buffer + total, cap + 1 - total, static_cast<off_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, errno};
    // The text points into buffer and holds only until the buffer is used again.
    if (n == 0) return {std::string_view(buffer, total), 0};
    const std::size_t asked = cap + 1 - total;
    total += static_cast<std::size_t>(n);
    if (total > cap) return {{}, EFBIG};
    if (whole == Whole::kShortReadEnds && static_cast<std::size_t>(n) < asked) {
      return {std::string_view(buffer, total), 0};
    }
  }
}

}  // namespace corvath::metrics::kernel
