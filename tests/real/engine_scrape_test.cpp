// One scrape of corvath against the real engine, checked against what the
// engine itself prints for the same objects.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "real_engine.h"

namespace corvath::realtest {
namespace {

// Unix seconds of the zero time: what the engine prints for "never".
constexpr double kNever = -62135596800;

// Each test compares the stored scrape with listings it asks the engine for later, so the
// comparison holds only while the engine's objects stay as they were. Tests here must not add,
// start or remove anything.
class RealScrape : public ::testing::Test {
 protected:
  // One corvath, one scrape and the engine's own listings per test process.
  static void SetUpTestSuite() {
    // Without a usable engine nothing is created and the pointers stay null, so SetUp has to end
    // each test before it touches them.
    if (!RealEngine::Get().Problem().empty()) return;
    corvath_ = new Corvath(RealEngine::Get().Wrapper());
    auto r = corvath_->Scrape();
    status_ = r.status;
    // Kept beside the parsed form so that failure messages can print the raw text.
    body_ = r.body;
    expo_ = new Exposition(ParseExposition(r.body));
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also works when the set-up returned early.
    delete corvath_;
    corvath_ = nullptr;
    delete expo_;
    expo_ = nullptr;
  }

  // The order matters: the engine check comes first because the pointers may be null, then the
  // status, then whether every line could be read. The collector's own success comes last, since
  // an answer with status 200 may still report a failed collection. A failed ASSERT here keeps the
  // test body from running.
  void SetUp() override {
    REQUIRE_REAL_ENGINE();
    ASSERT_EQ(status_, 200) << body_ << corvath_->Diagnostics();
    ASSERT_TRUE(expo_->problems.empty()) << "unreadable exposition line: " << expo_->problems.front();
    const Sample* ok = expo_->Find("podman_scrape_collector_success", "collector", "podman");
    ASSERT_NE(ok, nullptr) << body_;
    ASSERT_EQ(ok->value, 1) << "the scrape of the real engine failed\n" << corvath_->Diagnostics();
  }

  const Exposition& Expo() const { return *expo_; }
  std::string Body() const { return body_; }

  // The value of the family's sample whose "id" label is id; fails the test
  // when there is none.
  double Value(const std::string& family, const std::string& id) const {
    const Sample* s = Expo().Find(family, "id", id);
    EXPECT_NE(s, nullptr) << "no " << family << " sample for id " << id;
    // EXPECT_NE lets the test go on. NAN equals nothing, so the caller's comparison fails as well
    // instead of passing on a default.
    return s ? s->value : NAN;
  }

  // Duplicates collapse: equal sets prove that the same objects appear, not that each appears
  // once. A sample without the label makes at() throw.
  static std::set<std::string> LabelSet(const std::vector<const Sample*>& samples, const std::string& label) {
    std::set<std::string> out;
    for (const auto* s : samples) out.insert(s->labels.at(label));
    return out;
  }

