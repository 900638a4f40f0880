// corvath under concurrent scrapes and a stop request while the real engine
// is being asked.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "real_engine.h"

namespace corvath::realtest {
namespace {

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string comm;
  char state = '?';
  unsigned long long start = 0;  // start time in clock ticks: tells reused PIDs apart
};

std::vector<ProcInfo> ProcessTable() {
  std::vector<ProcInfo> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    // pid (comm) state ppid ... field 22 is the start time.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcInfo p;
    p.pid = static_cast<pid_t>(pid);
    p.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    rest >> p.state >> p.ppid;
    for (int i = 5; i <= 22 && rest >> field; ++i) {
      if (i == 22) p.start = std::stoull(field);
    }
    out.push_back(p);
  }
  ::closedir(d);
  return out;
}

std::vector<ProcInfo> ChildrenOf(pid_t parent) {
  std::vector<ProcInfo> out;
  for (const auto& p : ProcessTable()) {
    if (p.ppid == parent) out.push_back(p);
  }
  return out;
}

TEST(RealLifecycle, TenConcurrentScrapesAllSucceedWithTheSameSeries) {
  REQUIRE_REAL_ENGINE();
  Corvath corvath(RealEngine::Get().Wrapper());

  constexpr int kScrapes = 10;
  std::vector<testsupport::HttpResponse> responses(kScrapes);
  std::vector<std::thread> threads;
  for (int i = 0; i < kScrapes; ++i) {
    threads.emplace_back([&, i] { responses[i] = corvath.Scrape(); });
  }
  for (auto& t : threads) t.join();

  std::set<std::string> first;
  for (int i = 0; i < kScrapes; ++i) {
    SCOPED_TRACE("scrape " + std::to_string(i));
    ASSERT_EQ(responses[i].status, 200) << responses[i].body << corvath.Diagnostics();
    Exposition e = ParseExposition(responses[i].body);
    ASSERT_TRUE(e.problems.empty()) << e.problems.front();
    const Sample* ok = e.Find("podman_scrape_collector_success", "collector", "podman");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->value, 1) << corvath.Diagnostics();
    EXPECT_NE(e.Find("podman_scrape_collector_duration_seconds", "collector", "podman"), nullptr);
    // Values move (CPU time, memory), the series do not.
    std::set<std::string> keys = e.SeriesKeys();
    if (i == 0) {
      first = keys;
      EXPECT_EQ(e.Family("podman_container_info").size(), 6u);
    } else {
      EXPECT_EQ(keys, first);
    }
  }
}

TEST(RealLifecycle, StopDuringAScrapeEndsPromptlyAndLeavesNoEngineChild) {
  REQUIRE_REAL_ENGINE();
  // Orphans of corvath come to this process instead of init, so an engine
  // command left running past corvath's end cannot go unseen.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unsubreaper {
    ~Unsubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unsubreaper;

  Corvath corvath(RealEngine::Get().Wrapper());
  const pid_t pid = corvath.Proc().Pid();
  std::thread scraper([&] { corvath.Scrape(); });

  // Wait until corvath runs an engine command, then ask it to stop.
  std::vector<ProcInfo> children;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (children.empty() && std::chrono::steady_clock::now() < deadline) {
    children = ChildrenOf(pid);
    if (children.empty()) std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(children.empty()) << "corvath never ran the engine\n" << corvath.Diagnostics();
  const auto signalled = std::chrono::steady_clock::now();
  corvath.Proc().Signal(SIGTERM);

  auto status = corvath.Proc().Wait(3s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  scraper.join();
  ASSERT_TRUE(status.has_value()) << "corvath still runs 3 s after SIGTERM\n" << corvath.Diagnostics();
  EXPECT_EQ(*status, 0) << corvath.Diagnostics();
  EXPECT_LT(took, 2s) << "stopping took "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // A process is left behind when it still runs now that corvath is gone:
  // orphans hang off this process, and the commands corvath had started when
  // it was told to stop keep their PID and start time. A zombie has ended; it
  // only waits to be reaped by whoever inherited it.
  std::vector<std::string> leftovers;
  auto isEngine = [](const ProcInfo& p) { return p.comm.starts_with("podman"); };
  for (const auto& p : ChildrenOf(::getpid())) {
    if (p.state != 'Z' && isEngine(p)) leftovers.push_back(std::to_string(p.pid) + " " + p.comm);
  }
  for (const auto& c : children) {
    for (const auto& p : ProcessTable()) {
      if (p.pid == c.pid && p.start == c.start && p.state != 'Z') {
        leftovers.push_back(std::to_string(p.pid) + " " + p.comm + " (was corvath's child)");
      }
    }
  }
  // Reap what came to us so no zombie outlives the test.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::string all;
  for (const auto& l : leftovers) all += l + "\n";
  EXPECT_TRUE(leftovers.empty()) << "engine processes outlived corvath:\n" << all;
}

}  // namespace
}  // namespace corvath::realtest
