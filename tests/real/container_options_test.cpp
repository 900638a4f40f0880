// The containers keys against a real engine of this test's own (the shared
// one must not change): a container restarted on failure, one limited to
// half a CPU and one with labels, read with the tool and through the REST
// service and checked against what `podman inspect` prints for them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "real_engine.h"

namespace corvath::realtest {
namespace {

namespace fs = std::filesystem;

// Every container here runs this image with sh or sleep from inside it, so the private engine must
// already hold it under this name.
const std::string kImage = "localhost/corvath-busybox:latest";

// A private engine with the three containers, removed at the end of the
// suite.
class OwnEngine : public PrivateEngine {
 public:
  // Failures are kept in problem_ instead of thrown, and SetUp turns them into a failed assertion
  // in each test. A problem left by the base class ends the work here, since there is no usable
  // engine to run containers on.
  OwnEngine() {
    if (!problem_.empty()) return;
    for (const std::vector<std::string>& args : {
             // Each run fails after a second, so on-failure:2 gives three runs in all: the first
             // and two restarts. That fixes the restart count at 2.
             std::vector<std::string>{"run", "-d", "--name", "flaky", "--restart=on-failure:2", kImage, "sh", "-c",
                                      "sleep 1; exit 1"},
             {"run", "-d", "--name", "limited", "--cpus=0.5", kImage, "sleep", "100000"},
             {"run", "-d", "--name", "labelled", "--label", "app=web", "--label", "com.docker.compose.project=shop",
              kImage, "sleep", "100000"},
         }) {
      if (auto r = RunCommand(Wrapper(), args); r.status != 0) {
        // args[3] is the value after --name, so a new entry must keep the order run, -d, --name,
        // NAME for this message to name the right container.
        problem_ = "podman " + args[3] + " failed: " + r.err;
        return;
      }
    }
    // Done restarting: exited after its last permitted restart.
    for (int i = 0; i < 120; ++i) {
      // Both parts matter: the container is also briefly down between restarts, and a scrape taken
      // then would race with a count still rising. The wait is 120 rounds of 500 ms, about a
      // minute plus the time of the commands.
      auto r = RunCommand(Wrapper(), {"inspect", "--format", "{{.State.Status}} {{.RestartCount}}", "flaky"});
      if (r.out == "exited 2\n") return;
      std::this_thread::sleep_for(500ms);
    }
    problem_ = "flaky did not end after two restarts";
  }
};

// The parameter picks how corvath reads the engine: true goes through the REST service, false
// through the command-line tool. All tests share one engine, so whatever a test adds to it must be
// gone when the test ends.
class RealContainerOptions : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    // Without root engine_ stays null, which SetUp reads as the signal to skip.
    if (::getuid() != 0) return;
    engine_ = new OwnEngine();
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  void SetUp() override {
    if (!engine_) GTEST_SKIP() << "the real engine runs rootful: run as root";
    ASSERT_EQ(engine_->Problem(), "");
  }

  // A scrape with extra configuration, through the REST service when the
  // parameter says so.
  Exposition Scrape(const std::string& extra) {
    // extra has to end with a newline and must not have an engine key of its own, because that
    // block is appended as text in socket mode.
    std::string config = extra;
    // Declared before corvath so that it is destroyed after it: the socket stays served for as
    // long as corvath runs.
    std::unique_ptr<RestService> service;
    if (GetParam()) {
      service = std::make_unique<RestService>(engine_->Wrapper());
      service->Start();
      config += "engine:\n  socket: unix://" + service->Socket() + "\n";
    }
    Corvath corvath(engine_->Wrapper(), "debug", config);
    auto r = corvath.Scrape();
    EXPECT_EQ(r.status, 200) << corvath.Diagnostics();
    Exposition expo = ParseExposition(r.body);
    EXPECT_TRUE(expo.problems.empty()) << r.body;
    const Sample* ok = expo.Find("podman_scrape_collector_success", "collector", "podman");
    EXPECT_TRUE(ok && ok->value == 1) << r.body << corvath.Diagnostics();
    return expo;
  }