  // Static because gtest builds a new fixture object for each test, while the scrape is shared by
  // all of them.
  static inline Corvath* corvath_ = nullptr;
  static inline Exposition* expo_ = nullptr;
  static inline int status_ = 0;
  static inline std::string body_;
};

TEST_F(RealScrape, ContainersCarryTheEngineNamesStatesTimesAndPorts) {
  auto ps = ParseJson(RealEngine::Get().Podman({"ps", "-a", "--format", "json"}));
  ASSERT_TRUE(ps);
  simdjson::dom::array list;
  ASSERT_EQ(ps->root.get_array().get(list), simdjson::SUCCESS);
  // The five containers podman-env.sh makes plus the pod's infra container.
  ASSERT_EQ(list.size(), 6u);
  // Together with the lookup of each ID below, equal counts also rule out series for containers
  // the engine does not list.
  EXPECT_EQ(Expo().Family("podman_container_info").size(), list.size()) << Body();

  // The state numbers of the states the engine set-up produces.
  const std::map<std::string, double> stateNumber{{"running", 2}, {"created", 0}, {"exited", 5}};
  // Filled in the loop and read with operator[] afterwards, where a name that was not listed gives
  // an empty string and so fails the check.
  std::map<std::string, std::string> stateByName;

  for (simdjson::dom::element c : list) {
    const std::string id = Str(c, "Id");
    std::string name;
    simdjson::dom::array names;
    // The simdjson call returns an error code that is zero on success, hence the negation. A
    // container without names keeps an empty name.
    if (!c["Names"].get_array().get(names) && names.size() > 0) name = std::string(names.at(0).get_string().value());
    SCOPED_TRACE("container " + name + " " + id);
    // A full ID has 64 hexadecimal digits; with a shortened one the lookups below would not test
    // the whole-ID label.
    ASSERT_EQ(id.size(), 64u);

    const Sample* info = Expo().Find("podman_container_info", "id", id);
    ASSERT_NE(info, nullptr) << "the container's whole ID is its id label\n" << Body();
    EXPECT_EQ(info->labels.at("name"), name);
    EXPECT_EQ(info->labels.at("image"), Str(c, "Image"));
    EXPECT_EQ(info->labels.at("pod_id"), Str(c, "Pod"));
    EXPECT_EQ(info->labels.at("pod_name"), Str(c, "PodName"));
    EXPECT_EQ(info->value, 1);

    const std::string state = Str(c, "State");
    stateByName[name] = state;
    // Checked first, because at() would throw for a state that is missing from the map.
    ASSERT_TRUE(stateNumber.contains(state)) << "engine state " << state;
    EXPECT_EQ(Value("podman_container_state", id), stateNumber.at(state));
    // A key the engine leaves out becomes NAN and fails the comparison.
    EXPECT_EQ(Value("podman_container_exit_code", id), Num(c, "ExitCode").value_or(NAN));

    // Times: the engine's own seconds; "never" gives no sample at all.
    EXPECT_EQ(Value("podman_container_created_seconds", id), std::trunc(Num(c, "Created").value_or(NAN)));
    for (auto [key, family] : {std::pair{"StartedAt", "podman_container_started_seconds"},
                               std::pair{"ExitedAt", "podman_container_exited_seconds"}}) {
      double t = Num(c, key).value_or(NAN);
      const Sample* s = Expo().Find(family, "id", id);
      // A missing key gives NAN, which differs from kNever, so it goes to the other branch and
      // fails there instead of counting as never.
      if (t == kNever) {
        EXPECT_EQ(s, nullptr) << family << " for a container whose " << key << " is unset";
      } else {
        ASSERT_NE(s, nullptr) << family;
        // The fraction is cut, not rounded: 12.9 from the engine has to show as 12.
        EXPECT_EQ(s->value, std::trunc(t)) << family;
      }
    }
    // Every sample of the container carries the same pod labels.
    for (const auto* s : Expo().Family("podman_container_state")) {
      if (s->labels.at("id") != id) continue;
      EXPECT_EQ(s->labels.at("pod_id"), Str(c, "Pod"));
      EXPECT_EQ(s->labels.at("pod_name"), Str(c, "PodName"));
    }
  }

  // What podman-env.sh made, as the exporter shows it.
  EXPECT_EQ(stateByName["web"], "running");
  EXPECT_EQ(stateByName["fresh"], "created");
  EXPECT_EQ(stateByName["failed"], "exited");
  // Finds a container by name, as its ID is not known beforehand. A missing one records a failure
  // and gives null, which callers must test before use. The pointer leads into the shared
  // exposition and lasts until the suite ends.
  auto byName = [&](const std::string& name) {
    for (const auto* s : Expo().Family("podman_container_info")) {
      if (s->labels.at("name") == name) return s;
    }
    ADD_FAILURE() << "no container named " << name;
    // The cast gives both return statements the same type; with a bare nullptr the lambda's return
    // type could not be deduced.
    return static_cast<const Sample*>(nullptr);
  };
  const Sample* failed = byName("failed");
  ASSERT_NE(failed, nullptr);
  // The failed container ends with code 3 and has an exit time. The fresh one was created but not
  // started, so it must have no start time at all, not the zero time.
  EXPECT_EQ(Value("podman_container_exit_code", failed->labels.at("id")), 3);
  EXPECT_NE(Expo().Find("podman_container_exited_seconds", "id", failed->labels.at("id")), nullptr);
  const Sample* fresh = byName("fresh");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Expo().Find("podman_container_started_seconds", "id", fresh->labels.at("id")), nullptr);

