/*
 * Starts real processes through Run and RunLines and checks their output, their failure texts, the
 * time they take and which processes are left behind. The Run tests share a fixture with a
 * temporary directory: a script writes its pid into a file there, the test waits for that file,
 * and after the run it looks for the process. A direct child is looked up with waitpid, a
 * grandchild through /proc, because waitpid answers for direct children alone. Upper time bounds
 * lie well below the sleeps in the scripts, so a run that merely waited for its child to finish
 * would fail.
 */
#include "pkg/exec/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/budget/text_buffer.h"
#include "support/process.h"

namespace corvath::exec {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;


// In this form a non-zero exit is an error and the output is lost with it; the Options form of Run
// returns both. Without a timeout the run has no deadline.
errors::Result<std::string> RunSh(const std::string& script,
                                  std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
  return exec::Run("/bin/sh", {"-c", script}, timeout);
}

// True when pid is not an unreaped child of this process.
bool Reaped(pid_t pid) {
  int status;
  // With WNOHANG waitpid gives 0 for a child still running and the pid for a zombie, which it
  // reaps on the spot. So a false answer for a zombie cannot be had twice: the next call would say
  // true.
  return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Returns -1 when the time runs out, so callers check for a positive pid before they rely on it.
pid_t WaitForPidFile(const std::string& path, std::chrono::milliseconds timeout = 10s) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    std::string text = testsupport::ReadFile(path);
    // The shell may have created the file without having written to it yet. The newline that echo
    // puts last shows the number is whole: "123\n" gives 123, while an empty file or a bare "12"
    // is read again after the pause.
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// True when pid has ended (gone, or a zombie waiting for its new parent).
bool Ended(pid_t pid) {
  std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The line reads like "123 (sleep) S 1 ...". The name in parentheses may itself hold spaces or a
  // ')', so the search runs from the end; the state letter stands two characters after the last
  // ')'.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool EndsWithin(pid_t pid, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  // The process is looked at before the clock, so one that has already ended counts even when no
  // time is left.
  while (!Ended(pid)) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void KillIfAlive(pid_t pid) {
  // The guard matters: kill with pid 0 signals the caller's own process group, and with -1, which
  // WaitForPidFile returns on a timeout, every process it may signal.
  if (pid > 0) ::kill(pid, SIGKILL);
}

// A fresh directory for each test keeps a pid file of one test from being read by the next.
class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::MakeTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ExecTest, OutcomesAndTheirTexts) {
  // Has a proper script header but no execute bit, so the file is found and the exec itself is
  // refused. Even root needs one execute bit to run a file.
  const std::string notExecutable = dir_ + "/plain-file";
  testsupport::WriteFile(notExecutable, "#!/bin/sh\necho hi\n", 0644);
  ::setenv("CORVATH_EXEC_TEST_VAR", "inherited value", 1);

  // Two rows need care. The explicit length 5 keeps the NUL in the expected output, which a plain
  // literal would cut to "a". In the argv row "x" becomes $0, so "$@" starts at "two words" and x
  // is not printed.
  struct Case {
    std::string name, program;
    std::vector<std::string> args;
    std::optional<std::string> out;  // set: success with this output
    std::string err;                 // otherwise: this exact failure text
  } cases[] = {
      {"output verbatim", "/bin/sh", {"-c", "printf 'a\\0b\\n\\n'"}, std::string("a\0b\n\n", 5), ""},
      {"empty output", "/bin/true", {}, std::string(), ""},
      {"argv passed untouched", "/bin/sh", {"-c", "printf '%s|' \"$@\"", "x", "two words", "", "-dash", "$HOME"},
       std::string("two words||-dash|$HOME|"), ""},
      {"name found in PATH", "printf", {"%s", "via path"}, std::string("via path"), ""},
      {"environment inherited", "/bin/sh", {"-c", "printf %s \"$CORVATH_EXEC_TEST_VAR\""},
       std::string("inherited value"), ""},
      {"stdin is empty", "/bin/sh", {"-c", "cat; echo end"}, std::string("end\n"), ""},
      {"non-zero exit", "/bin/sh", {"-c", "echo partial; exit 3"}, std::nullopt, "exit status 3"},
      {"exit 255", "/bin/sh", {"-c", "exit 255"}, std::nullopt, "exit status 255"},
      {"killed by a signal", "/bin/sh", {"-c", "kill -TERM $$"}, std::nullopt, "signal: terminated"},
      {"missing bare name", "corvath-no-such-program", {}, std::nullopt,
       "exec: \"corvath-no-such-program\": executable file not found in $PATH"},
      {"missing absolute path", "/nonexistent/corvath-tool", {}, std::nullopt,
       "fork/exec /nonexistent/corvath-tool: no such file or directory"},
      {"not executable", notExecutable, {}, std::nullopt, "fork/exec " + notExecutable + ": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exec::Run(c.program, c.args);
    // Tests whether an output is set, not whether it is empty: the /bin/true row expects success
    // with an empty string.
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  ::unsetenv("CORVATH_EXEC_TEST_VAR");
}

TEST_F(ExecTest, LargeOutputArrivesWhole) {
  // Far beyond any pipe buffer: a reader that waits for the exit first
  // would deadlock here.
  constexpr size_t kSize = 24u << 20;
  auto r = exec::Run("/bin/sh", {"-c", "head -c " + std::to_string(kSize) + " /dev/zero | tr '\\0' x; echo"}, 60s);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), kSize + 1);
  // The first byte that is not an x must be the newline from echo at index kSize, which also rules
  // out a foreign byte anywhere before it.
  EXPECT_EQ(r->find_first_not_of('x'), kSize);
}

// Each run on a thread of its own: the niceness stays with the thread.
TEST_F(ExecTest, TheChildRunsAtTheAskedNiceness) {
  // The test binary may itself run under nice, so expectations start from its own value: asked for
  // 7, a base of 0 gives 7 and a base of 10 stays 10.
  const int base = ::getpriority(PRIO_PROCESS, 0);
  // The nice program without arguments prints the niceness it runs at. A failed run puts its error
  // text into the result, so the comparison below shows the cause.
  auto childNice = [](int nice) {
    std::string seen;
    std::thread([&] {
      auto r = exec::Run("nice", {}, Options{.timeout = 10s, .nice = nice});
      seen = r ? r->text : r.error().Text();
    }).join();
    return seen;
  };
  EXPECT_EQ(childNice(0), std::to_string(base) + "\n");
  EXPECT_EQ(childNice(7), std::to_string(std::max(base, 7)) + "\n");
  // Never lowered: a thread already nicer than asked stays as it is.
  std::string seen;
  std::thread([&] {
    ::setpriority(PRIO_PROCESS, 0, 12);  // the calling thread on Linux
    // The thread is at 12 and asks for 7, so the child must still print 12.
    auto r = exec::Run("nice", {}, Options{.timeout = 10s, .nice = 7});
    seen = r ? r->text : r.error().Text();
  }).join();
  EXPECT_EQ(seen, std::to_string(std::max(base, 12)) + "\n");
}

TEST_F(ExecTest, StandardErrorFloodIsDiscarded) {
  // Ten million bytes are more than a pipe holds. If standard error went to a pipe nobody reads,
  // head would block and "done" would not be printed before the deadline.
  auto r = RunSh("head -c 10000000 /dev/zero >&2; echo done", 60s);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "done\n");
}

TEST_F(ExecTest, DeadlineKillsAndReapsTheChild) {
  // The script ends in exec, so sleep takes over the shell's process and the noted pid stays that
  // of our direct child, as Reaped needs.
  const std::string pidFile = dir_ + "/pid";
  auto start = Clock::now();
  // Long enough for a loaded machine to start the shell and note its pid.
  auto r = RunSh("echo $$ > " + pidFile + "; exec sleep 30", 1s);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "signal: killed");
  // The lower bound shows the child was not killed early, the upper one that the deadline ended it
  // and not the 30 s sleep.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
  pid_t pid = WaitForPidFile(pidFile, 1s);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Reaped(pid)) << "child " << pid << " left as a zombie";
}

