// The lifecycle counters as a watched engine serves them, fed the event
// stream the real engine (4.3.1) wrote while a unit re-created its container.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "internal/metrics/engine/watched_engine.h"
#include "internal/metrics/podman.h"
#include "model_engine.h"
#include "support/engine_fixture.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace corvath::metrics::watchtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Scrapes a watched engine whose objects come from the model and whose events come from the
// scripted feed. A test has to call Start first, since feed and collector_ are null until then.
class LifecycleWatchTest : public ::testing::Test {
 protected:
  // Builds the chain from feed to collector and returns once the watcher follows the stream. An
  // empty keep leaves out no name.
  void Start(container::Options options, std::function<bool(std::string_view)> keep = {}) {
    counters_ = std::make_shared<lifecycle::Counters>(lifecycle::Options{.keep = keep}, clock_, log.log);
    auto owned = std::make_unique<ScriptedFeed>();
    // Kept as a plain pointer because ownership moves to the engine below. It stays valid as long
    // as collector_ keeps that engine alive.
    feed = owned.get();
    collector_ = NewPodmanCollector(
        logs,
        NewWatchedEngine(std::make_shared<SourceEngine>(ModelSources(model), true), std::move(owned),
                         WatchOptions{.lifecycleCounters = counters_}, log.log),
        options);
    feed->Settle();
  }

  // Hands on the recorded events, one per line of the file. Settle returns only after the last of
  // them was handled, so a scrape made afterwards sees the complete counts.
  void PushCaptured() {
    std::ifstream in(std::string(CORVATH_FIXTURES) + "/diskusage/events_--format_json.txt");
    for (std::string line; std::getline(in, line);) feed->Push(line);
    feed->Settle();
  }

  // Runs a whole scrape and keeps one family of it. The lines aren't sorted, so ElementsAre also
  // checks the order in which the series are written.
  std::vector<std::string> Counted() {
    prometheus::VectorSampleSink sink;
    auto r = collector_->CollectWithError({}, sink);
    // An EXPECT, because ASSERT can be used only in functions that return void.
    EXPECT_TRUE(r) << r.error().Text();
    std::vector<std::string> lines;
    for (const auto& line : testsupport::SampleLines(sink.samples)) {
      if (line.starts_with("podman_container_lifecycle_events_total")) lines.push_back(line);
    }
    return lines;
  }

  std::shared_ptr<Model> model = std::make_shared<Model>();
  testsupport::CapturedLog log{logger::Level::Debug};
  // Initialised from log, so it must stay declared after it.
  const Loggers logs{log.log, log.log};
  std::shared_ptr<testsupport::ManualClock> clock_ = std::make_shared<testsupport::ManualClock>();
  std::shared_ptr<lifecycle::Counters> counters_;
  ScriptedFeed* feed = nullptr;
  // Declared last and so destroyed first, while the model, the log and the counters that the
  // engine works with still exist.
  std::shared_ptr<PodmanCollector> collector_;
};

// Series are kept by name and not by ID: a container created anew under its old name adds to the
// same six series. The captured stream shows this with life, whose two creations end up in one
// count of 2.
TEST_F(LifecycleWatchTest, EachNameKeepsOneSeriesAcrossItsRecreations) {
  Start({});
  // A name has no series until an event tells of it. From then on all six are written, including
  // those still at 0, such as oom below.
  EXPECT_THAT(Counted(), IsEmpty());
  PushCaptured();
  // life was created, died with 3 and removed twice; again restarted once;
  // the kernel killed oomer for memory, which this engine reports as a death
  // with 137 and no oom event.
  EXPECT_THAT(Counted(),
              ElementsAre(R"(podman_container_lifecycle_events_total{name="again",event="create"} 1)",
                          R"(podman_container_lifecycle_events_total{name="again",event="start"} 2)",
                          R"(podman_container_lifecycle_events_total{name="again",event="died"} 2)",
                          R"(podman_container_lifecycle_events_total{name="again",event="oom"} 0)",
                          R"(podman_container_lifecycle_events_total{name="again",event="restart"} 1)",
                          R"(podman_container_lifecycle_events_total{name="again",event="remove"} 1)",
                          R"(podman_container_lifecycle_events_total{name="life",event="create"} 2)",
                          R"(podman_container_lifecycle_events_total{name="life",event="start"} 2)",
                          R"(podman_container_lifecycle_events_total{name="life",event="died"} 2)",
                          R"(podman_container_lifecycle_events_total{name="life",event="oom"} 0)",
                          R"(podman_container_lifecycle_events_total{name="life",event="restart"} 0)",
                          R"(podman_container_lifecycle_events_total{name="life",event="remove"} 2)",
                          R"(podman_container_lifecycle_events_total{name="oomer",event="create"} 1)",
                          R"(podman_container_lifecycle_events_total{name="oomer",event="start"} 1)",
                          R"(podman_container_lifecycle_events_total{name="oomer",event="died"} 1)",
                          R"(podman_container_lifecycle_events_total{name="oomer",event="oom"} 0)",
                          R"(podman_container_lifecycle_events_total{name="oomer",event="restart"} 0)",
                          R"(podman_container_lifecycle_events_total{name="oomer",event="remove"} 1)"));
}