  const Sample* web = byName("web");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->labels.at("ports"), "127.0.0.1:" + std::to_string(RealEngine::Get().PublishedPort()) + "->80/tcp");
  for (const char* name : {"sleeper", "fresh", "failed", "podded"}) {
    // byName has already recorded a failure for a missing container, so null is just passed over.
    if (const Sample* s = byName(name)) {
      EXPECT_EQ(s->labels.at("ports"), "") << name;
    }
  }
  // The listing names a container's pod by ID; Podman 4.3 fills "PodName"
  // only for "ps --pod", so the pod's name stays empty here.
  auto pods = ParseJson(RealEngine::Get().Podman({"pod", "ls", "--format", "json"}));
  ASSERT_TRUE(pods);
  const Sample* podded = byName("podded");
  ASSERT_NE(podded, nullptr);
  EXPECT_EQ(podded->labels.at("pod_id"), Str(pods->root.at(0), "Id"));
}

TEST_F(RealScrape, StatisticsOfTheEngineReachEveryContainer) {
  auto ps = ParseJson(RealEngine::Get().Podman({"ps", "-a", "--format", "json"}));
  ASSERT_TRUE(ps);
  const char* statsFamilies[] = {
      "podman_container_mem_usage_bytes",        "podman_container_mem_limit_bytes",
      "podman_container_cpu_seconds_total",      "podman_container_cpu_system_seconds_total",
      "podman_container_pids",                   "podman_container_block_input_total",
      "podman_container_block_output_total",     "podman_container_net_input_total",
      "podman_container_net_output_total",       "podman_container_net_input_packets_total",
      "podman_container_net_output_packets_total", "podman_container_net_input_dropped_total",
      "podman_container_net_output_dropped_total", "podman_container_net_input_errors_total",
      "podman_container_net_output_errors_total",
  };
  // Iterating over the result directly throws if the root is not an array, and that fails the
  // test.
  for (simdjson::dom::element c : ps->root.get_array()) {
    const std::string id = Str(c, "Id");
    SCOPED_TRACE("container " + id);
    for (const char* family : statsFamilies) {
      // This holds for containers that are not running too: they show zeros, not gaps in the
      // series.
      EXPECT_NE(Expo().Find(family, "id", id), nullptr) << family;
    }
    // The engine names containers by their short ID in the statistics: a
    // running container only shows its live figures when the merge by that
    // short ID worked.
    if (Str(c, "State") == "running") {
      EXPECT_GE(Value("podman_container_pids", id), 1);
      EXPECT_GT(Value("podman_container_mem_usage_bytes", id), 0);
      EXPECT_GT(Value("podman_container_mem_limit_bytes", id), 0);
      EXPECT_GT(Value("podman_container_cpu_seconds_total", id), 0);
    } else {
      EXPECT_EQ(Value("podman_container_pids", id), 0);
      EXPECT_EQ(Value("podman_container_mem_usage_bytes", id), 0);
    }
  }
  for (const char* counter : {"podman_container_cpu_seconds_total", "podman_container_net_input_total",
                              "podman_container_block_output_total"}) {
    EXPECT_EQ(Expo().types.at(counter), "counter") << counter;
  }
  // Memory use can fall again, unlike the totals above, so it must not be typed as a counter.
  EXPECT_EQ(Expo().types.at("podman_container_mem_usage_bytes"), "gauge");
}

TEST_F(RealScrape, HealthAndSizesComeOnlyFromWhatTheInspectionGave) {
  auto ps = ParseJson(RealEngine::Get().Podman({"ps", "-a", "--format", "json"}));
  ASSERT_TRUE(ps);
  for (simdjson::dom::element c : ps->root.get_array()) {
    const std::string id = Str(c, "Id");
    SCOPED_TRACE("container " + id);
    auto inspect = ParseJson(RealEngine::Get().Podman({"inspect", id}));
    ASSERT_TRUE(inspect);
    // The inspection prints an array even for a single ID, hence the first element.
    simdjson::dom::element first = inspect->root.at(0);

    // No container here has a health check: the engine prints an empty
    // health status, which is "unknown".
    std::string_view health;
    // A missing key anywhere along the chain gives an error, so this shows that the status is
    // present and empty, not absent.
    ASSERT_EQ(first["State"]["Health"]["Status"].get_string().get(health), simdjson::SUCCESS);
    ASSERT_EQ(health, "");
    EXPECT_EQ(Value("podman_container_health", id), -1);

    // Without --size the engine prints no sizes; a size sample then would be
    // made up.
    for (auto [key, family] : {std::pair{"SizeRootFs", "podman_container_rootfs_size_bytes"},
                               std::pair{"SizeRw", "podman_container_rw_size_bytes"}}) {
      // Without the key there is no value, and both cases are checked: a size must match its
      // sample, and no size must mean no sample.
      auto size = Num(first, key);
      const Sample* s = Expo().Find(family, "id", id);
      if (size) {
        ASSERT_NE(s, nullptr) << family;
        EXPECT_EQ(s->value, std::trunc(*size)) << family;
      } else {
        EXPECT_EQ(s, nullptr) << family << " without a " << key << " from the engine";
      }
    }
  }
}

