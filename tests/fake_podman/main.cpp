// A stand-in for the engine's command-line tool.
//
// FAKE_PODMAN_DIR names a directory. Every invocation appends its arguments,
// joined by single spaces, as one line to calls.log there. The answer comes
// from the first key, among the arguments joined by '_' with trailing
// arguments dropped one by one, that has any of these files:
//   <key>.sleep  seconds (fractions allowed) to wait before answering
//   <key>.out    written to stdout verbatim
//   <key>.err    written to stderr verbatim
//   <key>.exit   exit status (default 0)
// With no such key it says so on stderr and exits 125.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kNoFixture = 125;

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void Say(const std::string& text) { WriteAll(2, text.data(), text.size()); }

std::optional<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Concurrent scrapes run the tool at once: the whole line goes out in one
// write on an O_APPEND descriptor so lines never interleave.
bool LogCall(const std::string& dir, const std::string& line) {
  int fd = ::open((dir + "/calls.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(line.size());
}

void SleepSeconds(double seconds) {
  if (!(seconds > 0) || !std::isfinite(seconds)) return;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::string Join(const std::vector<std::string>& parts, size_t count, char sep) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string spaced = Join(args, args.size(), ' ');

  const char* dirEnv = std::getenv("FAKE_PODMAN_DIR");
  if (dirEnv == nullptr || *dirEnv == '\0') {
    Say("fake podman: FAKE_PODMAN_DIR is not set\n");
    return kNoFixture;
  }
  const std::string dir = dirEnv;
  if (!LogCall(dir, spaced + "\n")) {
    Say("fake podman: cannot append to " + dir + "/calls.log: " + std::strerror(errno) + "\n");
    return kNoFixture;
  }

  for (size_t count = args.size(); count > 0; --count) {
    const std::string base = dir + "/" + Join(args, count, '_');
    const bool hasSleep = Exists(base + ".sleep");
    const bool hasOut = Exists(base + ".out");
    const bool hasErr = Exists(base + ".err");
    const bool hasExit = Exists(base + ".exit");
    if (!hasSleep && !hasOut && !hasErr && !hasExit) continue;

    if (hasSleep) {
      if (auto text = ReadFile(base + ".sleep")) SleepSeconds(std::strtod(text->c_str(), nullptr));
    }
    if (hasOut) {
      if (auto text = ReadFile(base + ".out")) {
        // A reader that went away (killed scrape) is not our failure to report.
        WriteAll(1, text->data(), text->size());
      }
    }
    if (hasErr) {
      if (auto text = ReadFile(base + ".err")) WriteAll(2, text->data(), text->size());
    }
    int status = 0;
    if (hasExit) {
      if (auto text = ReadFile(base + ".exit")) status = std::atoi(text->c_str());
    }
    return status;
  }

  Say("fake podman: no fixture for " + spaced + "\n");
  return kNoFixture;
}
