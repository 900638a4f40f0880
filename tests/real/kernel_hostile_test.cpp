// containers.statistics: kernel through the binary, on a real engine whose
// containers' cgroups are made hostile by root: thousands of child cgroups
// and a deep chain in every hierarchy, a main process moved into a child or
// into another container's cgroup, main processes that exit or are killed
// while scrapes run. Every scrape answers, a container's samples carry its
// own figures or none, the reader opens no child cgroup, and corvath's
// memory stays put (the figures are in docs/reliability.md).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "real_engine.h"

namespace corvath::realtest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBusybox = "localhost/corvath-busybox:latest";
constexpr int kChildren = 5000;
constexpr int kDepth = 200;
constexpr double kMiB = 1 << 20;
const std::vector<std::pair<std::string, std::string>> kTimeout = {{"X-Prometheus-Scrape-Timeout-Seconds", "10"}};

std::string Inspect(const std::string& wrapper, const std::string& name, const std::string& format) {
  CommandResult r = RunCommand(wrapper, {"inspect", "--format", format, name});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// The directory of cgroup path in every hierarchy mounted on this host
// (v1 controllers, named hierarchies and the unified one).
std::vector<std::string> HierarchyDirs(const std::string& cgroupPath) {
  std::vector<std::string> dirs;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point, field;
    f >> id >> parent >> dev >> root >> point;
    while (f >> field && field != "-") {
    }
    std::string type;
    f >> type;
    if ((type == "cgroup" || type == "cgroup2") && root == "/" && fs::is_directory(point + cgroupPath)) {
      dirs.push_back(point + cgroupPath);
    }
  }
  return dirs;
}

std::string VmRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 6));
  }
  return "?";
}

double RssKiB(pid_t pid) { return std::stod(VmRssKiB(pid)); }

// A process of the test's (in its cgroup, not the container's) given the
// PID pid, which has ended: the kernel's next PID set just below it, tried
// a few times as the host forks too. 0 when it could not be had.
pid_t ReusePid(pid_t pid) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1 << std::endl;
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (child == pid) return child;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return 0;
}

// Children made under a container's cgroup directories, removed (deepest
// first) when it ends so that the engine can remove the cgroup.
class HostileTree {
 public:
  explicit HostileTree(const std::vector<std::string>& dirs) {
    for (const std::string& dir : dirs) {
      for (int i = 0; i < kChildren; ++i) Make(dir + "/hostile-" + std::to_string(i), false);
      std::string path = dir;
      for (int i = 0; i < kDepth; ++i) Make(path += "/deep", true);
      leaves_.push_back(path);
    }
  }
  ~HostileTree() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
  }
  std::size_t Made() const { return made_.size(); }
  // The deepest directory of the chain, one per hierarchy.
  const std::vector<std::string>& Leaves() const { return leaves_; }

 private:
  // entered: a process will be moved into it, which a cpuset cgroup takes
  // only with CPUs and memory nodes of its own.
  void Make(const std::string& path, bool entered) {
    if (::mkdir(path.c_str(), 0755) != 0) {
      ADD_FAILURE() << "mkdir " << path << ": " << std::strerror(errno);
      return;
    }
    made_.push_back(path);
    const std::string parent = fs::path(path).parent_path().string();
    for (const char* file : {"cpuset.cpus", "cpuset.mems"}) {
      if (entered && fs::exists(parent + "/" + file)) {
        std::ofstream(path + "/" + file) << testsupport::ReadFile(parent + "/" + file);
      }
    }
  }
  std::vector<std::string> made_;
  std::vector<std::string> leaves_;
};

void MoveInto(pid_t pid, const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    std::ofstream procs(dir + "/cgroup.procs");
    procs << pid << std::endl;
    EXPECT_TRUE(procs.good()) << "move " << pid << " into " << dir;
  }
}

// The value of family for the container, nullopt when it has none.
std::optional<double> ValueOf(const Exposition& e, const std::string& family, const std::string& id) {
  for (const Sample* s : e.Family(family)) {
    if (s->labels.count("id") != 0 && s->labels.at("id") == id) return s->value;
  }
  return std::nullopt;
}

