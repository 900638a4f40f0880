// corvath reading the real engine through its REST service
// (`podman system service` on a socket of this test's own, over the same
// private storage, run state and network config as the tool), checked
// against corvath reading the same objects with the tool.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "real_engine.h"

namespace corvath::realtest {
namespace {

namespace fs = std::filesystem;

// An engine tool that fails every command and notes that it was run: in
// socket mode no command may run at all.
class RefusingTool {
 public:
  RefusingTool() : dir_(testsupport::MakeTempDir()) {
    testsupport::WriteFile(dir_ + "/podman", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/calls.log\"\nexit 125\n",
                           0755);
    testsupport::WriteFile(dir_ + "/podman-real", "");  // where Corvath mounts the real binary
  }
  std::string Path() const { return dir_ + "/podman"; }
  std::string Calls() const { return fs::exists(dir_ + "/calls.log") ? testsupport::ReadFile(dir_ + "/calls.log") : ""; }

 private:
  std::string dir_;
};

std::string SocketConfig(const RestService& service) { return "engine:\n  socket: unix://" + service.Socket() + "\n"; }

double Success(const Exposition& e) {
  const Sample* ok = e.Find("podman_scrape_collector_success", "collector", "podman");
  return ok ? ok->value : NAN;
}

// Families whose values move between two readings, and those the tool only
// gives as rounded text ("254kB / 25.28GB").
const std::set<std::string> kStatistics = {
    "podman_container_mem_usage_bytes",   "podman_container_mem_limit_bytes",  "podman_container_cpu_seconds_total",
    "podman_container_pids",              "podman_container_block_input_total", "podman_container_block_output_total",
    "podman_container_net_input_total",   "podman_container_net_output_total",
};
// Families the tool cannot give at all: zero there, real here.
const std::set<std::string> kSocketOnly = {
    "podman_container_cpu_system_seconds_total",  "podman_container_net_input_packets_total",
    "podman_container_net_output_packets_total",  "podman_container_net_input_dropped_total",
    "podman_container_net_output_dropped_total",  "podman_container_net_input_errors_total",
    "podman_container_net_output_errors_total",
};

// name{labels} with the tool's empty pod_name filled in from the pod's ID,
// as the service names it.
std::string Key(const Sample& s, const std::map<std::string, std::string>& podNames) {
  std::string key = s.name + "{";
  for (const auto& [label, value] : s.labels) {
    std::string v = value;
    if (label == "pod_name" && v.empty() && s.labels.count("pod_id") && !s.labels.at("pod_id").empty()) {
      v = podNames.at(s.labels.at("pod_id"));
    }
    key += label + "=\"" + v + "\",";
  }
  return key + "}";
}

std::map<std::string, const Sample*> ByKey(const Exposition& e, const std::map<std::string, std::string>& podNames) {
  std::map<std::string, const Sample*> out;
  for (const auto& s : e.samples) {
    if (s.name.starts_with("podman_scrape_")) continue;
    out[Key(s, podNames)] = &s;
  }
  return out;
}

TEST(RealSocket, ExposesWhatTheToolExposesForTheSameObjects) {
  REQUIRE_REAL_ENGINE();
  RestService service;
  service.Start();
  RefusingTool refusing;
  Corvath tool(RealEngine::Get().Wrapper());
  Corvath socket(refusing.Path(), "debug", SocketConfig(service));

  // The service's reading sits between two of the tool's.
  const Exposition before = ParseExposition(tool.Scrape().body);
  const auto answer = socket.Scrape();
  const Exposition viaSocket = ParseExposition(answer.body);
  const Exposition after = ParseExposition(tool.Scrape().body);
  ASSERT_EQ(Success(before), 1) << tool.Diagnostics();
  ASSERT_EQ(Success(viaSocket), 1) << answer.body << socket.Diagnostics();
  ASSERT_EQ(Success(after), 1) << tool.Diagnostics();
  EXPECT_EQ(refusing.Calls(), "") << "socket mode ran the engine tool";

  EXPECT_EQ(viaSocket.FamilyNames(), before.FamilyNames());
  EXPECT_EQ(viaSocket.types, before.types);

  std::map<std::string, std::string> podNames;
  auto pods = ParseJson(RealEngine::Get().Podman({"pod", "ls", "--format", "json"}));
  for (simdjson::dom::element p : pods->root.get_array()) podNames[Str(p, "Id")] = Str(p, "Name");

  auto tool1 = ByKey(before, podNames), tool2 = ByKey(after, podNames), rest = ByKey(viaSocket, podNames);
  std::set<std::string> toolKeys, restKeys;
  for (const auto& [k, _] : tool1) toolKeys.insert(k);
  for (const auto& [k, _] : rest) restKeys.insert(k);
  ASSERT_EQ(restKeys, toolKeys);

  int running = 0;
  for (const auto& [key, s] : rest) {
    SCOPED_TRACE(key);
    const double a = tool1.at(key)->value, b = tool2.count(key) ? tool2.at(key)->value : a;
    if (kSocketOnly.count(s->name)) {
      EXPECT_EQ(a, 0);
      EXPECT_GE(s->value, 0);
    } else if (kStatistics.count(s->name)) {
      const double low = std::min(a, b), high = std::max(a, b);
      const double tolerance = std::max(1.0, high * 2e-3);  // four significant digits, then units
      EXPECT_GE(s->value, low - tolerance);
      EXPECT_LE(s->value, high + tolerance);
    } else {
      EXPECT_EQ(s->value, a);
    }
  }
  // CPU system time is real, not a made-up 0. The kernel splits CPU time
  // into user and system by sampling ticks, so an idle container (a pod's
  // infra container, a sleeper) may rightly have none: one running
  // container with some is the proof.
  int withSystemTime = 0;
  for (const Sample* s : viaSocket.Family("podman_container_cpu_system_seconds_total")) {
    const Sample* state = viaSocket.Find("podman_container_state", "id", s->labels.at("id"));
    ASSERT_NE(state, nullptr);
    if (state->value == 2) {
      ++running;
      if (s->value > 0) ++withSystemTime;
    }
  }
  EXPECT_GE(running, 3);
  EXPECT_GE(withSystemTime, 1);
}

TEST(RealSocket, SurvivesTheServiceGoingAwayAndHanging) {
  REQUIRE_REAL_ENGINE();
  RestService service;
  service.Start();
  RefusingTool refusing;
  Corvath socket(refusing.Path(), "debug", SocketConfig(service));
  ASSERT_EQ(Success(ParseExposition(socket.Scrape().body)), 1) << socket.Diagnostics();

  // Gone: the scrape fails with the socket named, the exporter keeps serving.
  service.Stop();
  auto down = socket.Scrape();
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(Success(ParseExposition(down.body)), 0) << down.body;
  // The collectors' failure lines go to standard error.
  EXPECT_NE(socket.Proc().Stderr().find("cannot connect to the engine's REST service at " + service.Socket()),
            std::string::npos)
      << socket.Diagnostics();
  EXPECT_EQ(testsupport::HttpGet(socket.Port(), "/healthz").status, 200);

  // Back again: the next scrape reconnects.
  service.Start();
  EXPECT_EQ(Success(ParseExposition(socket.Scrape().body)), 1) << socket.Diagnostics();

  // Hung: the scrape's announced time-out ends the wait.
  service.Freeze(true);
  const auto started = std::chrono::steady_clock::now();
  auto hung = socket.Scrape({{"X-Prometheus-Scrape-Timeout-Seconds", "3"}});
  const auto took = std::chrono::steady_clock::now() - started;
  service.Freeze(false);
  EXPECT_EQ(hung.status, 200);
  EXPECT_EQ(Success(ParseExposition(hung.body)), 0) << hung.body;
  EXPECT_LT(took, 25s) << "the hung service was waited for";
  EXPECT_EQ(Success(ParseExposition(socket.Scrape().body)), 1) << socket.Diagnostics();
  EXPECT_EQ(refusing.Calls(), "");
}

}  // namespace
}  // namespace corvath::realtest