TEST_F(RealScrape, ImagesMatchTheEngineListing) {
  auto images = ParseJson(RealEngine::Get().Podman({"images", "--format", "json"}));
  ASSERT_TRUE(images);
  std::set<std::string> engineIds;
  for (simdjson::dom::element img : images->root.get_array()) {
    // Image series carry the shortened ID, unlike the container series, so the engine's ID is
    // shortened before the lookup.
    const std::string id = Short(Str(img, "Id"));
    engineIds.insert(id);
    SCOPED_TRACE("image " + Str(img, "Id"));
    const Sample* info = Expo().Find("podman_image_info", "id", id);
    ASSERT_NE(info, nullptr) << Body();
    EXPECT_EQ(info->labels.at("digest"), Str(img, "Digest"));
    EXPECT_EQ(info->labels.at("parent_id"), Short(Str(img, "ParentId")));
    EXPECT_EQ(Value("podman_image_size", id), Num(img, "Size").value_or(NAN));
    EXPECT_EQ(Value("podman_image_created_seconds", id), Num(img, "Created").value_or(NAN));
  }
  // The loop shows that each engine image has its series; comparing the sets also catches series
  // for images the engine does not have.
  EXPECT_EQ(LabelSet(Expo().Family("podman_image_info"), "id"), engineIds);
  EXPECT_EQ(LabelSet(Expo().Family("podman_image_size"), "id"), engineIds);

  // The imported image's first name splits into repository and tag.
  bool found = false;
  for (const auto* s : Expo().Family("podman_image_info")) {
    // The name localhost/corvath-busybox:latest has to give this repository and the tag below;
    // comparing the whole text also shows that the host part is kept.
    if (s->labels.at("repository") != "localhost/corvath-busybox") continue;
    found = true;
    EXPECT_EQ(s->labels.at("tag"), "latest");
  }
  EXPECT_TRUE(found) << "no image with repository localhost/corvath-busybox\n" << Body();
}

TEST_F(RealScrape, PodsMatchTheEngineWithTheirContainers) {
  auto pods = ParseJson(RealEngine::Get().Podman({"pod", "ls", "--format", "json"}));
  ASSERT_TRUE(pods);
  simdjson::dom::array list;
  ASSERT_EQ(pods->root.get_array().get(list), simdjson::SUCCESS);
  // Exactly one pod, so taking the first element below cannot pick the wrong one.
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(Expo().Family("podman_pod_info").size(), 1u) << Body();

  simdjson::dom::element pod = list.at(0);
  // Two forms of one ID are needed: the short one finds the pod's own series, the whole one
  // matches the pod_id label of its containers.
  const std::string whole = Str(pod, "Id"), id = Short(whole);
  const Sample* info = Expo().Find("podman_pod_info", "id", id);
  ASSERT_NE(info, nullptr) << Body();
  EXPECT_EQ(info->labels.at("name"), "corvath-pod");
  EXPECT_EQ(info->labels.at("infra_id"), Short(Str(pod, "InfraId")));

  EXPECT_EQ(Str(pod, "Status"), "Running");
  // Pods have their own state numbers: a running pod is 4, while a running container is 2.
  EXPECT_EQ(Value("podman_pod_state", id), 4);

  // The infra container and "podded"; the container families agree.
  EXPECT_EQ(Value("podman_pod_containers", id), 2);
  size_t inPod = 0;
  // The comparison adds 1 for each container in the pod and 0 for the others.
  for (const auto* s : Expo().Family("podman_container_info")) inPod += s->labels.at("pod_id") == whole;
  EXPECT_EQ(inPod, 2u);

  // The pod listing gives the time as text, not as the number the container listing has, so it is
  // turned into seconds before comparing.
  auto created = Rfc3339Seconds(Str(pod, "Created"));
  ASSERT_TRUE(created) << Str(pod, "Created");
  EXPECT_EQ(Value("podman_pod_created_seconds", id), static_cast<double>(*created));
}