// The engine's tool that, while a container is held, waits after
// inspecting it before it answers: a window between the container's
// inspection and its reading, for the test to end the main process in.
class HoldingTool {
 public:
  explicit HoldingTool(const std::string& wrapper) : dir_(testsupport::MakeTempDir()) {
    const std::string e = fs::path(wrapper).parent_path().string();
    const std::string& d = dir_;
    testsupport::WriteFile(dir_ + "/podman",
                           "#!/bin/sh\n"
                           "export CONTAINERS_CONF=" + e + "/containers.conf CONTAINERS_STORAGE_CONF=" + e +
                               "/storage.conf CONTAINERS_REGISTRIES_CONF=" + e + "/registries.conf\n"
                               "real=/usr/bin/podman\nif [ -s " + d + "/podman-real ]; then real=" + d + "/podman-real; fi\n"
                               "out=$(\"$real\" --root " + e + "/root --runroot " + e + "/runroot --tmpdir " + e +
                               "/tmp --network-config-dir " + e + "/cni \"$@\" 2>>" + d + "/stderr)\nstatus=$?\n"
                               "held=\nif [ \"$1\" = inspect ] && [ -s " + d + "/hold ]; then\n"
                               "  case \"$*\" in *\"$(cat " + d + "/hold)\"*) held=1;; esac\nfi\n"
                               "if [ -n \"$held\" ]; then\n"
                               "  touch " + d + "/inspected\n"
                               "  while [ -s " + d + "/hold ]; do sleep 0.05; done\nfi\n"
                               "printf '%s\\n' \"$out\"\nexit $status\n",
                           0755);
    testsupport::WriteFile(dir_ + "/podman-real", "");
  }
  std::string Path() const { return dir_ + "/podman"; }
  std::string Stderr() const { return fs::exists(dir_ + "/stderr") ? testsupport::ReadFile(dir_ + "/stderr") : ""; }
  // id empty: none.
  void Hold(const std::string& id) const {
    if (!id.empty()) {
      fs::remove(dir_ + "/inspected");
      testsupport::WriteFile(dir_ + "/hold", id);
    } else {
      fs::remove(dir_ + "/hold");
    }
  }
  bool WaitInspected() const {
    for (int i = 0; i < 400; ++i) {
      if (fs::exists(dir_ + "/inspected")) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::string dir_;
};

struct Figures {
  double limit;
  double pids;
};

class KernelHostile : public testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = new PrivateEngine; }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the real engine runs rootful";
    ASSERT_EQ(engine_->Problem(), "");
  }
  static std::string Run(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"run", "-d", "--name", name};
    all.insert(all.end(), args.begin(), args.end());
    CommandResult r = RunCommand(engine_->Wrapper(), all);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  // One scrape within the announced time-out: answered, the podman
  // collector succeeded, and each container in want shows its own figures
  // (nullopt: no kernel figures at all).
  static Exposition Check(const Corvath& c, const std::map<std::string, std::optional<Figures>>& want,
                          double* seconds = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    auto r = c.Scrape(kTimeout);
    if (seconds != nullptr) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 200) << c.Diagnostics();
    Exposition e = ParseExposition(r.body);
    const Sample* ok = e.Find("podman_scrape_collector_success", "collector", "podman");
    EXPECT_TRUE(ok && ok->value == 1) << c.Diagnostics();
    for (const auto& [id, figures] : want) {
      auto limit = ValueOf(e, "podman_container_mem_limit_bytes", id);
      auto pids = ValueOf(e, "podman_container_pids", id);
      auto workingSet = ValueOf(e, "podman_container_memory_working_set_bytes", id);
      if (!figures) {
        EXPECT_FALSE(workingSet) << Short(id) << " shows kernel figures";
        EXPECT_FALSE(limit && *limit != 0) << Short(id) << " limit " << *limit;
        continue;
      }
      EXPECT_EQ(limit, figures->limit) << Short(id);
      EXPECT_EQ(pids, figures->pids) << Short(id);
      EXPECT_TRUE(workingSet) << Short(id);
    }
    return e;
  }

  static PrivateEngine* engine_;
};
PrivateEngine* KernelHostile::engine_ = nullptr;

const std::string kConfig = "containers:\n  statistics: kernel\n";