TEST_F(ExecTest, DeadlineBoundsEveryWayOfHanging) {
  // Each child hangs differently; the deadline must end Run in every case.
  struct Case {
    // Killing just the shell leaves the first case waiting for an end of output that sleep holds
    // back. In the second the exit comes but the end of output does not; in the third it is the
    // other way round. In the fourth the output never pauses, so a deadline looked at only in
    // quiet moments would be missed.
    std::string name, script;
  } cases[] = {
      {"grandchild keeps the pipe after the child is killed",
       "sleep 30 & echo $! > " + dir_ + "/grandchild; echo $$ > " + dir_ + "/pid; wait"},
      {"child exits but a grandchild keeps the pipe",
       "sleep 30 & echo $! > " + dir_ + "/grandchild; echo $$ > " + dir_ + "/pid; exit 0"},
      {"child closes its output then hangs", "echo $$ > " + dir_ + "/pid; exec >&-; exec sleep 30"},
      {"child writes forever", "echo $$ > " + dir_ + "/pid; exec yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pid files of the case before must go: a stale one would be taken for this child's, and the
    // check for a grandchild below goes by whether its file exists.
    std::filesystem::remove(dir_ + "/grandchild");
    std::filesystem::remove(dir_ + "/pid");
    auto start = Clock::now();
    auto r = RunSh(c.script, 1s);
    auto took = Clock::now() - start;
    EXPECT_LT(took, 10s);
    ASSERT_FALSE(r.has_value()) << "hung child reported as success, " << r->size() << " bytes";
    EXPECT_EQ(r.error().Text(), "signal: killed");
    pid_t pid = WaitForPidFile(dir_ + "/pid", 1s);
    EXPECT_TRUE(pid > 0 && Reaped(pid));
    if (std::filesystem::exists(dir_ + "/grandchild")) {
      // Whatever the tool started dies with it rather than running on.
      pid_t grandchild = WaitForPidFile(dir_ + "/grandchild", 1s);
      EXPECT_TRUE(EndsWithin(grandchild, 5s)) << "grandchild " << grandchild << " outlived the deadline";
      KillIfAlive(grandchild);
    }
  }
}

TEST_F(ExecTest, NoDescriptorOfOursReachesTheChild) {
  // A descriptor without close-on-exec, numbered well above the usual ones.
  int raw = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(raw, 0);
  // F_DUPFD picks the lowest free number from 57 up and leaves close-on-exec off on the copy, so a
  // plain fork and exec would pass it on.
  int leaked = ::fcntl(raw, F_DUPFD, 57);
  ASSERT_GE(leaked, 57);
  ::close(raw);

  auto r = exec::Run("ls", {"/proc/self/fd"});
  ::close(leaked);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::set<int> fds;
  std::istringstream in(*r);
  for (std::string line; std::getline(in, line);) fds.insert(std::stoi(line));
  // 0, 1 and 2, plus the one ls opens to read the directory.
  EXPECT_TRUE(fds.count(0) && fds.count(1) && fds.count(2));
  EXPECT_LE(fds.size(), 4u) << *r;
  EXPECT_EQ(fds.count(leaked), 0u);
  // The set is ordered, so its last element is the highest number. This catches any stray
  // descriptor above 3, not just the one planted here.
  EXPECT_LE(*fds.rbegin(), 3) << *r;

  // Descriptor 1 is left out since it carries the output being read; input and standard error must
  // both be the null device.
  auto io = RunSh("readlink /proc/self/fd/0 /proc/self/fd/2");
  ASSERT_TRUE(io.has_value());
  EXPECT_EQ(*io, "/dev/null\n/dev/null\n");
}

TEST_F(ExecTest, ChildGetsDefaultSignalHandling) {
  // The service ignores SIGPIPE and blocks its stop signals; an engine tool
  // inheriting that could not be stopped and would miss broken pipes.
  struct sigaction ign {}, old {};
  // Ignored signals and the blocked mask survive an exec, whereas handlers do not, so both have to
  // be reset in the child before the program starts.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  auto r = exec::Run("grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"});

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  // Checked only after the mask and the SIGPIPE action are put back: a failing ASSERT leaves the
  // test at once and would otherwise leave them changed for later tests.
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::istringstream in(*r);
  for (std::string line; std::getline(in, line);) {
    // The masks are hexadecimal with signal n at bit n-1. SIGPIPE is 13, so if it were ignored the
    // line would have 0x1000 set.
    auto mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    auto bit = [](int sig) { return 1ull << (sig - 1); };
    EXPECT_EQ(mask & (bit(SIGPIPE) | bit(SIGTERM) | bit(SIGINT)), 0u) << line;
  }
}

TEST_F(ExecTest, ConcurrentRunsKeepTheirOwnOutput) {
  // A slow child running beside them must not hold up the quick ones (a
  // pipe end leaking into a sibling would keep its reader waiting).
  auto slow = std::async(std::launch::async, [] { return RunSh("sleep 8; echo slow", 30s); });
  // Gives the slow child time to start, so that the quick runs really overlap it.
  std::this_thread::sleep_for(100ms);

  constexpr int kThreads = 8, kRuns = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kRuns; ++i) {
        // A text such as "t3-7" belongs to one thread and one round, so output that reached the
        // wrong caller cannot match.
        std::string want = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto r = exec::Run("/bin/sh", {"-c", "printf %s \"$1\"", "sh", want}, 20s);
        // A failed run counts as wrong too, and the test for it comes first because *r needs a
        // value.
        if (!r || *r != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // The slow child must still be asleep here. That holds as long as the 160 quick runs finish well
  // within its 8 s.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "quick runs waited for the slow sibling";
  auto s = slow.get();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(*s, "slow\n");
}

TEST_F(ExecTest, OutputComesWithTheExitStatus) {
  struct Case {
    std::string name, script, out;
    int status;
  } cases[] = {
      {"success", "printf 'a\\nb'", "a\nb", 0},
      // A batched inspection prints what it found and fails for the rest.
      {"failure keeps its output", "printf '[{}]'; exit 125", "[{}]", 125},
      {"failure without output", "exit 3", "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exec::Run("/bin/sh", {"-c", c.script}, Options{.timeout = 20s});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->text, c.out);
    EXPECT_EQ(r->exitStatus, c.status);
    // With Options a non-zero exit is still a value carrying text and status; Status() turns it
    // into the error that the plain form would return.
    EXPECT_EQ(r->Status().has_value(), c.status == 0);
    if (c.status != 0) {
      EXPECT_EQ(r->Status().error().Text(), "exit status " + std::to_string(c.status));
    }
  }
}

TEST_F(ExecTest, OutputBeyondTheCapFailsAndStopsTheChild) {
  const std::string pidFile = dir_ + "/pid";
  struct Case {
    std::string name, script;
    bool ok;
  } cases[] = {
      {"exactly the cap", "head -c 1000 /dev/zero", true},
      {"one byte more", "head -c 1001 /dev/zero", false},
      // Would print forever: the cap, not the deadline, must end it.
      {"endless", "echo $$ > " + pidFile + "; exec yes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    auto r = exec::Run("/bin/sh", {"-c", c.script}, Options{.timeout = 60s, .maxOutput = 1000});
    // Half the 60 s timeout: the endless child must have been ended by the cap.
    EXPECT_LT(Clock::now() - start, 30s);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->text.size(), 1000u);
    } else {
      EXPECT_EQ(r.error().Text(), "output larger than the limit of 1000 bytes");
    }
  }
  // Only the endless script writes this file, so the pid is that of the child the cap cut off.
  pid_t pid = WaitForPidFile(pidFile, 1s);
  EXPECT_TRUE(pid > 0 && Reaped(pid));
}

TEST_F(ExecTest, OutputsDrawOnASharedBudgetAndGiveItBackHoweverTheRunEnds) {
  budget::MemoryBudget shared(100000);
  // Adds the shared budget to each run, and a 60 s timeout unless the caller set a deadline of its
  // own.
  auto run = [&](const std::string& script, Options o = {}) {
    o.budget = &shared;
    if (!o.deadline) o.timeout = 60s;
    return exec::Run("/bin/sh", {"-c", script}, o);
  };
  auto ok = run("head -c 5000 /dev/zero");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->text.size(), 5000u);
  // The result still holds its 5000 bytes here. The budget counts output while it is being read,
  // not answers already handed over.
  EXPECT_EQ(shared.InUse(), 0u);
  auto failed = run("head -c 5000 /dev/zero; exit 3");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->exitStatus, 3);
  EXPECT_EQ(shared.InUse(), 0u);

  // Another reader holds most of it: the run fails naming the shared limit,
  // and only what the other holds stays drawn.
  {
    auto other = shared.Reserve();
    // Leaves 1000 of the 100000 bytes, which yes fills at once. The error names the whole limit,
    // not the part that was left.
    ASSERT_TRUE(other.Grow(99000));
    auto over = run("exec yes");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().Text(), "output larger than the limit of 100000 bytes for engine answers in flight");
    EXPECT_EQ(shared.InUse(), 99000u);
  }
  EXPECT_EQ(shared.InUse(), 0u);

  // Cut short at the deadline or by a stop while part of the output is in.
  auto late = run("head -c 3000 /dev/zero; exec sleep 60", Options{.deadline = Clock::now() + 500ms});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(shared.InUse(), 0u);
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] {
    return run("head -c 3000 /dev/zero; exec sleep 60", Options{.stop = stop.get_token()});
  });
  // Waits until the 3000 bytes are in, so the stop lands in mid-run; the script's long sleep keeps
  // the run open meanwhile. After 20 s it gives up and the check below fails.
  for (auto until = Clock::now() + 20s; shared.InUse() < 3000 && Clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  // Drawn while in flight: the room reserved for what came in.
  EXPECT_GE(shared.InUse(), 3000u);
  // 3000 bytes fit into the buffer's first block, so no second one may have been drawn.
  EXPECT_LE(shared.InUse(), budget::TextBuffer::kFirstBlock);
  stop.request_stop();
  auto r = stopped.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "signal: killed");
  EXPECT_EQ(shared.InUse(), 0u);
}

