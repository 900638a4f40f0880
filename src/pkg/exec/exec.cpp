#include "pkg/exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "pkg/budget/text_buffer.h"
#include "pkg/files/files.h"

extern char** environ;

namespace corvath::exec {

namespace {

using Clock = std::chrono::steady_clock;
using files::Descriptor;
using Deadline = std::optional<Clock::time_point>;

// How long output may stay open after the child ended (something it started
// still holds it), and how long a killed child may take to die before it is
// left to a background reaper.
constexpr auto kLingerGrace = std::chrono::milliseconds(200);
constexpr auto kKillGrace = std::chrono::seconds(5);

// Process-wide on purpose: KillAll at exit must reach every running child,
// whoever started it.
std::mutex g_childrenMu;
std::set<pid_t> g_children;
// Set when the stop begins, under g_childrenMu: a scrape still waiting for
// its turn then must not start a command that the final KillAll could miss.
bool g_stopping = false;
std::condition_variable g_childrenGone;

std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGPIPE: return "broken pipe";
    default: {
      const char* d = strsignal(sig);
      return d ? d : fmt::format("signal {}", sig);
    }
  }
}

std::string StartError(const std::string& program, int err) {
  if (program.find('/') == std::string::npos && err == ENOENT) {
    return fmt::format("exec: \"{}\": executable file not found in $PATH", program);
  }
  return fmt::format("fork/exec {}: {}", program, errors::ErrnoText(err));
}

// Owns the spawn attribute objects for the duration of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child is not reaped before this, so its pid, which is also its group's
// id, cannot have been reused.
void KillGroup(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

int MillisUntil(const Deadline& deadline, std::optional<Clock::time_point> cap = std::nullopt) {
  std::optional<Clock::time_point> until = deadline;
  if (cap && (!until || *cap < *until)) until = cap;
  if (!until) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 1 << 30));
}

bool Passed(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

// A started child: its pid, and a descriptor that becomes readable when it
// ends (invalid on kernels without pidfd; then it is asked now and then).
struct Child {
  pid_t pid = -1;
  Descriptor ended;

  bool HasEnded() const {
    if (ended.Valid()) {
      pollfd p{ended.Get(), POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    }
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }
};

// posix_spawn has no niceness of its own, so the child gets it from the
// thread that starts it. Raising is all an unprivileged thread may do.
void RaiseThreadNice(int nice) {
  if (nice <= 0) return;
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && now < nice) ::setpriority(PRIO_PROCESS, tid, nice);
}

errors::Result<Child> Spawn(const std::string& program, const std::vector<std::string>& args, int outFd) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, outFd, 1);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // The listening socket, the log file and every other descriptor stay ours.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // The service ignores SIGPIPE and blocks its stop signals; the child must not.
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  // A group of its own, so that a kill reaches whatever the engine tool
  // started too (helpers it forks keep the group).
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Child child;
  int rc;
  {
    // Registering under the lock keeps KillAll from missing a child that is
    // being started.
    std::lock_guard lock(g_childrenMu);
    if (g_stopping) return errors::Fail(fmt::format("{} not started: the exporter is stopping", program));
    rc = ::posix_spawnp(&child.pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc == 0) g_children.insert(child.pid);
  }
  if (rc != 0) return errors::Fail(StartError(program, rc));
  // glibc 2.36 declares pidfd_open without C linkage; the raw call is portable.
  child.ended = Descriptor(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  return child;
}

enum class Ending { Eof, Lingering, Deadline, Stopped, TooLarge, OverBudget, ReadError };

struct Reading {
  budget::TextBuffer out;  // drawn on the shared budget, if any
  std::size_t maxOutput = 0;
  std::size_t budgetLimit = 0;
  int err = 0;
  const char* op = "";
};

enum class Drained { Eof, Again, TooLarge, OverBudget, Error };

// Reads what the pipe holds now, or a few buffers of it: a child that writes
// as fast as it is read must not keep the caller from its deadline or its
// stop. take(data) gives back Again to go on, or why the reading ends.
template <typename Take>
Drained DrainWith(int fd, int& err, Take&& take) {
  constexpr int kReadsPerDrain = 16;
  char buf[65536];
  for (int reads = 0; reads < kReadsPerDrain; ++reads) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (Drained d = take(std::string_view(buf, static_cast<std::size_t>(n))); d != Drained::Again) return d;
      continue;
    }
    if (n == 0) return Drained::Eof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Drained::Again;
    err = errno;
    return Drained::Error;
  }
  return Drained::Again;
}

