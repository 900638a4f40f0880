// engine.mode fast against the fake engine: the same exposition as one
// command at a time, batched inspections, a container that went away, the
// scrape time-out, shared readings, and the output cap.
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/ranges.h>

#include "internal/metrics/collectors/core/scrape_collector.h"
#include "internal/metrics/podman.h"
#include "internal/metrics/engine/tool_engine.h"
#include "internal/metrics/collectors/pod/source.h"
#include "support/engine_fixture.h"

namespace corvath::metrics {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testsupport::FakeEngine;
using testsupport::SampleLines;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using Lines = std::vector<std::string>;

// A scrape through the scrape wrapper, as the service runs it.
struct Scrape {
  Lines samples;    // without the duration sample, which always differs
  Lines log;        // the collectors' log, sorted: kinds read side by side log in any order
  Lines warnings;   // warnings of the service log (container messages), in order
};

// Both logs and the list of engine calls grow through a whole test. Run and NewCalls therefore
// hand out just what was added since their starting point, which lets a test compare several
// scrapes one after another.
class FastModeTest : public ::testing::Test {
 protected:
  void LoadWholeEngine() {
    for (const char* dir : {"/engine/one_container", "/pod/two_pods", "/image/three_images", "/network/listing",
                            "/volume/listing", "/system/info"}) {
      engine.Load(std::string(CORVATH_FIXTURES) + dir);
    }
  }

  // settings is a copy whose path and mode are overwritten, so callers fill in only the fields
  // they are testing. Each call builds a new engine and collector; scrapes meant to share a
  // reading must use one and the same wrapper.
  std::shared_ptr<core::ScrapeCollector> Wrapper(EngineMode mode, EngineSettings settings = {}) {
    settings.podmanPath = FakeEngine::Tool();
    settings.mode = mode;
    // The first logger is the service log, captured in warnings, and the second is the collectors'
    // log, captured in log. Run reads both.
    const Loggers logs{service, log.log};
    return core::NewScrapeCollector(NewPodmanCollector(logs, NewToolEngine(settings, logs)), log.log);
  }

  Scrape Run(core::ScrapeCollector& wrapper, const core::ScrapeContext& ctx = {}) {
    // These marks separate this scrape's entries from earlier ones. They hold for scrapes run one
    // after another; when several run at once, each slice can contain the others' lines, so such
    // tests compare samples alone.
    const size_t logBefore = log.Lines().size(), warnBefore = warnings.Entries().size();
    prometheus::VectorSampleSink sink;
    wrapper.Collect(ctx, sink);
    Scrape s;
    for (auto& line : SampleLines(sink.samples)) {
      if (!line.starts_with("podman_scrape_collector_duration_seconds")) s.samples.push_back(line);
    }
    auto all = log.Lines();
    // Durations differ between runs, so duration=0.0123 becomes duration=D and log lines can be
    // compared for equality.
    static const std::regex kDuration("duration=[0-9.e+-]+");
    for (size_t i = logBefore; i < all.size(); ++i) s.log.push_back(std::regex_replace(all[i], kDuration, "duration=D"));
    std::sort(s.log.begin(), s.log.end());
    auto entries = warnings.Entries();
    for (size_t i = warnBefore; i < entries.size(); ++i) {
      if (entries[i].level == logger::Level::Debug || entries[i].level == logger::Level::Info) continue;
      std::string line = entries[i].message;
      // The error is appended after a bar, giving lines such as "Failed to inspect container <id>
      // | exit status 125". Entries without an error field keep the bare message.
      if (auto* err = testsupport::FindField(entries[i], "error")) {
        if (auto* e = std::get_if<errors::Error>(err)) line += " | " + e->Text();
      }
      s.warnings.push_back(line);
    }
    return s;
  }

  // The engine commands run since the last call.
  Lines NewCalls() {
    auto all = engine.Calls();
    // The smaller of the two sizes keeps the start inside the list, so a call list shorter than
    // the last mark yields nothing instead of an iterator past the end.
    Lines fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return fresh;
  }