// Two settings at once: keep returns true only for names to be counted, and the unit label is
// added to this family when the options ask for it on every family.
TEST_F(LifecycleWatchTest, TheUnitLabelWhenNamedAndTheFiltersByName) {
  Start({.labelsOnEveryFamily = {container::Options::Label::SystemdUnit}},
        [](std::string_view name) { return name != "again" && name != "oomer"; });
  PushCaptured();
  const auto lines = Counted();
  // One name is left with six events, which makes six lines. Without this check the loop below
  // would also pass on an empty list.
  ASSERT_EQ(lines.size(), 6u);
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with(R"(podman_container_lifecycle_events_total{name="life",event=")")) << line;
    // The closing brace in the pattern shows that the unit is the last label.
    EXPECT_NE(line.find(R"(,systemd_unit="life.service"})"), std::string::npos) << line;
  }
}

// The stream is followed again from just before its last event, so the
// engine sends the last events once more after every reconnection (each
// restart of its REST service): each is counted once.
TEST_F(LifecycleWatchTest, EventsSentAgainAfterAReconnectionAreCountedOnce) {
  Start({});
  // All three times fall in the same second and differ by one microsecond each, so whole seconds
  // couldn't tell a repeated event from a new one.
  const std::string died =
      R"({"ID":"abc","Name":"web","Status":"died","Time":"2100-01-01T00:00:00.000001Z","Type":"container","Attributes":{}})";
  const std::string remove =
      R"({"ID":"abc","Name":"web","Status":"remove","Time":"2100-01-01T00:00:00.000002Z","Type":"container","Attributes":{}})";
  feed->Push(died);
  feed->Push(remove);
  // Waits until both events are counted before the stream ends. ScriptedFeed looks at End before
  // its queue, so lines still waiting would be left for the next stream.
  feed->Settle();
  feed->End();
  // Returns once the watcher has followed the stream again; the events pushed next are the
  // repeats.
  feed->Settle();
  feed->Push(died);
  feed->Push(remove);
  // A later event for a new container of the same name. It must still be counted, so skipping the
  // repeats may not drop everything that follows a reconnection.
  feed->Push(R"({"ID":"def","Name":"web","Status":"create","Time":"2100-01-01T00:00:00.000003Z","Type":"container","Attributes":{}})");
  feed->Settle();
  const auto lines = Counted();
  // Counting the repeats would give 2 here and in the line below.
  EXPECT_THAT(lines, ::testing::Contains(R"(podman_container_lifecycle_events_total{name="web",event="died"} 1)"));
  EXPECT_THAT(lines, ::testing::Contains(R"(podman_container_lifecycle_events_total{name="web",event="remove"} 1)"));
  EXPECT_THAT(lines, ::testing::Contains(R"(podman_container_lifecycle_events_total{name="web",event="create"} 1)"));
}

// These events carry no Time, so they must be counted without one to compare. Three go in, but
// died stays at 1: exec_died is the end of a command run inside the container, not of the
// container.
TEST_F(LifecycleWatchTest, AnOOMEventIsCountedAsTheEngineReportsIt) {
  Start({});
  feed->Push(R"({"ID":"abc","Name":"hog","Status":"oom","Type":"container","Attributes":{}})");
  feed->Push(R"({"ID":"abc","Name":"hog","Status":"died","Type":"container","Attributes":{}})");
  feed->Push(R"({"ID":"abc","Name":"hog","Status":"exec_died","Type":"container","Attributes":{}})");
  feed->Settle();
  const auto lines = Counted();
  EXPECT_THAT(lines, ::testing::Contains(R"(podman_container_lifecycle_events_total{name="hog",event="oom"} 1)"));
  EXPECT_THAT(lines, ::testing::Contains(R"(podman_container_lifecycle_events_total{name="hog",event="died"} 1)"));
}

}  // namespace
}  // namespace corvath::metrics::watchtest
