// The watched engine against an engine model: after any sequence of engine
// operations and stream faults its exposition is what a fresh reading
// gives, and it reads only what the events touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "internal/metrics/podman.h"
#include "internal/metrics/engine/watched_engine.h"
#include "support/engine_fixture.h"
#include "support/log_capture.h"
#include "model_engine.h"

namespace corvath::metrics::watchtest {
namespace {

using ::testing::Each;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class WatchTest : public ::testing::Test {
 public:
  void Start(WatchOptions options = {}) {
    model->keep = options.keepContainer;
    auto fresh = std::make_shared<SourceEngine>(ModelSources(model), true);
    fresh_ = NewPodmanCollector(logs, fresh);
    auto owned = std::make_unique<ScriptedFeed>();
    feed = owned.get();
    watched_ = NewPodmanCollector(
        logs, NewWatchedEngine(std::make_shared<SourceEngine>(ModelSources(model), true), std::move(owned), options,
                               log.log));
    feed->Settle();
  }

  static std::vector<std::string> Exposition(PodmanCollector& c, const core::ScrapeContext& ctx = {}) {
    prometheus::VectorSampleSink sink;
    auto r = c.CollectWithError(ctx, sink);
    EXPECT_TRUE(r) << r.error().Text();
    auto lines = testsupport::SampleLines(sink.samples);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::vector<std::string> Watched(const core::ScrapeContext& ctx = {}) { return Exposition(*watched_, ctx); }
  // Whether a watched scrape succeeds.
  bool WatchedSucceeds() {
    prometheus::VectorSampleSink sink;
    return watched_->CollectWithError({}, sink).has_value();
  }
  std::vector<std::string> Fresh(const core::ScrapeContext& ctx = {}) {
    // Not counted as the watched engine's reading.
    auto counts = [&] {
      std::lock_guard lock(model->mu);
      return std::make_tuple(model->wholeListings, model->someListings, model->kindReads);
    }();
    auto lines = Exposition(*fresh_, ctx);
    std::lock_guard lock(model->mu);
    std::tie(model->wholeListings, model->someListings, model->kindReads) = counts;
    return lines;
  }

  // The lines one exposition has and the other lacks, marked + and -.
  static std::vector<std::string> Difference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    std::vector<std::string> diff;
    for (const auto& l : got) {
      if (!std::binary_search(want.begin(), want.end(), l)) diff.push_back("+ " + l);
    }
    for (const auto& l : want) {
      if (!std::binary_search(got.begin(), got.end(), l)) diff.push_back("- " + l);
    }
    return diff;
  }

  // An event of the engine, in either shape.
  void Event(const std::string& type, const std::string& status, const std::string& id, const std::string& name,
             const std::string& podID = "") {
    const std::string line = EventLine(rest_, type, status, id, name, podID, nanos_ += 1000);
    sent_.push_back(line);
    feed->Push(line);
    rest_ = !rest_;
  }

  std::shared_ptr<Model> model = std::make_shared<Model>();
  testsupport::CapturedLog log{logger::Level::Debug};
  const Loggers logs{log.log, log.log};
  ScriptedFeed* feed = nullptr;
  std::vector<std::string> sent_;

 private:
  std::shared_ptr<PodmanCollector> fresh_, watched_;
  bool rest_ = false;
  // Later than any test runs, so every event moves the stream on.
  int64_t nanos_ = int64_t{4'102'444'800} * 1'000'000'000;
};

// Random engine operations, each told by the events the engine writes for
// it; networks change without any.
class ModelRun {
 public:
  ModelRun(WatchTest* test, Model& m, unsigned seed) : t_(test), m_(m), rng_(seed) {}

  // One operation or stream fault, then the stream is settled. Gives its name.
  std::string Step(ScriptedFeed& feed, const std::vector<std::string>& sent) {
    const int op = Pick(16);
    std::unique_lock lock(m_.mu);
    ++m_.ticks;
    std::string name = Op(op, feed, sent, lock);
    if (lock.owns_lock()) lock.unlock();
    feed.Settle();
    return name;
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <typename Map>
  std::string Any(const Map& map) {
    auto it = map.begin();
    std::advance(it, Pick(static_cast<int>(map.size())));
    if constexpr (requires { it->first; }) return it->first;
    else return *it;
  }
  std::vector<std::string> ImageNames() {
    std::vector<std::string> names;
    for (const auto& [id, n] : m_.images) names.insert(names.end(), n.begin(), n.end());
    return names;
  }

  std::string Op(int op, ScriptedFeed& feed, const std::vector<std::string>& sent, std::unique_lock<std::mutex>& lock) {
    auto event = [&](auto... args) {
      lock.unlock();
      t_->Event(args...);
      lock.lock();
    };
    switch (op) {
      case 0:
      case 1: {  // create, sometimes in a pod, sometimes one the filter refuses
        auto names = ImageNames();
        if (names.empty()) return "create: no image";
        const std::string id = Model::ID(++serial_);
        ModelContainer c{.name = fmt::format("{}{}", Pick(5) == 0 ? "skip-" : "c", serial_),
                         .image = names[Pick(static_cast<int>(names.size()))]};
        if (!m_.pods.empty() && Pick(3) == 0) c.podID = Any(m_.pods);
        m_.containers[id] = c;
        event("container", "create", id, c.name, c.podID);
        return "create";
      }
      case 2:
      case 3: {  // start, stop or kill
        if (m_.containers.empty()) return "start: none";
        const std::string id = Any(m_.containers);
        auto& c = m_.containers[id];
        c.running = !c.running;
        c.exitCode = c.running ? 0 : 137;
        if (c.running) {
          event("container", "init", id, c.name, c.podID);
          event("container", "start", id, c.name, c.podID);
        } else {
          event("container", "died", id, c.name, c.podID);
          if (Pick(2) == 0) event("container", "stop", id, c.name, c.podID);
        }
        return c.running ? "start" : "stop";
      }
      case 4: {  // remove
        if (m_.containers.empty()) return "remove: none";
        const std::string id = Any(m_.containers);
        const auto c = m_.containers[id];
        m_.containers.erase(id);
        event("container", "remove", id, c.name, c.podID);
        return "remove";
      }
      case 5: {  // rename, possibly into or out of the filter's reach
        if (m_.containers.empty()) return "rename: none";
        const std::string id = Any(m_.containers);
        auto& c = m_.containers[id];
        c.name = fmt::format("{}{}", Pick(3) == 0 ? "skip-r" : "r", ++serial_);
        event("container", "rename", id, c.name, c.podID);
        return "rename";
      }
      case 6: {  // pod create
        const std::string id = Model::ID(0x10000 + ++serial_);
        m_.pods[id] = fmt::format("p{}", serial_);
        event("pod", "create", id, m_.pods[id]);
        return "pod create";
      }
      case 7: {  // pod rm, with its containers
        if (m_.pods.empty()) return "pod rm: none";
        const std::string pod = Any(m_.pods);
        for (auto it = m_.containers.begin(); it != m_.containers.end();) {
          if (it->second.podID != pod) {
            ++it;
            continue;
          }
          const auto c = it->second;
          const std::string id = it->first;
          it = m_.containers.erase(it);
          event("container", "remove", id, c.name, pod);
        }
        const std::string name = m_.pods[pod];
        m_.pods.erase(pod);
        event("pod", "remove", pod, name);
        return "pod rm";
      }
      case 8: {  // image import or tag
        if (m_.images.empty() || Pick(2) == 0) {
          const std::string id = Model::ID(0x20000 + ++serial_);
          m_.images[id] = {fmt::format("localhost/i{}:latest", serial_)};
          event("image", "loadfromarchive", id, m_.images[id].front());
          return "image import";
        }
        const std::string id = Any(m_.images);
        m_.images[id].push_back(fmt::format("localhost/t{}:1", ++serial_));
        event("image", "tag", id, m_.images[id].back());
        return "image tag";
      }
      case 9: {  // untag, or remove an image no container uses
        if (m_.images.empty()) return "image rm: none";
        const std::string id = Any(m_.images);
        auto& names = m_.images[id];
        for (const auto& [cid, c] : m_.containers) {
          if (std::find(names.begin(), names.end(), c.image) != names.end()) return "image rm: in use";
        }
        const std::string name = names.back();
        names.pop_back();
        event("image", "untag", id, name);
        if (names.empty()) {
          m_.images.erase(id);
          event("image", "remove", id, name);
        }
        return "image untag";
      }
      case 10: {  // volume create or remove
        if (!m_.volumes.empty() && Pick(2) == 0) {
          const std::string name = Any(m_.volumes);
          m_.volumes.erase(name);
          event("volume", "remove", "", name);
          return "volume rm";
        }
        const std::string name = fmt::format("v{}", ++serial_);
        m_.volumes.insert(name);
        event("volume", "create", "", name);
        return "volume create";
      }
      case 11: {  // network create or remove: no events
        if (!m_.networks.empty() && Pick(2) == 0) m_.networks.erase(Any(m_.networks));
        else m_.networks.insert(fmt::format("n{}", ++serial_));
        return "network";
      }
      case 12: {  // the stream ends
        lock.unlock();
        feed.End();
        return "stream ends";
      }
      case 13: {  // garbage
        lock.unlock();
        feed.Push(Pick(2) == 0 ? "{\"Type\":" : "not json at all");
        return "garbage";
      }
      case 14: {  // an event for a container the engine does not have
        event("container", "start", Model::ID(0x30000 + ++serial_), "ghost");
        return "unknown container";
      }
      default: {  // replayed from an older point
        lock.unlock();
        const size_t from = sent.empty() ? 0 : static_cast<size_t>(Pick(static_cast<int>(sent.size())));
        for (size_t i = from; i < sent.size() && i < from + 5; ++i) feed.Push(sent[i]);
        return "replay";
      }
    }
  }

  WatchTest* t_;
  Model& m_;
  std::mt19937 rng_;
  int serial_ = 0;
};

TEST_F(WatchTest, AfterEveryOperationTheWatchedExpositionIsAFreshReading) {
  for (unsigned seed : {1u, 2u, 3u}) {
    model = std::make_shared<Model>();
    model->images[Model::ID(0xbb)] = {"localhost/busybox:latest"};
    Start({.keepContainer = [](std::string_view name) { return !name.starts_with("skip-"); }});
    ModelRun run(this, *model, seed);
    for (int step = 0; step < 300; ++step) {
      const std::string op = run.Step(*feed, sent_);
      ASSERT_THAT(Difference(Watched(), Fresh()), IsEmpty()) << "seed " << seed << ", step " << step << ": " << op;
    }
  }
}

// The last two of what was asked: a watched and a fresh reading's.
std::vector<std::vector<std::string>> LastTwo(const std::vector<std::vector<std::string>>& asked) {
  return {asked.end() - std::min<std::ptrdiff_t>(2, std::ssize(asked)), asked.end()};
}

TEST_F(WatchTest, ASteadyEngineIsServedAsKeptAndAnEventRereadsOnlyWhatItTouched) {
  model->images[Model::ID(0xbb)] = {"localhost/busybox:latest"};
  model->containers[Model::ID(1)] = {.name = "web", .image = "localhost/busybox:latest", .running = true};
  model->containers[Model::ID(2)] = {.name = "db", .image = "localhost/busybox:latest"};
  Start();
  ASSERT_EQ(Watched(), Fresh());
  ASSERT_EQ(model->wholeListings, 1);
  // The fresh reading asks the statistics of every container, the watched
  // one of the running container alone.
  EXPECT_THAT(LastTwo(model->statsAsked),
              UnorderedElementsAre(ElementsAre(Model::ID(1)), ElementsAre(Model::ID(1), Model::ID(2))));

  auto reads = model->kindReads;
  {
    std::lock_guard lock(model->mu);
    ++model->ticks;  // statistics are read on every scrape all the same
  }
  EXPECT_EQ(Watched(), Fresh());
  EXPECT_EQ(model->wholeListings, 1);
  EXPECT_THAT(model->someListings, IsEmpty());
  reads["network"]++;  // no events: read every time
  EXPECT_EQ(model->kindReads, reads);

  {
    std::lock_guard lock(model->mu);
    model->containers[Model::ID(2)].running = true;
  }
  Event("container", "start", Model::ID(2), "db");
  feed->Settle();
  EXPECT_EQ(Watched(), Fresh());
  EXPECT_EQ(model->wholeListings, 1);
  EXPECT_THAT(model->someListings, ElementsAre(ElementsAre(Model::ID(2))));
  EXPECT_THAT(LastTwo(model->statsAsked), Each(ElementsAre(Model::ID(1), Model::ID(2))));
  EXPECT_EQ(model->kindReads["pod"], reads["pod"]);
}

// Scrapes that ask for some kinds each take theirs from what is kept, and
// leave the others' kept readings as they are.
TEST_F(WatchTest, TheKeptStateServesEverySelection) {
  model->images[Model::ID(0xbb)] = {"localhost/busybox:latest"};
  model->containers[Model::ID(1)] = {.name = "web", .image = "localhost/busybox:latest", .running = true};
  model->pods[Model::ID(0xcc)] = "pod-one";
  model->volumes = {"data"};
  model->networks = {"podman"};
  Start();
  ASSERT_EQ(Watched(), Fresh());
  auto reads = model->kindReads;
  const std::vector<std::vector<std::string>> selections = {
      {"container"}, {"image", "pod"}, {"volume", "system"}, {"network"}};
  for (const auto& kinds : selections) {
    const core::ScrapeContext ctx{.collect = kinds};
    const auto served = Watched(ctx);
    EXPECT_EQ(served, Fresh(ctx));
    ASSERT_FALSE(served.empty());
    for (const auto& line : served) {
      EXPECT_TRUE(std::ranges::any_of(kinds, [&](const std::string& k) { return line.starts_with("podman_" + k + "_"); }))
          << line;
    }
  }
  reads["network"]++;  // no events: read when asked for
  EXPECT_EQ(model->kindReads, reads);
  EXPECT_EQ(model->wholeListings, 1);

  // An image event: a scrape of other kinds leaves the images marked, the
  // next scrape that asks for them reads them again, once.
  model->images[Model::ID(0xbd)] = {"localhost/other:1"};
  Event("image", "pull", Model::ID(0xbd), "localhost/other:1");
  feed->Settle();
  EXPECT_EQ(Watched({.collect = std::vector<std::string>{"pod"}}), Fresh({.collect = std::vector<std::string>{"pod"}}));
  EXPECT_EQ(model->kindReads["image"], reads["image"]);
  const core::ScrapeContext images{.collect = std::vector<std::string>{"image"}};
  EXPECT_EQ(Watched(images), Fresh(images));
  EXPECT_EQ(Watched(images), Fresh(images));
  EXPECT_EQ(model->kindReads["image"], reads["image"] + 1);
  EXPECT_EQ(model->kindReads["pod"], reads["pod"]);
}

// A kept reading is not served again once reading it afresh failed.
TEST_F(WatchTest, AKindWhoseRereadingFailedIsReadAgainByTheNextScrape) {
  for (const std::string kind : {"image", "pod"}) {
    model = std::make_shared<Model>();
    model->images[Model::ID(0xbb)] = {"localhost/busybox:latest"};
    model->pods[Model::ID(0xcc)] = "pod-one";
    Start();
    ASSERT_EQ(Watched(), Fresh());
    {
      std::lock_guard lock(model->mu);
      model->failing = {kind};
      if (kind == "image") model->images[Model::ID(0xbd)] = {"localhost/alpine:latest"};
      else model->pods[Model::ID(0xcd)] = "pod-two";
    }
    Event(kind, kind == "image" ? "pull" : "create", kind == "image" ? Model::ID(0xbd) : Model::ID(0xcd), "new");
    feed->Settle();
    EXPECT_FALSE(WatchedSucceeds()) << kind;
    {
      std::lock_guard lock(model->mu);
      model->failing.clear();
    }
    const int before = model->kindReads[kind];
    EXPECT_THAT(Difference(Watched(), Fresh()), IsEmpty()) << kind;
    EXPECT_EQ(model->kindReads[kind], before + 1) << kind;
  }
}

// Podman 4.3's listing fails now and then while a container it lists is torn
// down, and the containers events touch are just those.
TEST_F(WatchTest, AContainerRereadingThatFailsOnceIsAskedAgainWithinTheScrape) {
  model->containers[Model::ID(1)] = {.name = "web", .image = "localhost/busybox:latest", .running = true};
  Start();
  ASSERT_EQ(Watched(), Fresh());
  {
    std::lock_guard lock(model->mu);
    model->containers[Model::ID(1)].running = false;
    model->listingsToFail = 1;
  }
  Event("container", "died", Model::ID(1), "web");
  feed->Settle();
  EXPECT_TRUE(WatchedSucceeds());
  EXPECT_THAT(model->someListings, ElementsAre(ElementsAre(Model::ID(1)), ElementsAre(Model::ID(1))));
  EXPECT_THAT(Difference(Watched(), Fresh()), IsEmpty());

  // A whole reading, after a stream fault, is asked once more as well.
  feed->Push("{\"Type\":\"container\",\"Sta");
  feed->Settle();
  {
    std::lock_guard lock(model->mu);
    model->listingsToFail = 1;
  }
  const int whole = model->wholeListings;
  EXPECT_TRUE(WatchedSucceeds());
  EXPECT_EQ(model->wholeListings, whole + 2);
  EXPECT_THAT(Difference(Watched(), Fresh()), IsEmpty());

  // Several marked are listed together again a moment later, not one by
  // one: each listing waits for the engine's lock on a busy host.
  {
    std::lock_guard lock(model->mu);
    for (int i = 2; i <= 5; ++i) model->containers[Model::ID(i)] = {.name = fmt::format("c{}", i)};
    model->listingsToFail = 1;
  }
  for (int i = 2; i <= 5; ++i) Event("container", "create", Model::ID(i), fmt::format("c{}", i));
  feed->Settle();
  model->someListings.clear();
  EXPECT_TRUE(WatchedSucceeds());
  const std::vector<std::string> created = {Model::ID(2), Model::ID(3), Model::ID(4), Model::ID(5)};
  EXPECT_THAT(model->someListings, ElementsAre(created, created));
  EXPECT_THAT(Difference(Watched(), Fresh()), IsEmpty());

  // A listing that fails again fails the scrape, as a fresh reading would.
  {
    std::lock_guard lock(model->mu);
    model->containers[Model::ID(1)].running = true;
    model->listingsToFail = 3;
  }
  Event("container", "start", Model::ID(1), "web");
  feed->Settle();
  EXPECT_FALSE(WatchedSucceeds());
  EXPECT_THAT(Difference(Watched(), Fresh()), IsEmpty());
}

// Podman 4.3's volume listing fails while a volume it lists is removed.
TEST_F(WatchTest, AKindRereadingThatFailsOnceIsAskedAgainWithinTheScrape) {
  model->volumes = {"data"};
  Start();
  ASSERT_EQ(Watched(), Fresh());
  {
    std::lock_guard lock(model->mu);
    model->volumes = {"data", "logs"};
    model->kindFailures["volume"] = 1;
  }
  Event("volume", "create", "logs", "logs");
  feed->Settle();
  const int before = model->kindReads["volume"];
  EXPECT_TRUE(WatchedSucceeds());
  EXPECT_EQ(model->kindReads["volume"], before + 2);
  EXPECT_THAT(Difference(Watched(), Fresh()), IsEmpty());
}

// One container the engine cannot list for a while holds up no other: it is
// served as it was kept until a listing of it succeeds.
TEST_F(WatchTest, AContainerTheEngineCannotListIsKeptAsItWasAndHoldsUpNoOther) {
  model->containers[Model::ID(1)] = {.name = "web", .image = "localhost/busybox:latest", .running = true};
  model->containers[Model::ID(2)] = {.name = "db", .image = "localhost/busybox:latest", .running = true};
  Start();
  const auto before = Watched();
  ASSERT_EQ(before, Fresh());
  {
    std::lock_guard lock(model->mu);
    model->containers[Model::ID(1)].running = false;
    model->containers[Model::ID(1)].exitCode = 3;
    model->containers[Model::ID(2)].running = false;
    model->unlistable = {Model::ID(2)};
  }
  Event("container", "died", Model::ID(1), "web");
  Event("container", "died", Model::ID(2), "db");
  feed->Settle();
  const auto during = Watched();
  const std::string webExit = "podman_container_exit_code{id=\"" + Model::ID(1) + "\",pod_id=\"\",pod_name=\"\"} 3";
  const std::string dbRunning = "podman_container_state{id=\"" + Model::ID(2) + "\",pod_id=\"\",pod_name=\"\"} 2";
  EXPECT_THAT(during, Contains(webExit));
  EXPECT_THAT(during, Contains(dbRunning));

  {
    std::lock_guard lock(model->mu);
    model->unlistable.clear();
  }
  EXPECT_THAT(Difference(Watched(), Fresh()), IsEmpty());

  // When none of them can be listed the scrape fails, as a fresh one would.
  {
    std::lock_guard lock(model->mu);
    model->containers[Model::ID(1)].running = true;
    model->unlistable = {Model::ID(1)};
  }
  Event("container", "start", Model::ID(1), "web");
  feed->Settle();
  EXPECT_FALSE(WatchedSucceeds());
}

TEST_F(WatchTest, AStreamFaultLeadsToAFreshWholeReading) {
  struct Case {
    std::string name;
    std::function<void(WatchTest&)> fault;
    bool whole;  // the next scrape reads everything
  } cases[] = {
      {"ends", [](WatchTest& t) { t.feed->End(); }, true},
      {"garbage", [](WatchTest& t) { t.feed->Push("{\"Type\":\"container\",\"Sta"); }, true},
      {"event without type", [](WatchTest& t) { t.feed->Push(R"({"ID":"x"})"); }, true},
      {"container ID that is no ID", [](WatchTest& t) { t.Event("container", "start", "--all", "x"); }, true},
      {"unknown container", [](WatchTest& t) { t.Event("container", "start", Model::ID(99), "ghost"); }, false},
  };
  for (const auto& c : cases) {
    model = std::make_shared<Model>();
    model->containers[Model::ID(1)] = {.name = "web", .running = true};
    Start();
    ASSERT_EQ(Watched(), Fresh());
    // A change the stream does not tell, seen only by a whole reading.
    {
      std::lock_guard lock(model->mu);
      model->containers[Model::ID(3)] = {.name = "untold"};
    }
    c.fault(*this);
    feed->Settle();
    const auto watched = Watched();
    EXPECT_EQ(watched == Fresh(), c.whole) << c.name;
    EXPECT_EQ(model->wholeListings, c.whole ? 2 : 1) << c.name;
  }
}

TEST_F(WatchTest, AfterTheStreamEndedTheWatcherFollowsOnFromTheLastEventSeen) {
  model->containers[Model::ID(1)] = {.name = "web"};
  Start();
  Event("container", "start", Model::ID(1), "web");  // the tool's shape
  Event("container", "stop", Model::ID(1), "web");   // the REST service's
  feed->Settle();
  feed->End();
  feed->Settle();
  const auto sinces = feed->Sinces();
  ASSERT_EQ(sinces.size(), 2u);
  // Just before the second event, at 2100-01-01T00:00:00.000002Z.
  EXPECT_EQ(sinces[1], "2099-12-31T23:59:59.999002+00:00");
}

TEST_F(WatchTest, ALostStreamIsLoggedOnceAndItsReturnOnceAndMeanwhileEveryScrapeReadsEverything) {
  Start();
  feed->Refuse(3);
  feed->End();
  // While refused, the scrapes read everything.
  const int before = model->wholeListings;
  Watched();
  Watched();
  EXPECT_GE(model->wholeListings, before + 1);
  feed->Settle();
  std::vector<std::string> stream;
  for (const auto& line : log.Lines()) {
    if (line.find("event stream") != std::string::npos) stream.push_back(line);
  }
  EXPECT_THAT(stream, ElementsAre(HasSubstr("level=warning msg=\"Engine event stream lost; every scrape reads the "
                                            "engine afresh until it is back\" error=\"connection refused\""),
                                  HasSubstr("level=info msg=\"Engine event stream is back\"")));
  // Back: the first scrape reads everything once more, the next none.
  const int back = model->wholeListings;
  Watched();
  Watched();
  EXPECT_EQ(model->wholeListings, back + 1);
}

// The engine's file-backed event reader loses what was written just before
// the log was truncated: a container removed or created then is found by
// the check of the IDs, listed alone, not by a whole reading.
TEST_F(WatchTest, ContainersWhoseEventsWereLostAreFoundByTheIDCheck) {
  model->containers[Model::ID(1)] = {.name = "web", .running = true};
  model->containers[Model::ID(2)] = {.name = "db"};
  Start({.keepContainer = [](std::string_view name) { return name != "scratch"; }, .idCheck = std::chrono::hours(1)});
  feed->lists = model;
  ASSERT_EQ(Watched(), Fresh());
  {
    std::lock_guard lock(model->mu);
    model->containers.erase(Model::ID(2));
    model->containers[Model::ID(3)] = {.name = "late"};
    model->containers[Model::ID(4)] = {.name = "scratch"};
  }
  EXPECT_THAT(Difference(Watched(), Fresh()), IsEmpty());
  EXPECT_EQ(model->wholeListings, 1);
  EXPECT_THAT(model->someListings, ElementsAre(ElementsAre(Model::ID(2), Model::ID(3))));
  EXPECT_EQ(model->idListings, 1);

  // At most once an interval: what is lost meanwhile waits for the next.
  {
    std::lock_guard lock(model->mu);
    model->containers.erase(Model::ID(3));
  }
  Watched();
  EXPECT_EQ(model->idListings, 1);
  EXPECT_THAT(model->someListings, ElementsAre(ElementsAre(Model::ID(2), Model::ID(3))));
}

TEST_F(WatchTest, AFailedIDCheckFailsNoScrapeAndIsAskedAgain) {
  model->containers[Model::ID(1)] = {.name = "web"};
  Start({.idCheck = std::chrono::nanoseconds(0)});
  feed->lists = model;
  ASSERT_EQ(Watched(), Fresh());
  {
    std::lock_guard lock(model->mu);
    model->containers.erase(Model::ID(1));
    model->idListingsToFail = 1;
  }
  EXPECT_TRUE(WatchedSucceeds());
  EXPECT_THAT(Difference(Watched(), Fresh()), IsEmpty());
  EXPECT_EQ(model->idListings, 2);
  EXPECT_EQ(model->wholeListings, 1);
}

TEST_F(WatchTest, TheResyncPeriodForcesWholeReadings) {
  Start({.resync = std::chrono::nanoseconds(1)});
  Watched();
  Watched();
  EXPECT_EQ(model->wholeListings, 2);
}

TEST_F(WatchTest, EventsOfContainersTheFilterRefusesAreIgnored) {
  model->containers[Model::ID(1)] = {.name = "web"};
  Start({.keepContainer = [](std::string_view name) { return name != "scratch"; }});
  Watched();
  {
    std::lock_guard lock(model->mu);
    model->containers[Model::ID(2)] = {.name = "scratch"};
  }
  Event("container", "create", Model::ID(2), "scratch");
  feed->Settle();
  EXPECT_EQ(Watched(), Fresh());
  EXPECT_THAT(model->someListings, IsEmpty());
  // A kept container renamed out of the filter's reach is re-read, and dropped.
  {
    std::lock_guard lock(model->mu);
    model->containers[Model::ID(1)].name = "scratch";
  }
  Event("container", "rename", Model::ID(1), "scratch");
  feed->Settle();
  EXPECT_EQ(Watched(), Fresh());
  EXPECT_THAT(model->someListings, ElementsAre(ElementsAre(Model::ID(1))));
}

}  // namespace
}  // namespace corvath::metrics::watchtest