TEST_F(KernelHostile, ThousandsOfChildCgroupsADeepChainAndMovedProcesses) {
  const std::string w = engine_->Wrapper();
  // Figures no other container has: a memory limit and a number of
  // processes. The child cgroups' own memory is charged to the container,
  // and 5,000 of them do not fit in a small limit.
  const std::string a = Run("hostile", {"-m", "1g", kBusybox, "sh", "-c", "sleep 100000 & sleep 100000 & wait"});
  const std::string b = Run("neighbour", {"-m", "80m", kBusybox, "sleep", "100000"});
  const std::map<std::string, std::optional<Figures>> both = {{a, Figures{1024 * kMiB, 3}}, {b, Figures{80 * kMiB, 1}}};
  const pid_t pidA = std::stoi(Inspect(w, "hostile", "{{.State.Pid}}"));
  const std::vector<std::string> dirsA = HierarchyDirs(Inspect(w, "hostile", "{{.State.CgroupPath}}"));
  const std::vector<std::string> dirsB = HierarchyDirs(Inspect(w, "neighbour", "{{.State.CgroupPath}}"));
  ASSERT_GE(dirsA.size(), 1u);
  ASSERT_EQ(dirsA.size(), dirsB.size());
  double untouched = 0;
  {
    Corvath before(w, "info", kConfig);
    Check(before, both);
    Check(before, both, &untouched);
  }

  const auto start = std::chrono::steady_clock::now();
  std::optional<HostileTree> made(std::in_place, dirsA);
  const HostileTree& tree = *made;
  const double mkdirSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(tree.Made(), dirsA.size() * (kChildren + kDepth));

  // A fresh corvath, traced from before its first reading of the container.
  Corvath c(w, "debug", kConfig);
  const pid_t pid = c.Proc().Pid();
  const std::string trace = testsupport::MakeTempDir() + "/trace";
  auto strace = testsupport::Process::Start(
      "/usr/bin/strace", {"-f", "-qq", "-e", "trace=openat,openat2,getdents64", "-o", trace, "-p", std::to_string(pid)});
  std::this_thread::sleep_for(1s);
  double first = 0, slowest = 0;
  Check(c, both, &first);
  strace->Signal(SIGINT);
  strace->Wait(10s);
  const std::string traced = testsupport::ReadFile(trace);
  EXPECT_NE(traced.find("memory.stat"), std::string::npos) << "the trace saw the reading";
  EXPECT_EQ(traced.find("hostile-"), std::string::npos) << "a child cgroup was opened";
  EXPECT_EQ(traced.find("deep"), std::string::npos) << "a child cgroup was opened";

  const double rssBefore = RssKiB(pid);
  for (int i = 0; i < 20; ++i) {
    double seconds = 0;
    Check(c, both, &seconds);
    slowest = std::max(slowest, seconds);
  }
  const double rssAfter = RssKiB(pid);
  EXPECT_LE(rssAfter, rssBefore + 4096) << "KiB";

  // Its main process at the bottom of the chain: still its own cgroup's.
  MoveInto(pidA, tree.Leaves());
  for (int i = 0; i < 3; ++i) Check(c, both);

  // In the neighbour's cgroup it is no longer the container's process: no
  // figures for it, and the neighbour's are the neighbour's cgroup's (which
  // now counts the moved process too).
  MoveInto(pidA, dirsB);
  for (int i = 0; i < 3; ++i) Check(c, {{a, std::nullopt}, {b, Figures{80 * kMiB, 2}}});
  EXPECT_NE(c.Log().find("is not named for container " + a), std::string::npos) << c.Diagnostics();
  MoveInto(pidA, dirsA);
  Check(c, both);

  std::fprintf(stderr,
               "hostile cgroups: %zu directories made in %.1f s over %zu hierarchies; a scrape before them %.3f s; "
               "first scrape %.3f s (traced), slowest of 20 %.3f s; RSS %.0f -> %.0f KiB\n",
               tree.Made(), mkdirSeconds, dirsA.size(), untouched, first, slowest, rssBefore, rssAfter);
  // The children go before the container's cgroup does.
  made.reset();
  RunCommand(w, {"rm", "-f", "-t", "0", "hostile", "neighbour"});
}