TEST_F(RealScrape, NetworksAndVolumesMatchTheEngine) {
  auto networks = ParseJson(RealEngine::Get().Podman({"network", "ls", "--format", "json"}));
  ASSERT_TRUE(networks);
  std::set<std::string> engineIds;
  for (simdjson::dom::element n : networks->root.get_array()) {
    // This listing writes its keys in lower case, while the volume listing below starts them with
    // a capital. The lookup is case-sensitive, so the spellings are not interchangeable.
    const std::string id = Short(Str(n, "id"));
    engineIds.insert(id);
    const Sample* info = Expo().Find("podman_network_info", "id", id);
    ASSERT_NE(info, nullptr) << Body();
    EXPECT_EQ(info->labels.at("name"), Str(n, "name"));
    EXPECT_EQ(info->labels.at("driver"), Str(n, "driver"));
    // The networks here have no labels of their own, so the label must be present but empty.
    EXPECT_EQ(info->labels.at("labels"), "");
    // CNI's "cni-" prefix is not part of the interface the exporter shows.
    std::string iface = Str(n, "network_interface");
    // Searching backwards from position 0 tests only the start of the name: cni-podman0 becomes
    // podman0, and a name without the prefix is compared as it is.
    if (iface.rfind("cni-", 0) == 0) iface = iface.substr(4);
    EXPECT_EQ(info->labels.at("interface"), iface);
  }
  EXPECT_EQ(LabelSet(Expo().Family("podman_network_info"), "id"), engineIds);
  EXPECT_TRUE(engineIds.size() == 2u) << "the default network and corvath-net";

  auto volumes = ParseJson(RealEngine::Get().Podman({"volume", "ls", "--format", "json"}));
  ASSERT_TRUE(volumes);
  std::set<std::string> engineNames;
  for (simdjson::dom::element v : volumes->root.get_array()) {
    const std::string name = Str(v, "Name");
    engineNames.insert(name);
    // Volumes have no ID, so their series are found by name.
    const Sample* info = Expo().Find("podman_volume_info", "name", name);
    ASSERT_NE(info, nullptr) << Body();
    EXPECT_EQ(info->labels.at("driver"), Str(v, "Driver"));
    EXPECT_EQ(info->labels.at("mount_point"), Str(v, "Mountpoint"));
    // A mount point under the test engine's own directory shows that the volume belongs to that
    // engine and not to another one on the machine.
    EXPECT_TRUE(info->labels.at("mount_point").starts_with(RealEngine::Get().Dir()));
    auto created = Rfc3339Seconds(Str(v, "CreatedAt"));
    ASSERT_TRUE(created) << Str(v, "CreatedAt");
    const Sample* c = Expo().Find("podman_volume_created_seconds", "name", name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->value, static_cast<double>(*created));
  }
  // The fixed name comes first, because two empty listings would also be equal in the next check.
  EXPECT_EQ(engineNames, std::set<std::string>{"corvath-data"});
  EXPECT_EQ(LabelSet(Expo().Family("podman_volume_info"), "name"), engineNames);
}