Drained Drain(int fd, Reading& r) {
  r.op = "read";
  return DrainWith(fd, r.err, [&r](std::string_view data) {
    if (r.maxOutput != 0 && r.out.Size() + data.size() > r.maxOutput) return Drained::TooLarge;
    return r.out.Append(data) ? Drained::Again : Drained::OverBudget;
  });
}

// Reads the child's output until it ends, the child has ended and left it
// open past the grace, the deadline passes, the wake descriptor fires, the
// output grows too large or reading fails.
Ending ReadOutput(int fd, const Child& child, int wakeFd, const Deadline& deadline, Reading& r) {
  std::optional<Clock::time_point> lingerUntil;
  for (;;) {
    if (Passed(deadline)) return Ending::Deadline;
    if (lingerUntil && Clock::now() >= *lingerUntil) return Ending::Lingering;
    int waitMs = MillisUntil(deadline, lingerUntil);
    if (!child.ended.Valid() && !lingerUntil) waitMs = waitMs < 0 ? 20 : std::min(waitMs, 20);
    pollfd fds[3] = {{fd, POLLIN, 0}, {child.ended.Get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int pr = ::poll(fds, 3, waitMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      r.err = errno;
      r.op = "poll";
      return Ending::ReadError;
    }
    if (wakeFd >= 0 && fds[2].revents != 0) return Ending::Stopped;
    if (fds[0].revents != 0) {
      switch (Drain(fd, r)) {
        case Drained::Eof: return Ending::Eof;
        case Drained::TooLarge: return Ending::TooLarge;
        case Drained::OverBudget: return Ending::OverBudget;
        case Drained::Error: return Ending::ReadError;
        case Drained::Again: break;
      }
    }
    if (!lingerUntil && child.HasEnded()) lingerUntil = Clock::now() + kLingerGrace;
  }
}

// Waits until the child has ended (without reaping it), the deadline has
// passed or the wake descriptor fired; true when it ended.
bool WaitForExit(const Child& child, const Deadline& deadline, int wakeFd) {
  for (;;) {
    if (child.HasEnded()) return true;
    if (Passed(deadline)) return false;
    int waitMs = MillisUntil(deadline);
    if (!child.ended.Valid()) waitMs = waitMs < 0 ? 20 : std::min(waitMs, 20);
    pollfd fds[2] = {{child.ended.Get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int pr = ::poll(fds, 2, waitMs);
    if (pr < 0 && errno != EINTR) {
      // Without a working poll the child is asked now and then.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (pr > 0 && wakeFd >= 0 && fds[1].revents != 0) {
      return child.HasEnded();
    }
  }
}

// Reaps pid, which has ended. It stays a zombie until it is out of the
// list, so that KillAll can never signal a process that reused its pid.
int Reap(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(g_childrenMu);
    g_children.erase(pid);
    if (g_children.empty()) g_childrenGone.notify_all();
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A killed child normally dies at once; one that a kill cannot end yet (stuck
// in the kernel) is reaped by a thread of its own so the caller goes on.
std::optional<int> ReapKilled(const Child& child) {
  if (!WaitForExit(child, Clock::now() + kKillGrace, -1)) {
    std::thread([pid = child.pid] { Reap(pid); }).detach();
    return std::nullopt;
  }
  return Reap(child.pid);
}

// A child whose standard output is ours to read, without blocking.
struct Piped {
  Child child;
  Descriptor out;
};

errors::Result<Piped> StartPiped(const std::string& program, const std::vector<std::string>& args) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return errors::Fail(fmt::format("pipe: {}", errors::ErrnoText(errno)));
  Descriptor readEnd(pipefd[0]), writeEnd(pipefd[1]);
  auto child = Spawn(program, args, writeEnd.Get());
  writeEnd.Reset();
  if (!child) return errors::Fail(child.error());
  ::fcntl(readEnd.Get(), F_SETFL, ::fcntl(readEnd.Get(), F_GETFL) | O_NONBLOCK);
  return Piped{std::move(*child), std::move(readEnd)};
}

// Ends a run once its output was read: a killed child (killed set) has its
// group killed before our end closes, since a child still writing would
// otherwise die of SIGPIPE first and its end read as a failure of its own.
// The output can end before the child does (it closed its stdout): the
// deadline and a stop still hold. Gives back the status, if it was reaped.
std::optional<int> Finish(const Child& child, Descriptor& out, bool& killed, const Deadline& deadline, int wakeFd) {
  if (killed) KillGroup(child.pid);
  out.Reset();
  if (!killed && !WaitForExit(child, deadline, wakeFd)) {
    killed = true;
    KillGroup(child.pid);
  }
  return killed ? ReapKilled(child) : std::optional<int>(Reap(child.pid));
}

// A stop request wakes a run's waits through this descriptor, which
// outlives the callback that writes to it.
class StopWake {
 public:
  explicit StopWake(const std::stop_token& stop)
      : fd_(stop.stop_possible() ? Descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) : Descriptor()),
        onStop_(stop, Signal{fd_.Get()}) {}
  int Get() const { return fd_.Get(); }

 private:
  struct Signal {
    int fd;
    void operator()() const {
      if (fd < 0) return;
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
  };
  Descriptor fd_;
  std::stop_callback<Signal> onStop_;
};

errors::Result<Output> Outcome(Ending ending, Reading& r, std::optional<int> status, bool killed) {
  if (ending == Ending::TooLarge || ending == Ending::OverBudget) {
    r.out.Clear();
    if (ending == Ending::OverBudget) {
      return errors::Fail(
          fmt::format("output larger than the limit of {} bytes for engine answers in flight", r.budgetLimit));
    }
    return errors::Fail(fmt::format("output larger than the limit of {} bytes", r.maxOutput));
  }
  if (ending == Ending::ReadError) {
    return errors::Fail(fmt::format("{} output: {}", r.op, errors::ErrnoText(r.err)));
  }
  if (status && WIFSIGNALED(*status)) return errors::Fail(fmt::format("signal: {}", SignalName(WTERMSIG(*status))));
  if (killed || !status) return errors::Fail("signal: killed");
  return Output{r.out.Take(), WIFEXITED(*status) ? WEXITSTATUS(*status) : 0};
}

}  // namespace

errors::Result<> Output::Status() const {
  if (exitStatus != 0) return errors::Fail(fmt::format("exit status {}", exitStatus));
  return {};
}

errors::Result<Output> Run(const std::string& program, const std::vector<std::string>& args, const Options& options) {
  Deadline deadline = options.deadline;
  if (options.timeout) {
    auto byTimeout = Clock::now() + *options.timeout;
    if (!deadline || byTimeout < *deadline) deadline = byTimeout;
  }
  if (options.stop.stop_requested()) return errors::Fail("signal: killed");

  RaiseThreadNice(options.nice);
  auto started = StartPiped(program, args);
  if (!started) return errors::Fail(started.error());
  auto& [child, readEnd] = *started;

  StopWake wake(options.stop);

  Reading reading;
  reading.maxOutput = options.maxOutput;
  if (options.budget) {
    reading.out = budget::TextBuffer(options.budget);
    reading.budgetLimit = options.budget->Limit();
  }
  Ending ending = ReadOutput(readEnd.Get(), child, wake.Get(), deadline, reading);
  bool killed = ending != Ending::Eof;
  std::optional<int> status = Finish(child, readEnd, killed, deadline, wake.Get());
  return Outcome(ending, reading, status, killed);
}

namespace {

// Splits what a long-lived child prints into lines as they become whole.
class LineReader {
 public:
  LineReader(const LineOptions& options, const std::function<void(std::string_view)>& onLine)
      : options_(options), onLine_(onLine) {}

  // Reads what the pipe holds now, as DrainWith does.
  Drained Drain(int fd, int& err) {
    const Drained d =
        DrainWith(fd, err, [this](std::string_view data) { return Take(data) ? Drained::Again : Drained::TooLarge; });
    if (d == Drained::Eof) Flush();
    return d;
  }

 private:
  bool Fits(std::size_t n) const { return options_.maxLine == 0 || n <= options_.maxLine; }

  bool Take(std::string_view data) {
    for (std::size_t nl; (nl = data.find('\n')) != std::string_view::npos; data.remove_prefix(nl + 1)) {
      if (!Fits(pending_.size() + nl)) return false;
      if (pending_.empty()) {
        onLine_(data.substr(0, nl));
      } else {
        pending_.append(data.substr(0, nl));
        onLine_(pending_);
        pending_.clear();
      }
    }
    if (!Fits(pending_.size() + data.size())) return false;
    pending_.append(data);
    return true;
  }

  // The last line, when the output ended without a newline.
  void Flush() {
    if (!pending_.empty()) onLine_(pending_);
    pending_.clear();
  }

  const LineOptions& options_;
  const std::function<void(std::string_view)>& onLine_;
  std::string pending_;
};

// Follows the child's output until it ends, the child has ended and left it
// open past the grace, the wake descriptor fires, a line grows too long or
// reading fails; quiet spells are told to options.onIdle.
Ending FollowOutput(int fd, const Child& child, int wakeFd, const LineOptions& options, LineReader& lines, int& err) {
  std::optional<Clock::time_point> lingerUntil;
  auto quietSince = Clock::now();
  for (;;) {
    if (lingerUntil && Clock::now() >= *lingerUntil) return Ending::Lingering;
    Deadline idleAt;
    if (options.idleTick && options.onIdle) idleAt = quietSince + *options.idleTick;
    int waitMs = MillisUntil(idleAt, lingerUntil);
    if (!child.ended.Valid() && !lingerUntil) waitMs = waitMs < 0 ? 20 : std::min(waitMs, 20);
    pollfd fds[3] = {{fd, POLLIN, 0}, {child.ended.Get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int pr = ::poll(fds, 3, waitMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return Ending::ReadError;
    }
    if (wakeFd >= 0 && fds[2].revents != 0) return Ending::Stopped;
    if (fds[0].revents != 0) {
      quietSince = Clock::now();
      switch (lines.Drain(fd, err)) {
        case Drained::Eof: return Ending::Eof;
        case Drained::TooLarge: return Ending::TooLarge;
        case Drained::Error: return Ending::ReadError;
        default: break;
      }
    } else if (idleAt && Clock::now() >= *idleAt) {
      quietSince = Clock::now();
      options.onIdle();
    }
    if (!lingerUntil && child.HasEnded()) lingerUntil = Clock::now() + kLingerGrace;
  }
}

}  // namespace

errors::Result<int> RunLines(const std::string& program, const std::vector<std::string>& args,
                             const LineOptions& options, const std::function<void(std::string_view line)>& onLine) {
  if (options.stop.stop_requested()) return errors::Fail("signal: killed");
  auto started = StartPiped(program, args);
  if (!started) return errors::Fail(started.error());
  auto& [child, readEnd] = *started;

  StopWake wake(options.stop);
  LineReader lines(options, onLine);
  int err = 0;
  const Ending ending = FollowOutput(readEnd.Get(), child, wake.Get(), options, lines, err);
  bool killed = ending != Ending::Eof;
  std::optional<int> status = Finish(child, readEnd, killed, std::nullopt, wake.Get());
  if (ending == Ending::TooLarge) return errors::Fail(fmt::format("output line longer than the limit of {} bytes", options.maxLine));
  if (ending == Ending::ReadError) return errors::Fail(fmt::format("read output: {}", errors::ErrnoText(err)));
  if (status && WIFSIGNALED(*status)) return errors::Fail(fmt::format("signal: {}", SignalName(WTERMSIG(*status))));
  if (killed || !status) return errors::Fail("signal: killed");
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 0;
}

errors::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args,
                                std::optional<std::chrono::nanoseconds> timeout) {
  auto ran = Run(program, args, Options{.timeout = timeout});
  if (!ran) return errors::Fail(ran.error());
  if (auto ok = ran->Status(); !ok) return errors::Fail(ok.error());
  return std::move(ran->text);
}

void RefuseNewCommands() {
  std::lock_guard lock(g_childrenMu);
  g_stopping = true;
}

void KillAll(std::chrono::milliseconds reapWait) {
  std::unique_lock lock(g_childrenMu);
  g_stopping = true;
  for (pid_t pid : g_children) KillGroup(pid);
  g_childrenGone.wait_for(lock, reapWait, [] { return g_children.empty(); });
}

}  // namespace corvath::exec