  // Static because gtest builds a new fixture object for each test, while the engine takes long to
  // prepare and is made once per suite.
  static inline OwnEngine* engine_ = nullptr;
};

TEST_P(RealContainerOptions, ExtraFamiliesAndLabelsAreWhatTheEngineInspectionSays) {
  const Exposition expo = Scrape(
      "containers:\n  extra_families: true\n  engine_labels: ['*']\n  labels_on_every_family: [name, image]\n");
  auto inspected = ParseJson(RunCommand(engine_->Wrapper(), {"inspect", "flaky", "limited", "labelled"}).out);
  ASSERT_TRUE(inspected);
  // The value of the family's one sample whose label is value; NaN and a
  // failure when there is none.
  const auto value = [&](const std::string& family, const std::string& label, const std::string& v) {
    const Sample* s = expo.Find(family, label, v);
    EXPECT_NE(s, nullptr) << family << " " << label << "=" << v;
    // NaN equals nothing, itself included, so a missing sample also fails the caller's comparison
    // instead of dereferencing null. For the same reason value_or(NAN) below cannot match by
    // accident.
    return s ? s->value : NAN;
  };
  size_t checked = 0;
  for (simdjson::dom::element c : simdjson::dom::array(inspected->root.get_array())) {
    const std::string id = Str(c, "Id"), name = Str(c, "Name");
    SCOPED_TRACE(name);
    simdjson::dom::element state = c["State"], host = c["HostConfig"], health = state["Health"];
    EXPECT_EQ(value("podman_container_restarts_total", "id", id), Num(c, "RestartCount").value_or(NAN));
    bool oom = false;
    // simdjson's get returns an error code, so false here means that the field was read.
    ASSERT_FALSE(state["OOMKilled"].get_bool().get(oom));
    EXPECT_EQ(value("podman_container_oom_killed", "id", id), oom ? 1 : 0);
    const double nanos = Num(host, "NanoCpus").value_or(0), quota = Num(host, "CpuQuota").value_or(0),
                 period = Num(host, "CpuPeriod").value_or(0);
    const Sample* cores = expo.Find("podman_container_cpu_limit_cores", "id", id);
    // The limit may be given as nanoseconds of CPU per second or as quota over period: 500000000 /
    // 1e9 and 50000 / 100000 both mean 0.5 cores. With neither set, the family must have no sample
    // for the container, not a zero.
    if (nanos > 0) {
      ASSERT_NE(cores, nullptr);
      EXPECT_DOUBLE_EQ(cores->value, nanos / 1e9);
    } else if (quota > 0 && period > 0) {
      ASSERT_NE(cores, nullptr);
      EXPECT_DOUBLE_EQ(cores->value, quota / period);
    } else {
      EXPECT_EQ(cores, nullptr);
    }
    // None of them has a health check.
    EXPECT_EQ(Str(health, "Status"), "");
    EXPECT_EQ(expo.Find("podman_container_health_failing_streak", "id", id), nullptr);

    // Every family carries name and image; the info family every label.
    for (const char* family : {"podman_container_state", "podman_container_restarts_total"}) {
      const Sample* s = expo.Find(family, "id", id);
      ASSERT_NE(s, nullptr) << family;
      EXPECT_EQ(s->labels.at("name"), name);
      EXPECT_EQ(s->labels.at("image"), Str(c, "ImageName"));
    }
    const Sample* info = expo.Find("podman_container_info", "id", id);
    ASSERT_NE(info, nullptr);
    size_t engineLabels = 0;
    simdjson::dom::object labels;
    // An error here, as when Labels is null, skips the loop and leaves engineLabels at 0, so the
    // info sample must then have no label_ entries.
    if (!c["Config"]["Labels"].get_object().get(labels)) {
      for (auto [key, value] : labels) {
        ++engineLabels;
        std::string label = "label_";
        // Characters other than letters, digits and underscores become underscores:
        // com.docker.compose.project is expected as label_com_docker_compose_project.
        for (char ch : key) label += std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' ? ch : '_';
        ASSERT_TRUE(info->labels.contains(label)) << label;
        EXPECT_EQ(info->labels.at(label), std::string(value.get_string().value()));
      }
    }
    size_t copied = 0;
    for (const auto& [label, value] : info->labels) copied += label.starts_with("label_");
    // The loop above proves that no engine label is missing; equal counts prove that corvath added
    // none the engine does not have.
    EXPECT_EQ(copied, engineLabels);
    ++checked;
  }
  // Guards against an inspection that returned fewer containers, for which the loop would have
  // checked too little and still passed.
  EXPECT_EQ(checked, 3u);
  // What the three were made for.
  EXPECT_EQ(value("podman_container_restarts_total", "name", "flaky"), 2);
  EXPECT_EQ(value("podman_container_cpu_limit_cores", "name", "limited"), 0.5);
  const Sample* labelled = expo.Find("podman_container_info", "name", "labelled");
  ASSERT_NE(labelled, nullptr);
  EXPECT_EQ(labelled->labels.at("label_app"), "web");
  EXPECT_EQ(labelled->labels.at("label_com_docker_compose_project"), "shop");
}

TEST_P(RealContainerOptions, TheUnitAndTheImageIDAreLabelsOfEveryFamily) {
  // As Quadlet and `podman generate systemd` label the containers they run.
  auto made = RunCommand(engine_->Wrapper(), {"run", "-d", "--name", "unit-web", "--label",
                                              "PODMAN_SYSTEMD_UNIT=web.service", kImage, "sleep", "100000"});
  ASSERT_EQ(made.status, 0) << made.err;
  // Removes the container even when an assertion returns early. Left behind, it would block the
  // name for the other parameter's run and add a third container to the count in the exclusion
  // test.
  struct Remove {
    ~Remove() { RunCommand(engine_->Wrapper(), {"rm", "-f", "-t", "0", "unit-web"}); }
  } remove;
  const Exposition expo = Scrape("containers:\n  labels_on_every_family: [systemd_unit, image_id]\n");
  auto inspected = ParseJson(RunCommand(engine_->Wrapper(), {"inspect", "unit-web", "limited"}).out);
  // The elements follow the order of the names given to inspect: unit-web first, then limited.
  const std::string webID = Str(inspected->root.at(0), "Id"), webImage = Str(inspected->root.at(0), "Image");
  const std::string limitedID = Str(inspected->root.at(1), "Id"), limitedImage = Str(inspected->root.at(1), "Image");
  // A full hexadecimal ID; this keeps the image_id comparison below from passing on two empty
  // strings.
  ASSERT_EQ(webImage.size(), 64u);
  for (const char* family : {"podman_container_info", "podman_container_state", "podman_container_exit_code"}) {
    SCOPED_TRACE(family);
    const Sample* web = expo.Find(family, "id", webID);
    const Sample* limited = expo.Find(family, "id", limitedID);
    ASSERT_TRUE(web && limited);
    EXPECT_EQ(web->labels.at("systemd_unit"), "web.service");
    EXPECT_EQ(web->labels.at("image_id"), webImage);
    // A container without a unit still carries the label, with an empty value; at() would throw if
    // it were absent.
    EXPECT_EQ(limited->labels.at("systemd_unit"), "");
    EXPECT_EQ(limited->labels.at("image_id"), limitedImage);
  }
}

TEST_P(RealContainerOptions, AnExcludedContainerHasNoSample) {
  const Exposition expo = Scrape("containers:\n  exclude: 'flak.*'\n");
  const std::string flaky = Str(ParseJson(RunCommand(engine_->Wrapper(), {"inspect", "flaky"}).out)->root.at(0), "Id");
  // With an empty ID the loop below would find no match and pass without testing anything.
  ASSERT_EQ(flaky.size(), 64u);
  for (const auto& s : expo.samples) {
    if (s.labels.contains("id")) {
      EXPECT_NE(s.labels.at("id"), flaky) << s.name;
    }
  }
  // limited and labelled remain. The restarts family is empty for another reason: this
  // configuration does not turn on extra_families.
  EXPECT_EQ(expo.Family("podman_container_info").size(), 2u);
  EXPECT_EQ(expo.Family("podman_container_restarts_total").size(), 0u);
}

// Bool() yields false and true, so each test runs once as Tool and once as Socket.
INSTANTIATE_TEST_SUITE_P(Sources, RealContainerOptions, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Socket" : "Tool"); });

}  // namespace
}  // namespace corvath::realtest