TEST_F(KernelHostile, MainProcessesThatEndWhileScrapesRun) {
  const std::string w = engine_->Wrapper();
  const std::string b = Run("steady", {"-m", "80m", kBusybox, "sleep", "100000"});
  HoldingTool tool(w);

  // Killed after its inspection, before its reading: no figures, and the
  // neighbour read as always. Read afresh, and through the descriptors kept
  // from the scrape before. (corvath runs the tool in a mount namespace of
  // its own that does not see the network namespaces of containers started
  // after it: one corvath per round.)
  for (const std::string round : {"fresh", "kept", "reused"}) {
    SCOPED_TRACE(round);
    const bool fresh = round != "kept";
    RunCommand(w, {"rm", "-f", "-t", "0", "victim"});
    const std::string victim = Run("victim", {"-m", "112m", kBusybox, "sleep", "100000"});
    Corvath c(tool.Path(), "debug", kConfig);
    if (!fresh) Check(c, {{b, Figures{80 * kMiB, 1}}, {victim, Figures{112 * kMiB, 1}}});
    const pid_t main = std::stoi(Inspect(w, "victim", "{{.State.Pid}}"));
    tool.Hold(victim);
    std::thread scrape([&] { Check(c, {{b, Figures{80 * kMiB, 1}}, {victim, std::nullopt}}); });
    const bool inspected = tool.WaitInspected();
    EXPECT_TRUE(inspected) << "corvath did not inspect the containers\n" << tool.Stderr();
    ::kill(main, SIGKILL);
    // Until it has been reaped and left the cgroup.
    for (int i = 0; i < 100 && fs::exists("/proc/" + std::to_string(main)); ++i) std::this_thread::sleep_for(20ms);
    const pid_t reuser = round == "reused" ? ReusePid(main) : 0;
    tool.Hold("");
    scrape.join();
    EXPECT_NE(c.Log().find("Container went away before its statistics were read"), std::string::npos)
        << c.Diagnostics();
    if (reuser > 0) {
      EXPECT_NE(c.Log().find("process " + std::to_string(main) + " is not in cgroup"), std::string::npos)
          << c.Diagnostics();
      ::kill(reuser, SIGKILL);
      ::waitpid(reuser, nullptr, 0);
    } else if (round == "reused") {
      std::fprintf(stderr, "PID %d was not given again (the host forked meanwhile)\n", main);
    }
  }

  // Through the REST service, which sees every container, on a corvath that
  // stays.
  RestService service(w);
  service.Start();
  Corvath c(w, "info", "engine:\n  socket: unix://" + service.Socket() + "\n" + kConfig);
  Check(c, {{b, Figures{80 * kMiB, 1}}});
  const pid_t pid = c.Proc().Pid();
  const double rssBefore = RssKiB(pid);

  // Scrapes back to back while short-lived containers come and go: each
  // either exits on its own or has its main process killed from the host.
  std::atomic<bool> done{false};
  std::atomic<int> scrapes{0};
  double slowest = 0;
  std::vector<std::string> ids;
  std::mutex idsMu;
  std::thread scraper([&] {
    while (!done) {
      double seconds = 0;
      std::map<std::string, std::optional<Figures>> want = {{b, Figures{80 * kMiB, 1}}};
      const Exposition e = Check(c, want, &seconds);
      slowest = std::max(slowest, seconds);
      ++scrapes;
      // A short-lived container shows its own limit or none.
      std::lock_guard lock(idsMu);
      for (const std::string& id : ids) {
        auto limit = ValueOf(e, "podman_container_mem_limit_bytes", id);
        EXPECT_TRUE(!limit || *limit == 0 || *limit == 112 * kMiB) << Short(id) << " limit " << *limit;
        auto pids = ValueOf(e, "podman_container_pids", id);
        EXPECT_TRUE(!pids || *pids <= 1) << Short(id) << " pids " << *pids;
      }
    }
  });
  for (int i = 0; i < 16; ++i) {
    const std::string name = "brief-" + std::to_string(i);
    const bool killed = i % 2 == 0;
    const std::string id =
        Run(name, {"-m", "112m", kBusybox, "sleep", killed ? "100000" : (i % 4 == 1 ? "0.3" : "0.8")});
    {
      std::lock_guard lock(idsMu);
      ids.push_back(id);
    }
    if (killed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * (i % 5)));
      const std::string mainPid = Inspect(w, name, "{{.State.Pid}}");
      if (!mainPid.empty() && mainPid != "0") ::kill(std::stoi(mainPid), SIGKILL);
    }
    if (i % 4 == 3) RunCommand(w, {"rm", "-f", "-t", "0", "brief-" + std::to_string(i - 2)});
  }
  std::this_thread::sleep_for(1s);
  done = true;
  scraper.join();
  const double rssAfter = RssKiB(pid);
  EXPECT_GE(scrapes.load(), 10);
  EXPECT_LE(rssAfter, rssBefore + 4096) << "KiB";
  RunCommand(w, {"rm", "-f", "-t", "0", "steady"});
  for (int i = 0; i < 16; ++i) RunCommand(w, {"rm", "-f", "-t", "0", "brief-" + std::to_string(i)});
  std::fprintf(stderr, "ending processes: %d scrapes, slowest %.3f s; RSS %.0f -> %.0f KiB\n", scrapes.load(), slowest,
               rssBefore, rssAfter);
}

}  // namespace
}  // namespace corvath::realtest