TEST_F(ExecTest, FinishedCommandDoesNotWaitForAGrandchildHoldingItsOutput) {
  // The child is done at once; what it left behind keeps the pipe for 30 s.
  const std::string script = "sleep 30 & echo $! > " + dir_ + "/grandchild; echo done";
  auto start = Clock::now();
  auto r = exec::Run("/bin/sh", {"-c", script}, Options{.timeout = 60s});
  auto took = Clock::now() - start;
  // 20 s is below both the grandchild's 30 s and the 60 s timeout, so waiting for either would
  // show.
  EXPECT_LT(took, 20s) << "waited for the deadline or the grandchild";
  ASSERT_FALSE(r.has_value()) << "output still open after the exit is not a whole answer";
  EXPECT_EQ(r.error().Text(), "signal: killed");
  pid_t grandchild = WaitForPidFile(dir_ + "/grandchild", 1s);
  EXPECT_TRUE(EndsWithin(grandchild, 5s)) << "the group was left running";
  KillIfAlive(grandchild);
}

TEST_F(ExecTest, StopKillsTheChildAndItsGroup) {
  const std::string pidFile = dir_ + "/pid", helperFile = dir_ + "/helper";
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] {
    return exec::Run("/bin/sh", {"-c", "sleep 60 & echo $! > " + helperFile + "; echo $$ > " + pidFile + "; wait"},
                     Options{.timeout = 120s, .stop = stop.get_token()});
  });
  pid_t pid = WaitForPidFile(pidFile);
  ASSERT_GT(pid, 0);
  // Both pids must be known before the stop, or the shell could be killed before it has noted
  // them.
  pid_t helper = WaitForPidFile(helperFile);
  stop.request_stop();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready) << "a stop left the child running";
  auto r = running.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "signal: killed");
  EXPECT_TRUE(Reaped(pid));
  EXPECT_TRUE(EndsWithin(helper, 5s));
  KillIfAlive(helper);

  // Asked for after the stop, nothing starts.
  auto late = exec::Run("/bin/sh", {"-c", "echo $$ > " + dir_ + "/late"}, Options{.stop = stop.get_token()});
  ASSERT_FALSE(late.has_value());
  // The error alone would not prove that nothing ran; the file would exist if the script had.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/late"));
}

