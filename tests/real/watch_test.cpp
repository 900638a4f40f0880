// corvath keeping the real engine's state from its event stream, through
// the tool and through the REST service: after each engine operation a
// scrape one second later equals a fresh reading of the same engine.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "real_engine.h"

namespace corvath::realtest {
namespace {


// Every series with its value but the statistics, which move between two
// readings, and the scrape's duration.
std::set<std::string> Steady(const Corvath& corvath) {
  static const std::vector<std::string> kMoving = {
      "podman_container_mem_", "podman_container_cpu_", "podman_container_pids", "podman_container_block_",
      "podman_container_net_", "podman_scrape_collector_duration_seconds"};
  auto response = corvath.Scrape();
  // A failed gather is compared as it stands.
  if (response.status != 200) return {std::to_string(response.status) + " " + response.body};
  std::set<std::string> out;
  for (const auto& s : ParseExposition(response.body).samples) {
    bool moving = false;
    for (const auto& prefix : kMoving) moving = moving || s.name.starts_with(prefix);
    if (moving) continue;
    std::string key = s.name + "{";
    for (const auto& [label, value] : s.labels) key += label + "=\"" + value + "\",";
    out.insert(key + "} " + std::to_string(s.value));
  }
  return out;
}

struct Operation {
  std::string name;
  std::function<void()> run;
};

// The operations, each undone by a later one, so the engine ends as it was.
std::vector<Operation> Operations(const EventsWrapper& p, const std::function<void()>& restartService,
                                  std::string& imageID) {
  const std::string tar = p.Dir() + "/image.tar";
  return {
      {"create", [&p] { p.Podman({"create", "--name", "watch-a", "localhost/corvath-busybox:latest", "sleep", "600"}); }},
      {"start", [&p] { p.Podman({"start", "watch-a"}); }},
      {"rename", [&p] { p.Podman({"rename", "watch-a", "watch-b"}); }},
      {"stop", [&p] { p.Podman({"stop", "-t", "0", "watch-b"}); }},
      {"restart service", restartService},
      {"remove", [&p] { p.Podman({"rm", "watch-b"}); }},
      {"import", [&p, tar, &imageID] {
         testsupport::WriteFile(p.Dir() + "/file", "watch\n");
         ASSERT_EQ(RunCommand("/bin/tar", {"-C", p.Dir(), "-cf", tar, "file"}).status, 0);
         auto r = RunCommand(p.Path(), {"import", "-q", tar, "localhost/watch-import:1"});
         ASSERT_EQ(r.status, 0) << r.err;
         imageID = r.out.substr(0, r.out.find_first_of("\n"));
       }},
      {"tag", [&p] { p.Podman({"tag", "localhost/watch-import:1", "localhost/watch-import:2"}); }},
      {"untag", [&p] { p.Podman({"untag", "localhost/watch-import:2"}); }},
      // The engine's untag can leave the image without any name.
      {"remove image", [&p, &imageID] { p.Podman({"rmi", "-f", imageID}); }},
      {"volume create", [&p] { p.Podman({"volume", "create", "watch-v"}); }},
      {"network create", [&p] { p.Podman({"network", "create", "watch-n"}); }},
      {"volume remove", [&p] { p.Podman({"volume", "rm", "watch-v"}); }},
      {"network remove", [&p] { p.Podman({"network", "rm", "watch-n"}); }},
  };
}

void ExpectEachOperationSeen(const Corvath& watched, const Corvath& fresh, const EventsWrapper& p,
                             const std::function<void()>& restartService) {
  ASSERT_EQ(Steady(watched), Steady(fresh)) << watched.Diagnostics();
  std::string imageID;
  for (const auto& op : Operations(p, restartService, imageID)) {
    op.run();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(Steady(watched), Steady(fresh)) << op.name << "\n" << watched.Diagnostics();
  }
}

// Whatever a failed step left behind goes, so the shared engine stays as it was.
struct CleanUp {
  const EventsWrapper& p;
  ~CleanUp() {
    RunCommand(p.Path(), {"rm", "-f", "watch-a", "watch-b"});
    RunCommand(p.Path(), {"rmi", "-f", "localhost/watch-import:1", "localhost/watch-import:2"});
    RunCommand(p.Path(), {"image", "prune", "-f"});
    RunCommand(p.Path(), {"volume", "rm", "-f", "watch-v"});
    RunCommand(p.Path(), {"network", "rm", "-f", "watch-n"});
  }
};

TEST(RealWatch, TheToolsEventStreamKeepsTheExpositionFresh) {
  REQUIRE_REAL_ENGINE();
  EventsWrapper p;
  CleanUp cleanUp{p};
  Corvath watched(p.Path(), "debug", "engine:\n  watch: true\n");
  Corvath fresh(p.Path(), "debug", "engine:\n  mode: fast\n");
  ExpectEachOperationSeen(watched, fresh, p, [] {});
}

TEST(RealWatch, TheServicesEventStreamKeepsTheExpositionFreshAcrossARestart) {
  REQUIRE_REAL_ENGINE();
  EventsWrapper p;
  CleanUp cleanUp{p};
  RestService service(p.Path());
  service.Start();
  const std::string socket = "  socket: unix://" + service.Socket() + "\n";
  Corvath watched(p.Path(), "debug", "engine:\n  watch: true\n" + socket);
  Corvath fresh(p.Path(), "debug", "engine:\n" + socket);
  ExpectEachOperationSeen(watched, fresh, p, [&] {
    service.Stop();
    service.Start();
  });
  EXPECT_NE(watched.Log().find("Engine event stream is back"), std::string::npos) << watched.Diagnostics();
}

// Whether the scrape has a sample of family for the container id, and its value.
std::optional<double> SampleOf(const Corvath& corvath, const std::string& family, const std::string& id) {
  auto response = corvath.Scrape();
  EXPECT_EQ(response.status, 200) << response.body;
  for (const auto& s : ParseExposition(response.body).samples) {
    if (s.name == family && s.labels.count("id") && s.labels.at("id") == id) return s.value;
  }
  return std::nullopt;
}

// Polls until ok holds of a scrape, for up to 20 s.
bool Eventually(const std::function<bool()>& ok) {
  for (int i = 0; i < 40; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

// A running container's streamed statistics appear within a few intervals.
// Once it is stopped the engine reports nothing or zeros for it: its CPU
// counter, read afresh, would fall to 0; served from the stream it stays.
void ExpectStreamedStatistics(const EventsWrapper& p, const std::string& config) {
  auto run = RunCommand(p.Path(), {"run", "-d", "--name", "watch-stats", "localhost/corvath-busybox:latest", "sleep",
                                   "600"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string id = run.out.substr(0, run.out.find('\n'));
  Corvath watched(p.Path(), "debug", config);
  double cpu = 0;
  EXPECT_TRUE(Eventually([&] {
    cpu = SampleOf(watched, "podman_container_cpu_seconds_total", id).value_or(0);
    return cpu > 0 && SampleOf(watched, "podman_container_mem_usage_bytes", id).value_or(0) > 0;
  })) << watched.Diagnostics();
  p.Podman({"stop", "-t", "0", "watch-stats"});
  EXPECT_TRUE(Eventually([&] {
    return SampleOf(watched, "podman_container_state", id) == 5 &&
           SampleOf(watched, "podman_container_mem_usage_bytes", id).value_or(0) == 0;
  })) << watched.Diagnostics();
  auto after = SampleOf(watched, "podman_container_cpu_seconds_total", id);
  if (after) {
    EXPECT_GE(*after, cpu) << watched.Diagnostics();
  }
}

struct StatsCleanUp {
  const EventsWrapper& p;
  ~StatsCleanUp() { RunCommand(p.Path(), {"rm", "-f", "-t", "0", "watch-stats"}); }
};

TEST(RealWatch, TheToolsStatisticsStreamIsServed) {
  REQUIRE_REAL_ENGINE();
  EventsWrapper p;
  StatsCleanUp cleanUp{p};
  ExpectStreamedStatistics(p, "engine:\n  watch: true\n  stats_interval: 1s\n");
}

TEST(RealWatch, TheServicesStatisticsStreamIsServed) {
  REQUIRE_REAL_ENGINE();
  EventsWrapper p;
  StatsCleanUp cleanUp{p};
  RestService service(p.Path());
  service.Start();
  ExpectStreamedStatistics(p, "engine:\n  watch: true\n  stats_interval: 1s\n  socket: unix://" +
                                  service.Socket() + "\n");
}

}  // namespace
}  // namespace corvath::realtest