TEST_F(RealScrape, SystemVersionsAreTheEngines) {
  auto info = ParseJson(RealEngine::Get().Podman({"system", "info", "--format", "json"}));
  ASSERT_TRUE(info);
  // Returns the version label of a family's single sample. No sample gives an empty string and
  // several give the first one's label, but either way a failure is recorded.
  auto one = [&](const std::string& family) -> std::string {
    auto samples = Expo().Family(family);
    EXPECT_EQ(samples.size(), 1u) << family << "\n" << Body();
    return samples.empty() ? "" : samples.front()->labels.at("version");
  };
  // These views point into the parsed document, so info must stay alive until the last comparison.
  std::string_view api, buildah, conmon, runtime;
  ASSERT_EQ(info->root["version"]["APIVersion"].get_string().get(api), simdjson::SUCCESS);
  ASSERT_EQ(info->root["host"]["buildahVersion"].get_string().get(buildah), simdjson::SUCCESS);
  ASSERT_EQ(info->root["host"]["conmon"]["version"].get_string().get(conmon), simdjson::SUCCESS);
  ASSERT_EQ(info->root["host"]["ociRuntime"]["version"].get_string().get(runtime), simdjson::SUCCESS);

  EXPECT_EQ(one("podman_system_api_version"), api);
  EXPECT_EQ(one("podman_system_buildah_version"), buildah);
  // The engine prints "conmon version X.Y.Z, commit: ..." and several lines
  // for the runtime; the labels carry the version and the first line.
  ASSERT_TRUE(conmon.starts_with("conmon version ")) << conmon;
  // The prefix is 15 characters long. In "conmon version X.Y.Z, commit: ..." the comma is at
  // position 20, so 20 - 15 = 5 characters remain, which are X.Y.Z.
  std::string_view conmonVersion = conmon.substr(15, conmon.find(',') - 15);
  EXPECT_EQ(one("podman_system_conmon_version"), conmonVersion);
  // If the text has only one line, find gives npos and the whole text is compared.
  EXPECT_EQ(one("podman_system_runtime_version"), runtime.substr(0, runtime.find('\n')));
  EXPECT_TRUE(one("podman_system_runtime_version").starts_with("runc version ")) << Body();
}

// name{labels} -> value of every sample.
std::map<std::string, double> Values(const Exposition& e) {
  std::map<std::string, double> out;
  for (const auto& s : e.samples) {
    // A sample x with the label a set to 1 gets the key x{a="1",}. Two samples with the same key
    // would collapse into one, and the later value would win.
    std::string key = s.name + "{";
    for (const auto& [k, v] : s.labels) key += k + "=\"" + v + "\",";
    out[key + "}"] = s.value;
  }
  return out;
}

// Two exporters, one with the default settings and one in fast mode, read the same engine one
// after the other and must agree on series, types and steady values. The test does not use the
// RealScrape fixture, so it checks for the engine itself.
TEST(RealFastMode, ExposesWhatOneCommandAtATimeExposes) {
  REQUIRE_REAL_ENGINE();
  Corvath sequential(RealEngine::Get().Wrapper());
  Corvath fast(RealEngine::Get().Wrapper(), "debug", "engine:\n  mode: fast\n");
  auto a = sequential.Scrape(), b = fast.Scrape();
  ASSERT_EQ(a.status, 200) << sequential.Diagnostics();
  ASSERT_EQ(b.status, 200) << fast.Diagnostics();
  const Exposition one = ParseExposition(a.body), together = ParseExposition(b.body);
  // Checking the fast side is enough: the success value is not among the moving ones, so the loop
  // below holds the other scrape to the same 1.
  const Sample* ok = together.Find("podman_scrape_collector_success", "collector", "podman");
  ASSERT_TRUE(ok && ok->value == 1) << fast.Diagnostics();

  // The value loop below walks only the first scrape's series, so this check is what catches extra
  // ones in fast mode.
  EXPECT_EQ(together.SeriesKeys(), one.SeriesKeys());
  EXPECT_EQ(together.types, one.types);
  // Running containers' statistics move between two scrapes; everything
  // else must be equal.
  const std::set<std::string> moving = {
      "podman_scrape_collector_duration_seconds", "podman_container_cpu_seconds_total",
      "podman_container_cpu_system_seconds_total", "podman_container_mem_usage_bytes", "podman_container_pids",
      "podman_container_net_input_total", "podman_container_net_output_total",
      "podman_container_net_input_packets_total", "podman_container_net_output_packets_total",
      "podman_container_block_input_total", "podman_container_block_output_total"};
  auto fastValues = Values(together);
  size_t compared = 0;
  for (const auto& [key, value] : Values(one)) {
    // The set holds bare family names, so the key is cut at the brace: x{a="1",} is looked up as
    // x, whatever its labels.
    if (moving.contains(key.substr(0, key.find('{')))) continue;
    auto found = fastValues.find(key);
    // This has to be an ASSERT, because the iterator is dereferenced on the next line.
    ASSERT_NE(found, fastValues.end()) << key;
    EXPECT_EQ(found->second, value) << key;
    ++compared;
  }
  // Keeps the test from passing when nearly everything was skipped or there was little to compare.
  EXPECT_GT(compared, 20u);
}

}  // namespace
}  // namespace corvath::realtest