TEST_F(ExecTest, EarlierOfDeadlineAndTimeoutCounts) {
  auto start = Clock::now();
  // The deadline of about 1 s has to win over the 60 s timeout. The 20 s bound below would also
  // fail if the sleep ran out by itself.
  auto r = exec::Run("/bin/sh", {"-c", "exec sleep 30"},
                     Options{.timeout = 60s, .deadline = Clock::now() + 1s});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "signal: killed");
  EXPECT_LT(Clock::now() - start, 20s);
}

// The stop is for good: once it has begun, nothing in this process starts a
// command again. These run last, as the file's last suite.
class ExecStopTest : public ExecTest {};

TEST_F(ExecStopTest, RefusingNewCommandsLetsRunningOnesFinish) {
  const std::string pidFile = dir_ + "/pid";
  auto running = std::async(std::launch::async, [&] { return RunSh("echo $$ > " + pidFile + "; sleep 0.5; echo done"); });
  // The pid file proves the command was running before new ones are refused; without this wait it
  // might be refused itself.
  ASSERT_GT(WaitForPidFile(pidFile), 0);
  RefuseNewCommands();
  auto late = RunSh("echo started");
  ASSERT_FALSE(late.has_value()) << "a command started after the stop began";
  EXPECT_THAT(late.error().Text(), ::testing::HasSubstr("not started: the exporter is stopping"));
  auto r = running.get();
  // Refusing new commands must not touch this one: it sleeps on and still delivers its output.
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "done\n");
}

