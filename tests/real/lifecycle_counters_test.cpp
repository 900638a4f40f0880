// The lifecycle counters on the real engine's event stream: a unit's
// container removed and created again under its name, one that dies with
// code 3, one the kernel kills for memory, each a series per name.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "real_engine.h"

namespace corvath::realtest {
namespace {

// The counts of name by event, and the unit label each carries.
struct Counts {
  std::map<std::string, double> byEvent;
  std::map<std::string, std::string> units;  // event -> systemd_unit
  int series = 0;
};

Counts CountsOf(const Exposition& e, const std::string& name) {
  Counts c;
  for (const Sample* s : e.Family("podman_container_lifecycle_events_total")) {
    if (s->labels.at("name") != name) continue;
    ++c.series;
    c.byEvent[s->labels.at("event")] = s->value;
    c.units[s->labels.at("event")] = s->labels.count("systemd_unit") ? s->labels.at("systemd_unit") : "<none>";
  }
  return c;
}

struct RemoveAll {
  const EventsWrapper& p;
  // One at a time: `rm` stops at a name that is gone ("life" is by then)
  // and would leave the others on the shared engine.
  ~RemoveAll() {
    for (const char* name : {"life", "failing", "oomer"}) RunCommand(p.Path(), {"rm", "-f", "-t", "0", name});
  }
};

TEST(RealLifecycleCounters, ANameKeepsOneSeriesAcrossItsRecreations) {
  REQUIRE_REAL_ENGINE();
  EventsWrapper p;
  RemoveAll removeAll{p};
  Corvath corvath(p.Path(), "debug",
                  "engine:\n  watch: true\ncontainers:\n  lifecycle_counters: true\n"
                  "  labels_on_every_family: [systemd_unit]\n  include: \"life|failing|oomer\"\n");
  ASSERT_EQ(corvath.Scrape().status, 200) << corvath.Diagnostics();
  // As a unit made by `podman generate systemd --new` restarts its container.
  for (int i = 0; i < 3; ++i) {
    p.Podman({"run", "-d", "--name", "life", "--label", "PODMAN_SYSTEMD_UNIT=life.service",
              "localhost/corvath-busybox:latest", "sleep", "100000"});
    p.Podman({"rm", "-f", "-t", "0", "life"});
  }
  auto failing = RunCommand(p.Path(), {"run", "--name", "failing", "localhost/corvath-busybox:latest", "sh", "-c", "exit 3"});
  ASSERT_EQ(failing.status, 3) << failing.err;
  auto oomer = RunCommand(p.Path(), {"run", "--name", "oomer", "-m", "32m", "localhost/corvath-busybox:latest", "sh", "-c",
                                     "dd if=/dev/zero of=/dev/shm/fill bs=1M count=200"});
  ASSERT_EQ(oomer.status, 137) << oomer.err;

  Exposition e;
  for (int i = 0; i < 40; ++i) {
    auto scrape = corvath.Scrape();
    ASSERT_EQ(scrape.status, 200) << corvath.Diagnostics();
    e = ParseExposition(scrape.body);
    if (CountsOf(e, "life").byEvent["remove"] == 3 && CountsOf(e, "oomer").byEvent["died"] == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const Counts life = CountsOf(e, "life");
  EXPECT_EQ(life.series, 6) << corvath.Diagnostics();
  for (const char* event : {"create", "start", "died", "remove"}) EXPECT_EQ(life.byEvent.at(event), 3) << event;
  EXPECT_EQ(life.byEvent.at("restart"), 0);
  for (const auto& [event, unit] : life.units) EXPECT_EQ(unit, "life.service") << event;

  const Counts failed = CountsOf(e, "failing");
  EXPECT_EQ(failed.series, 6);
  EXPECT_EQ(failed.byEvent.at("died"), 1);
  EXPECT_EQ(failed.units.at("died"), "");

  // Counted as the engine reports it: Podman 4.3.1 under runc on hybrid
  // cgroups tells the kernel's kill as a death alone, with no oom event and
  // OOMKilled false; an engine that sees the kill tells both.
  auto killed = RunCommand(p.Path(), {"inspect", "oomer", "--format", "{{.State.OOMKilled}}"});
  ASSERT_EQ(killed.status, 0) << killed.err;
  const Counts oom = CountsOf(e, "oomer");
  EXPECT_EQ(oom.byEvent.at("died"), 1) << corvath.Diagnostics();
  EXPECT_EQ(oom.byEvent.at("oom"), killed.out.starts_with("true") ? 1 : 0) << killed.out;

  // The include filter holds by name: the engine's other containers have no series.
  for (const Sample* s : e.Family("podman_container_lifecycle_events_total")) {
    EXPECT_TRUE(s->labels.at("name") == "life" || s->labels.at("name") == "failing" || s->labels.at("name") == "oomer")
        << s->labels.at("name");
  }
}

}  // namespace
}  // namespace corvath::realtest
