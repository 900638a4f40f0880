#include "pkg/exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace corvath::exec {
namespace {

std::mutex g_childrenMu;
std::set<pid_t> g_children;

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
};

// The child is not reaped before this, so its pid, which is also its group's
// id, cannot have been reused.
void KillGroup(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

// Waits until the child has ended (without reaping it) or the deadline has
// passed; true when it ended.
bool WaitForExit(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  // glibc 2.36 declares pidfd_open without C linkage; the raw call is portable.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      int pr = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left + 1, 0, 1 << 30)));
      if (pr < 0 && errno == EINTR) continue;
      ::close(pidfd);
      if (pr >= 0) return pr > 0;
      pidfd = -1;  // poll failed: fall back to asking now and then
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return true;
    }
    if (left <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5)));
  }
}

}  // namespace

errors::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args,
                                std::optional<std::chrono::nanoseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  const bool hasDeadline = timeout.has_value();
  const auto deadline = Clock::now() + timeout.value_or(std::chrono::nanoseconds(0));

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    return errors::Fail(fmt::format("pipe: {}", std::strerror(errno)));
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, pipefd[1], 1);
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

  pid_t pid;
  int rc;
  {
    // Registering under the lock keeps KillAll from missing a child that is
    // being started.
    std::lock_guard lock(g_childrenMu);
    rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc == 0) g_children.insert(pid);
  }
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return errors::Fail(StartError(program, rc));
  }

  std::string out;
  bool killed = false;
  char buf[65536];
  for (;;) {
    int waitMs = -1;
    if (hasDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        KillGroup(pid);
        killed = true;
        break;
      }
      waitMs = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    pollfd p{pipefd[0], POLLIN, 0};
    int pr = ::poll(&p, 1, waitMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0) continue;  // the deadline check above acts
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EOF or a read error
  }
  ::close(pipefd[0]);

  // The output can end before the child does (it closed its stdout, or a
  // grandchild kept the pipe until now): the deadline still holds.
  if (!killed && hasDeadline && !WaitForExit(pid, deadline)) {
    KillGroup(pid);
    killed = true;
  }

  // Leave the child a zombie until it is out of the list, so that KillAll
  // can never signal a process that reused its pid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(g_childrenMu);
    g_children.erase(pid);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (WIFSIGNALED(status)) {
    return errors::Fail(fmt::format("signal: {}", SignalName(WTERMSIG(status))));
  }
  if (killed) return errors::Fail("signal: killed");
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return errors::Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  return out;
}

void KillAll() {
  std::lock_guard lock(g_childrenMu);
  for (pid_t pid : g_children) KillGroup(pid);
}

}  // namespace corvath::exec