TEST_F(ExecStopTest, KillAllEndsRunningChildren) {
  const std::string pidFile = dir_ + "/pid", helperFile = dir_ + "/helper";
  // Runs with neither timeout nor stop token, so before the 60 s sleep is over KillAll alone can
  // end it.
  auto running = std::async(std::launch::async, [&] {
    return RunSh("sleep 60 & echo $! > " + helperFile + "; echo $$ > " + pidFile + "; wait");
  });
  pid_t pid = WaitForPidFile(pidFile);
  ASSERT_GT(pid, 0);
  pid_t helper = WaitForPidFile(helperFile);
  auto start = Clock::now();
  KillAll();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << "KillAll left the child running";
  auto r = running.get();
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "signal: killed");
  EXPECT_TRUE(Reaped(pid));
  EXPECT_TRUE(EndsWithin(helper, 5s)) << "a process the child started outlived KillAll";
  KillIfAlive(helper);
}

}  // namespace
}  // namespace corvath::exec

namespace corvath::exec {
namespace {

// What one RunLines call saw.
struct Followed {
  // Holds the exit status on success, also a non-zero one, or the error that ended the run.
  errors::Result<int> result = 0;
  std::vector<std::string> lines;
  int idles = 0;
};

// Sets its own onIdle to count the quiet spells, replacing one the caller may have put into the
// options.
Followed FollowSh(const std::string& script, LineOptions options = {}) {
  Followed f;
  options.onIdle = [&] { ++f.idles; };
  // Each view is copied into a string, so the collected lines stay valid after the callback
  // returns.
  f.result = RunLines("/bin/sh", {"-c", script}, options, [&](std::string_view line) { f.lines.emplace_back(line); });
  return f;
}

TEST(RunLinesTest, HandsOnEachLineAndTheExitStatus) {
  struct Case {
    // The second script ends without a newline, and its last piece still counts as a line.
    std::string script;
    std::vector<std::string> lines;
    int status;
  } cases[] = {
      {"printf 'one\\ntwo\\n'", {"one", "two"}, 0},
      {"printf 'one\\nlast'; exit 3", {"one", "last"}, 3},
      // A line written in pieces comes whole; an empty line is a line.
      {"printf 'ha'; sleep 0.05; printf 'lf\\n\\nnext\\n'", {"half", "", "next"}, 0},
      {"exit 0", {}, 0},
  };
  for (const auto& c : cases) {
    auto f = FollowSh(c.script, {.maxLine = 16});
    ASSERT_TRUE(f.result) << c.script << ": " << f.result.error().Text();
    EXPECT_EQ(*f.result, c.status) << c.script;
    EXPECT_EQ(f.lines, c.lines) << c.script;
  }
}

TEST(RunLinesTest, ALineBeyondTheCapEndsTheRunAndIsNotHandedOn) {
  // The child would print forever: only the cap ends it.
  auto f = FollowSh("echo short; while :; do printf 'xxxxxxxxxx'; done", {.maxLine = 64});
  ASSERT_FALSE(f.result);
  EXPECT_EQ(f.result.error().Text(), "output line longer than the limit of 64 bytes");
  EXPECT_EQ(f.lines, std::vector<std::string>{"short"});
}

TEST(RunLinesTest, TheStopKillsAQuietChildThatWasToldOfItsQuietSpells) {
  std::stop_source stop;
  Followed f;
  // The stop comes after 300 ms against a tick of 50 ms, room for several quiet spells. The test
  // asks for just one, since a loaded machine may be late.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  f = FollowSh("echo started; exec sleep 60", {.stop = stop.get_token(), .idleTick = 50ms});
  ASSERT_FALSE(f.result);
  EXPECT_EQ(f.result.error().Text(), "signal: killed");
  EXPECT_EQ(f.lines, std::vector<std::string>{"started"});
  EXPECT_GE(f.idles, 1);
}

TEST(RunLinesTest, AProgramThatCannotStartFails) {
  // The error must name the program, so that a reader of the message knows which command could not
  // start.
  auto f = RunLines("/nonexistent/podman", {"events"}, {}, [](std::string_view) {});
  ASSERT_FALSE(f);
  EXPECT_THAT(f.error().Text(), HasSubstr("/nonexistent/podman"));
}

}  // namespace
}  // namespace corvath::exec
