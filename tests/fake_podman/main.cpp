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
//
// Every invocation also appends "<wall seconds> <pid> <running> <args>" to
// starts.log, running being 1 when the last invocation with the same
// arguments is still alive (two at once), else 0.
//
// Batched inspections ("inspect ID ID…", "pod inspect ID ID…") without a
// fixture for the whole argument list are answered from the single-ID
// fixtures as the engine answers them: one JSON array of the objects found
// (an array fixture gives its elements, an object fixture itself), and on
// stderr an error plus exit status 125 when an ID has no answer. Only when
// some ID has a JSON answer and none has another kind of text. A
// <command>.sleep (e.g. inspect.sleep) delays the whole answer.
#include <fcntl.h>
#include <signal.h>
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

// Whether the last process started with spaced (as starts.log records it) still runs.
bool LastStillRuns(const std::string& dir, const std::string& spaced) {
  auto log = ReadFile(dir + "/starts.log");
  if (!log) return false;
  long pid = 0;
  size_t at = 0;
  while (at < log->size()) {
    size_t end = log->find('\n', at);
    if (end == std::string::npos) end = log->size();
    const std::string line = log->substr(at, end - at);
    at = end + 1;
    // "<time> <pid> <running> <args>"
    size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
    size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
    if (c == std::string::npos || line.substr(c + 1) != spaced) continue;
    pid = std::atol(line.substr(a + 1, b - a - 1).c_str());
  }
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

bool LogStart(const std::string& dir, const std::string& spaced) {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  char head[96];
  std::snprintf(head, sizeof head, "%lld.%06ld %ld %d ", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000,
                static_cast<long>(::getpid()), LastStillRuns(dir, spaced) ? 1 : 0);
  const std::string line = head + spaced + "\n";
  int fd = ::open((dir + "/starts.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, line.data(), line.size());
  ::close(fd);
  return ok;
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

bool HasFixture(const std::string& base) {
  return Exists(base + ".sleep") || Exists(base + ".out") || Exists(base + ".err") || Exists(base + ".exit");
}

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The objects of one single-ID answer, as text; nullopt when there is none.
std::optional<std::string> ObjectsOf(const std::string& base) {
  if (Exists(base + ".exit")) {
    auto status = ReadFile(base + ".exit");
    if (status && std::atoi(status->c_str()) != 0) return std::nullopt;
  }
  auto out = ReadFile(base + ".out");
  if (!out) return std::nullopt;
  std::string text = Trim(*out);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return Trim(text.substr(1, text.size() - 2));
  if (!text.empty() && text.front() == '{') return text;
  return std::nullopt;
}

// Answers a batched inspection; nullopt when args are not one.
std::optional<int> AnswerBatch(const std::string& dir, const std::vector<std::string>& args) {
  size_t prefix = 0;
  if (!args.empty() && args[0] == "inspect") prefix = 1;
  else if (args.size() > 1 && args[0] == "pod" && args[1] == "inspect") prefix = 2;
  if (prefix == 0 || args.size() < prefix + 2 || HasFixture(dir + "/" + Join(args, args.size(), '_'))) {
    return std::nullopt;
  }
  const std::string command = dir + "/" + Join(args, prefix, '_');
  // Only JSON answers are batched; other fixtures keep the longest-key rule.
  bool anyObjects = false;
  for (size_t i = prefix; i < args.size(); ++i) {
    const std::string base = command + "_" + args[i];
    auto objects = ObjectsOf(base);
    if (objects) anyObjects = true;
    else if (Exists(base + ".out") && !Exists(base + ".exit")) return std::nullopt;
  }
  if (!anyObjects) return std::nullopt;
  if (auto text = ReadFile(command + ".sleep")) SleepSeconds(std::strtod(text->c_str(), nullptr));
  std::string out = "[";
  int status = 0;
  for (size_t i = prefix; i < args.size(); ++i) {
    auto objects = ObjectsOf(command + "_" + args[i]);
    if (!objects) {
      Say("Error: no such object: \"" + args[i] + "\"\n");
      status = kNoFixture;
      continue;
    }
    if (objects->empty()) continue;
    if (out.size() > 1) out += ",\n";
    out += *objects;
  }
  out += "]\n";
  WriteAll(1, out.data(), out.size());
  return status;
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
  if (!LogStart(dir, spaced)) {
    Say("fake podman: cannot append to " + dir + "/starts.log: " + std::strerror(errno) + "\n");
    return kNoFixture;
  }

  if (auto status = AnswerBatch(dir, args)) return *status;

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
