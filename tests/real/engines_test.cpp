// One corvath reading three real engines at once: the shared engine's REST
// service, the REST service of a second private engine with storage of its
// own, and the shared engine's tool. Each engine's containers appear under
// its engine label exactly as its own `ps` lists them; a service stopped
// fails that engine alone.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "real_engine.h"

namespace corvath::realtest {
namespace {

// A second private engine holding two created containers.
class SecondEngine : public PrivateEngine {
 public:
  SecondEngine() {
    for (const std::string name : {"second-one", "second-two"}) {
      if (!problem_.empty()) return;
      if (auto r = RunCommand(Wrapper(), {"create", "--name", name, "localhost/corvath-busybox:latest", "true"});
          r.status != 0) {
        problem_ = "podman create " + name + " failed: " + r.err;
      }
    }
  }
};

// The container names an engine's own `ps -a` lists.
std::set<std::string> PsNames(const std::string& wrapper) {
  auto r = RunCommand(wrapper, {"ps", "-a", "--format", "{{.Names}}"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> names;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) names.insert(line);
  }
  return names;
}

std::set<std::string> InfoNames(const Exposition& e, const std::string& engine) {
  std::set<std::string> names;
  for (const Sample* s : e.Family("podman_container_info")) {
    if (s->labels.at("engine") == engine) names.insert(s->labels.at("name"));
  }
  return names;
}

std::map<std::string, double> Successes(const Exposition& e) {
  std::map<std::string, double> out;
  for (const Sample* s : e.Family("podman_scrape_collector_success")) out[s->labels.at("engine")] = s->value;
  return out;
}

TEST(RealEngines, EachEngineShowsItsOwnContainersAndFailsAlone) {
  REQUIRE_REAL_ENGINE();
  SecondEngine second;
  ASSERT_EQ(second.Problem(), "");
  const std::string sharedWrapper = RealEngine::Get().Wrapper();
  RestService sharedService(sharedWrapper), secondService(second.Wrapper());
  sharedService.Start();
  secondService.Start();

  Corvath corvath(sharedWrapper, "debug",
                  "engine:\n  mode: fast\nengines:\n  - {name: shared, socket: \"unix://" + sharedService.Socket() +
                      "\"}\n  - {name: second, socket: " + secondService.Socket() + "}\n  - {name: tool}\n");
  auto r = corvath.Scrape();
  ASSERT_EQ(r.status, 200) << corvath.Diagnostics();
  Exposition both = ParseExposition(r.body);
  EXPECT_TRUE(both.problems.empty()) << r.body;
  const std::map<std::string, double> allUp = {{"second", 1}, {"shared", 1}, {"tool", 1}};
  EXPECT_EQ(Successes(both), allUp) << corvath.Diagnostics();

  const std::set<std::string> sharedNames = PsNames(sharedWrapper), secondNames = PsNames(second.Wrapper());
  EXPECT_EQ(secondNames, (std::set<std::string>{"second-one", "second-two"}));
  EXPECT_EQ(InfoNames(both, "shared"), sharedNames);
  EXPECT_EQ(InfoNames(both, "tool"), sharedNames);
  EXPECT_EQ(InfoNames(both, "second"), secondNames);
  for (const auto& s : both.samples) EXPECT_EQ(s.labels.count("engine"), 1u) << s.name;

  secondService.Stop();
  auto after = corvath.Scrape();
  ASSERT_EQ(after.status, 200) << corvath.Diagnostics();
  Exposition oneDown = ParseExposition(after.body);
  EXPECT_EQ(Successes(oneDown), (std::map<std::string, double>{{"second", 0}, {"shared", 1}, {"tool", 1}}));
  EXPECT_EQ(InfoNames(oneDown, "shared"), sharedNames);
  EXPECT_EQ(InfoNames(oneDown, "tool"), sharedNames);
  EXPECT_TRUE(InfoNames(oneDown, "second").empty());
  EXPECT_TRUE(corvath.Proc().WaitForStderr("engine=second")) << corvath.Diagnostics();
}

}  // namespace
}  // namespace corvath::realtest