  FakeEngine engine;
  CapturedLog log{logger::Level::Debug};
  testsupport::LogCapture warnings;
  // Built from warnings, which therefore has to be declared before it: members are initialised in
  // order of declaration.
  logger::Logger service = warnings.MakeLogger();

 private:
  size_t seen_ = 0;
};

TEST_F(FastModeTest, ExposesExactlyWhatOneCommandAtATimeExposes) {
  LoadWholeEngine();
  auto sequential = Run(*Wrapper(EngineMode::Sequential));
  auto sequentialCalls = NewCalls();
  auto fast = Run(*Wrapper(EngineMode::Fast));
  auto fastCalls = NewCalls();

  // Checked first because two scrapes that failed in the same way would also compare equal below.
  ASSERT_THAT(sequential.samples, Contains(R"(podman_scrape_collector_success{collector="podman"} 1)"));
  EXPECT_EQ(fast.samples, sequential.samples);
  EXPECT_EQ(fast.log, sequential.log);
  EXPECT_EQ(fast.warnings, sequential.warnings);
  // Two pods: two inspections one at a time, one for both at once.
  EXPECT_EQ(std::count_if(sequentialCalls.begin(), sequentialCalls.end(),
                          [](const std::string& c) { return c.starts_with("pod inspect "); }),
            2);
  EXPECT_THAT(fastCalls, Contains("pod inspect 8f3c1a2b4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8 "
                                  "shortpod01"));
  // The batched pod inspection is the whole saving with this fixture: two commands become one, and
  // the rest match in number.
  EXPECT_EQ(fastCalls.size(), sequentialCalls.size() - 1);
}

// n containers, each with its own inspection; the IDs are 64 characters.
std::vector<std::string> WriteContainers(const FakeEngine& engine, int n) {
  std::vector<std::string> ids;
  std::string listing = "[";
  for (int i = 0; i < n; ++i) {
    // Eight hex digits padded to 12 plus 52 letters make 64 characters. Container 1 becomes
    // 0000c0000001 followed by the e's, so the IDs differ within their first 12 characters and
    // stay distinct when cut to that length.
    std::string id = fmt::format("{:012x}", 0xc0000000 + i) + std::string(52, 'e');
    ids.push_back(id);
    listing += fmt::format(R"({}{{"Id":"{}","Names":["c{}"],"Image":"busybox","State":"created","Created":1700000000}})",
                           i ? "," : "", id, i);
    // SizeRw is the container's index, so a sample's value tells which inspection it came from;
    // container 299 must report 299.
    engine.Answer("inspect_" + id, fmt::format(R"([{{"Id":"{}","State":{{"Health":{{"Status":"{}"}}}},"SizeRw":{}}}])",
                                               id, i % 2 ? "healthy" : "unhealthy", i));
  }
  engine.Answer("ps_-a_--format_json", listing + "]");
  engine.Answer("stats_--no-stream_--format_json", "[]");
  for (const char* kind : {"images_--format_json", "pod_ls_--format_json", "network_ls_--format_json",
                           "volume_ls_--format_json"}) {
    engine.Answer(kind, "[]");
  }
  engine.Answer("system_info_--format_json", "{}");
  return ids;
}

// The calls that are command followed by arguments.
Lines Starting(const std::string& command, const Lines& calls) {
  Lines picked;
  for (const auto& call : calls) {
    // The added space makes the match end at a whole word. Since the match is anchored at the
    // start, "inspect" does not pick up "pod inspect" calls.
    if (call.starts_with(command + " ")) picked.push_back(call);
  }
  return picked;
}

// command with ids[from, to) as its arguments.
std::string InChunk(std::string command, const std::vector<std::string>& ids, size_t from, size_t to) {
  // The range is half open: 0 to 256 gives 256 IDs, and 256 to 300 the remaining 44. to must not
  // exceed the size of ids, as nothing checks it here.
  for (size_t i = from; i < to; ++i) command += " " + ids[i];
  return command;
}

TEST_F(FastModeTest, InspectsInChunksThatStayInsideTheArgumentLimit) {
  const auto ids = WriteContainers(engine, 300);
  auto sequential = Run(*Wrapper(EngineMode::Sequential));
  // Called for its side effect: it moves the mark past the sequential run, so the next call
  // returns the fast run's commands alone.
  NewCalls();
  auto fast = Run(*Wrapper(EngineMode::Fast));
  EXPECT_EQ(fast.samples, sequential.samples);

  EXPECT_THAT(Starting("inspect", NewCalls()),
              ElementsAre(InChunk("inspect", ids, 0, 256), InChunk("inspect", ids, 256, 300)));
  // The last container belongs to the second chunk, so its value shows that the results of later
  // chunks are merged and not just requested.
  EXPECT_THAT(fast.samples, Contains(fmt::format(R"(podman_container_rw_size_bytes{{id="{}",pod_id="",pod_name=""}} 299)",
                                                 ids[299])));
}

TEST_F(FastModeTest, InspectsPodsInChunksToo) {
  WriteContainers(engine, 1);
  std::vector<std::string> ids;
  std::string listing = "[";
  for (int i = 0; i < 300; ++i) {
    ids.push_back(fmt::format("{:012x}", 0xa0000000 + i) + std::string(52, 'f'));
    listing += fmt::format(R"({}{{"Id":"{}","Name":"p{}","Status":"Running","Created":"2024-03-01T10:00:00Z"}})",
                           i ? "," : "", ids.back(), i);
  }
  engine.Answer("pod_ls_--format_json", listing + "]");
  // An empty array answers the inspections without matching any pod. The scrape must still
  // succeed, and the test can concentrate on how the commands were split.
  engine.Answer("pod_inspect", "[]");
  auto fast = Run(*Wrapper(EngineMode::Fast));
  EXPECT_THAT(fast.samples, Contains(R"(podman_scrape_collector_success{collector="podman"} 1)"));
  EXPECT_THAT(Starting("pod inspect", NewCalls()),
              ElementsAre(InChunk("pod inspect", ids, 0, 256), InChunk("pod inspect", ids, 256, 300)));
}

TEST(InspectChunksTest, SplitsByCountAndBytes) {
  // With a limit of 10 bytes, "aaaa" and "bbbb" cost 5 each and fill a chunk exactly, so reaching
  // the limit is allowed. The 12 letter ID costs 13 and goes alone, and "f" cannot join it because
  // that chunk is already over.
  const std::vector<std::string> ids = {"aaaa", "bbbb", "cccc", "dddd", "eeeeeeeeeeee", "f"};
  struct Case {
    size_t maxIDs, maxBytes;
    std::vector<std::vector<std::string>> want;
  } cases[] = {
      {10, 1000, {ids}},
      {2, 1000, {{"aaaa", "bbbb"}, {"cccc", "dddd"}, {"eeeeeeeeeeee", "f"}}},
      // Each ID costs its length plus a separator; an ID too long alone
      // still goes, alone.
      {10, 10, {{"aaaa", "bbbb"}, {"cccc", "dddd"}, {"eeeeeeeeeeee"}, {"f"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::InspectChunks(ids, c.maxIDs, c.maxBytes), c.want) << c.maxIDs << "/" << c.maxBytes;
  }
  // No IDs give no chunks at all, rather than one empty chunk that would become a bare inspect
  // command.
  EXPECT_THAT(core::InspectChunks({}, 10, 10), IsEmpty());
}

TEST_F(FastModeTest, ContainerThatWentAwayIsLeftOut) {
  engine.Load(CORVATH_FIXTURES "/container/two");
  const std::string gone = "b1b2c3d4e5f6bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  // The fake engine's answers are files named after the arguments joined by underscores, with .out
  // at the end. Deleting this one makes the inspection of the second container fail while the
  // listing still names it.
  std::filesystem::remove(engine.Dir() + "/inspect_" + gone + ".out");
  for (const char* kind : {"images_--format_json", "pod_ls_--format_json", "network_ls_--format_json",
                           "volume_ls_--format_json"}) {
    engine.Answer(kind, "[]");
  }
  engine.Answer("system_info_--format_json", "{}");

  auto fast = Run(*Wrapper(EngineMode::Fast));
  // Both IDs go into the batch, because at that point the listing is all that is known about the
  // containers.
  EXPECT_THAT(NewCalls(), Contains("inspect a1b2c3d4e5f6aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa " + gone));
  for (const auto& line : fast.samples) EXPECT_THAT(line, Not(HasSubstr(gone))) << "a vanished container was reported";
  EXPECT_THAT(fast.samples, Contains(R"(podman_container_health{id="a1b2c3d4e5f6aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",pod_id="9f9f9f9f9f9f",pod_name="shop"} 0)"));
  EXPECT_THAT(fast.samples, Contains(R"(podman_scrape_collector_success{collector="podman"} 1)"));
  // The line a failed single inspection gives.
  EXPECT_THAT(fast.warnings, ElementsAre("Failed to inspect container " + gone + " | exit status 125"));
}

// A batch that failed is one warning with the count of containers it left
// uninspected; one command at a time still names each container.
TEST_F(FastModeTest, AFailedBatchIsOneWarningWithItsCount) {
  engine.Load(CORVATH_FIXTURES "/container/two");
  const Lines ids = {"a1b2c3d4e5f6aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                     "b1b2c3d4e5f6bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"};
  for (const auto& id : ids) std::filesystem::remove(engine.Dir() + "/inspect_" + id + ".out");
  // With the answers per container gone, this one serves the inspections and fails them with
  // status 125, which makes it a failure of the whole command and not of a single missing
  // container.
  engine.Answer("inspect", "Error: database is locked\n", 125);
  for (const char* kind : {"images_--format_json", "pod_ls_--format_json", "network_ls_--format_json",
                           "volume_ls_--format_json"}) {
    engine.Answer(kind, "[]");
  }
  engine.Answer("system_info_--format_json", "{}");

  auto fast = Run(*Wrapper(EngineMode::Fast));
  // Matched by its start, as the error text after the bar is left open. The sequential lines below
  // are compared in full, down to the exit status.
  EXPECT_THAT(fast.warnings, ElementsAre(StartsWith("Failed to inspect 2 containers | ")));
  auto sequential = Run(*Wrapper(EngineMode::Sequential));
  EXPECT_THAT(sequential.warnings, ElementsAre("Failed to inspect container " + ids[0] + " | exit status 125",
                                               "Failed to inspect container " + ids[1] + " | exit status 125"));
  // In both modes a failed inspection does not fail the scrape: the container keeps its health
  // sample, and success stays at 1.
  for (const auto* s : {&fast, &sequential}) {
    EXPECT_THAT(s->samples, Contains(StartsWith("podman_container_health{id=\"" + ids[0])));
    EXPECT_THAT(s->samples, Contains(R"(podman_scrape_collector_success{collector="podman"} 1)"));
  }
}

// The family prefixes of samples ("podman_pod", ...), each once, in order.
Lines FamilyKinds(const Lines& samples) {
  Lines kinds;
  for (const auto& line : samples) {
    // Cuts at the second underscore: podman_pod_info{...} gives podman_pod. A name with fewer than
    // two underscores would be kept whole, since find then returns npos.
    std::string kind = line.substr(0, line.find('_', line.find('_') + 1));
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  }
  return kinds;
}

TEST_F(FastModeTest, SwitchedOffKindsRunNoCommandAndHaveNoFamilies) {
  struct Case {
    std::vector<std::string> off;
    Lines kinds;     // what the scrape still exposes
    Lines unasked;   // command prefixes that must not run
  } cases[] = {
      {{"pod", "system"},
       {"podman_container", "podman_image", "podman_network", "podman_volume", "podman_scrape"},
       {"pod ", "system "}},
      {{"container"},
       {"podman_image", "podman_pod", "podman_network", "podman_volume", "podman_system", "podman_scrape"},
       {"ps ", "stats ", "inspect "}},
      {{"image", "network", "volume"}, {"podman_container", "podman_pod", "podman_system", "podman_scrape"},
       {"images ", "network ", "volume "}},
  };
  LoadWholeEngine();
  for (const auto& c : cases) {
    for (EngineMode mode : {EngineMode::Sequential, EngineMode::Fast}) {
      const std::string what = fmt::format("{} {}", fmt::join(c.off, ","), mode == EngineMode::Fast ? "fast" : "sequential");
      auto s = Run(*Wrapper(mode, EngineSettings{.disabledKinds = c.off}));
      const Lines calls = NewCalls();
      EXPECT_THAT(s.samples, Contains(R"(podman_scrape_collector_success{collector="podman"} 1)")) << what;
      // Compares the order as well as the set, so kinds read side by side must still be written
      // out in the fixed order.
      EXPECT_EQ(FamilyKinds(s.samples), c.kinds) << what;
      for (const auto& call : calls) {
        // The prefixes end in a space and are matched from the start of the call, so "inspect "
        // covers container inspections and leaves "pod inspect" alone.
        for (const auto& prefix : c.unasked) EXPECT_THAT(call, Not(StartsWith(prefix))) << what;
      }
      prometheus::VectorDescSink descs;
      // Describe is checked apart from Collect: a kind that is switched off must not be announced
      // either, or the descriptions would promise families that never come.
      Wrapper(mode, EngineSettings{.disabledKinds = c.off})->Describe(descs);
      for (const auto& name : testsupport::DescNames(descs.descs)) {
        for (const auto& off : c.off) EXPECT_THAT(name, Not(StartsWith("podman_" + off + "_"))) << what;
      }
    }
  }
}

TEST_F(FastModeTest, ARefusedContainerIsNeitherInspectedNorMeasuredNorReported) {
  engine.Load(CORVATH_FIXTURES "/container/two");
  for (const char* kind : {"images_--format_json", "pod_ls_--format_json", "network_ls_--format_json",
                           "volume_ls_--format_json"}) {
    engine.Answer(kind, "[]");
  }
  engine.Answer("system_info_--format_json", "{}");
  const std::string web = "a1b2c3d4e5f6aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string db = "b1b2c3d4e5f6bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  struct Case {
    // Receives the container's name and returns true to keep it. The first case refuses "db" and
    // leaves one container; the second refuses both.
    std::function<bool(std::string_view)> keep;
    Lines inspections, stats;  // what runs
    std::vector<std::string> absent;
  } cases[] = {
      {[](std::string_view name) { return name != "db"; }, {"inspect " + web}, {"stats --no-stream --format json " + web}, {db}},
      {[](std::string_view) { return false; }, {}, {}, {web, db}},
  };
  for (const auto& c : cases) {
    for (EngineMode mode : {EngineMode::Sequential, EngineMode::Fast}) {
      auto s = Run(*Wrapper(mode, EngineSettings{.keepContainer = c.keep}));
      Lines inspections, stats;
      for (const auto& call : NewCalls()) {
        if (call.starts_with("inspect ")) inspections.push_back(call);
        if (call.starts_with("stats ")) stats.push_back(call);
      }
      // When no container is kept, the expected lists are empty, so neither command may run at
      // all. podman stats without IDs would report on running containers regardless of the filter.
      EXPECT_EQ(inspections, c.inspections);
      EXPECT_EQ(stats, c.stats);
      EXPECT_THAT(s.samples, Contains(R"(podman_scrape_collector_success{collector="podman"} 1)"));
      for (const auto& line : s.samples) {
        // Some samples carry the 12 character ID and others the full one; searching for the first
        // 12 finds both forms.
        for (const auto& id : c.absent) EXPECT_THAT(line, Not(HasSubstr(id.substr(0, 12))));
      }
      // Holds for the first case alone, where the web container is still there; in the second
      // nothing is left to look for.
      if (c.absent.size() == 1) {
        EXPECT_THAT(s.samples, Contains(::testing::StartsWith("podman_container_info{id=\"" + web.substr(0, 12))));
      }
    }
  }
}

TEST(PodInspectionShapesTest, ReadsOneObjectOrAnArray) {
  // A fresh pair for each case, because the merge writes its container counts into the pods it is
  // given.
  auto pods = [] {
    std::vector<pod::Pod> p(2);
    p[0].ID = "p1";
    p[1].ID = "p2";
    return p;
  };
  struct Case {
    std::string name, output;
    std::vector<bool> found;
    int64_t firstContainers;
  } cases[] = {
      {"single object (Podman 4, one pod)", R"({"Id":"p1","Containers":[{},{}]})", {true, false}, 2},
      {"array (Podman 5, or several pods)", R"([{"Id":"p2"},{"Id":"p1","Containers":[{}]}])", {true, true}, 1},
      {"null elements and strangers are skipped", R"([null,{"Id":"zz","Containers":[{}]}])", {false, false}, 0},
  };
  core::JSONParser json;
  for (const auto& c : cases) {
    auto p = pods();
    // Entries are matched by ID, not by position. In the array case p2 comes first, yet p1 gets
    // the count of 1, and the returned flags follow the order of the pods passed in: {true, true}.
    // The unknown "zz" leaves p1 at 0.
    auto merged = pod::mergeInspectOutput(json, c.output, p);
    ASSERT_TRUE(merged.has_value()) << c.name << ": " << merged.error().Text();
    EXPECT_EQ(*merged, c.found) << c.name;
    EXPECT_EQ(p[0].Containers, c.firstContainers) << c.name;
  }
  // Text that is not JSON, a bare number and an array of strings must all give an error, so that
  // malformed output is not mistaken for pods that were not found.
  for (const char* bad : {"not json", "42", R"(["p1"])"}) {
    auto p = pods();
    EXPECT_FALSE(pod::mergeInspectOutput(json, bad, p).has_value()) << bad;
  }
}

TEST_F(FastModeTest, ScrapeTimeOutKillsWhatHangsAndAnswersWithWhatItHas) {
  LoadWholeEngine();
  testsupport::WriteFile(engine.Dir() + "/images_--format_json.sleep", "60");
  auto wrapper = Wrapper(EngineMode::Fast);
  // The deadline of 2 seconds does the cutting, while scrapeTimeout is the figure quoted in the
  // error. They differ on purpose, so the 2.5s expected in the log can only be the announced
  // value.
  core::ScrapeContext ctx{.deadline = std::chrono::steady_clock::now() + 2s, .scrapeTimeout = 2500ms};
  const auto start = std::chrono::steady_clock::now();
  auto s = Run(*wrapper, ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the hung command was not killed";

  EXPECT_THAT(s.samples, Contains(R"(podman_scrape_collector_success{collector="podman"} 0)"));
  EXPECT_THAT(s.samples, Contains(StartsWith("podman_container_info{")));
  EXPECT_THAT(s.samples, Contains(StartsWith("podman_pod_info{")));
  EXPECT_THAT(s.samples, Contains(StartsWith("podman_system_api_version{")));
  EXPECT_THAT(s.samples, Not(Contains(StartsWith("podman_image_"))));
  EXPECT_THAT(s.log, Contains(AllOf(StartsWith("level=error msg=\"collector scrape failed\""),
                                    HasSubstr("scrape time-out of 2.5s"))));
}

TEST_F(FastModeTest, ReadingInTurnKeepsEveryDeadlineButTheAnnouncedTimeOut) {
  LoadWholeEngine();
  // The images command takes 2 seconds, well past the 300 ms deadline both cases set. What differs
  // is whether that deadline comes with an announced time-out.
  testsupport::WriteFile(engine.Dir() + "/images_--format_json.sleep", "2");
  auto wrapper = Wrapper(EngineMode::Sequential);
  struct Case {
    std::string name;
    std::optional<std::chrono::nanoseconds> announced;
    std::string success;
  } cases[] = {
      {"a bound of its own", std::nullopt, R"(podman_scrape_collector_success{collector="podman"} 0)"},
      {"the announced time-out", 500ms, R"(podman_scrape_collector_success{collector="podman"} 1)"},
  };
  for (const auto& c : cases) {
    // Built inside the loop because the deadline is an absolute time; one computed before the
    // first scrape would have passed by the second.
    core::ScrapeContext ctx{.deadline = std::chrono::steady_clock::now() + 300ms, .scrapeTimeout = c.announced};
    auto s = Run(*wrapper, ctx);
    EXPECT_THAT(s.samples, Contains(c.success)) << c.name;
    // Image samples must appear exactly when a time-out was announced: reading in turn then waits
    // for the command despite the deadline. A deadline without an announcement is kept, and the
    // images are missing.
    EXPECT_EQ(std::count_if(s.samples.begin(), s.samples.end(),
                            [](const std::string& l) { return l.starts_with("podman_image_info{"); }) > 0,
              c.announced.has_value())
        << c.name;
  }
}

TEST_F(FastModeTest, ConcurrentScrapesShareOneReading) {
  LoadWholeEngine();
  // Long enough that all of them arrive while the first reading runs.
  testsupport::WriteFile(engine.Dir() + "/ps_-a_--format_json.sleep", "3");
  // Shared by the scrapes below, which is what allows them to join one reading. The futures are
  // declared later and so destroyed first; a future from std::async waits for its thread, so no
  // scrape outlives the wrapper.
  auto wrapper = Wrapper(EngineMode::Fast);
  auto once = Run(*Wrapper(EngineMode::Sequential));
  const size_t oneSet = NewCalls().size() - 1;  // fast mode batches the two pod inspections

  std::vector<std::future<Scrape>> scrapes;
  for (int i = 0; i < 10; ++i) scrapes.push_back(std::async(std::launch::async, [&] { return Run(*wrapper); }));
  // One more that gives up early must not take the others' reading with it.
  std::stop_source leaving;
  auto leaver = std::async(std::launch::async, [&] { return Run(*wrapper, core::ScrapeContext{.stop = leaving.get_token()}); });
  // Gives the leaver time to join before it is told to stop, and stays well inside the 3 seconds
  // the listing takes, so the reading is still running when it leaves.
  std::this_thread::sleep_for(500ms);
  leaving.request_stop();
  EXPECT_THAT(leaver.get().samples, Contains(R"(podman_scrape_collector_success{collector="podman"} 0)"));

  // Each scrape must get the full result, although one participant left in the middle of the
  // reading.
  for (auto& f : scrapes) EXPECT_EQ(f.get().samples, once.samples);
  auto calls = NewCalls();
  // Counts the commands of the ten scrapes and the leaver together, so a reading restarted after
  // the leaver went would show up here as well.
  EXPECT_EQ(calls.size(), oneSet) << "ten concurrent scrapes ran more than one set of engine commands";
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ps -a --format json"), 1);
}

TEST_F(FastModeTest, OutputBeyondTheCapFailsTheKindClearly) {
  LoadWholeEngine();
  // An empty array padded to 4098 bytes: valid JSON that would parse without trouble, so the
  // failure can only come from the limit of 4000.
  engine.Answer("images_--format_json", "[" + std::string(4096, ' ') + "]");
  for (EngineMode mode : {EngineMode::Sequential, EngineMode::Fast}) {
    auto s = Run(*Wrapper(mode, EngineSettings{.maxOutput = 4000}));
    EXPECT_THAT(s.samples, Contains(R"(podman_scrape_collector_success{collector="podman"} 0)"));
    EXPECT_THAT(s.log, Contains(HasSubstr("error=\"failed to get image status: failed to execute podman images "
                                          "command: output larger than the limit of 4000 bytes\"")));
  }
}

// "nice" without arguments prints the niceness it runs at.
TEST(EngineSettingsTest, TheToolRunsItsCommandsAtTheConfiguredNiceness) {
  // Read first as the baseline, because the test itself may already run at a raised niceness.
  const int base = ::getpriority(PRIO_PROCESS, 0);
  tool::Tool tool("nice", core::kEngineTimeout, core::kDefaultMaxOutput, 6);
  std::string seen;
  // On Linux niceness belongs to the single thread, so a thread of its own leaves the test's
  // thread untouched whatever the call does to its caller. The join must come before seen is read.
  std::thread([&] {
    auto r = tool.Output({}, core::ScrapeContext{});
    seen = r ? *r : r.error().Text();
  }).join();
  // The setting works as a minimum: a base of 0 gives 6, and a base of 10 stays at 10, since
  // lowering niceness again normally needs privileges. The newline is part of what nice prints.
  EXPECT_EQ(seen, std::to_string(std::max(base, 6)) + "\n");
}

}  // namespace
}  // namespace corvath::metrics
