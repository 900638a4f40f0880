/*
 * Checks the container metrics from the engine's command output to the finished samples. The
 * fixture cases run the collector against a fake podman that answers from files in a directory and
 * records its calls, then compare samples, calls and warnings as text. The options cases skip the
 * engine: a fixed source hands the collector a ready status, so that only the choice of families
 * and labels is under test. The remaining cases call the label-name and inspection-parsing
 * functions directly. Sample order is part of nearly every expectation, because the rendered text
 * is compared as a whole.
 */
#include "internal/metrics/collectors/container/container.h"

#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/metrics/collectors/container/container_print.h"
#include "internal/metrics/collectors/container/kernel_source.h"
#include "support/log_capture.h"
#include "pkg/format/format.h"
#include "support/engine_fixture.h"
#include "support/process.h"
#include "internal/metrics/tool/container.h"

namespace corvath::metrics::container {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::FindField;
using testsupport::LogCapture;

// The fixture files carry these IDs in their names, as in "inspect_" + kA + ".exit", so changing
// an ID here means renaming its files too.
const std::string kA = "a1b2c3d4e5f6aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "b1b2c3d4e5f6bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// One line per sample: kind, name, label values, value; the two fixture IDs
// shown as $A and $B.
std::string Render(const std::vector<prometheus::MetricSample>& samples) {
  // Samples are rendered in the order in which the collector emitted them, so a comparison of the
  // text also fixes the order of families and containers.
  std::string out;
  for (const auto& s : samples) {
    // Anything that is not a counter is shown as g.
    out += s.type == prometheus::ValueType::Counter ? "c " : "g ";
    out += s.desc->fqName + "{";
    for (size_t i = 0; i < s.labelValues.size(); ++i) {
      // A copy, because the two long IDs are replaced by their short names before printing.
      std::string v = s.labelValues[i];
      if (v == kA) v = "$A";
      if (v == kB) v = "$B";
      out += (i ? "," : "") + v;
    }
    // Large numbers come out in exponent form: 1700000000 becomes 1.7e+09, which is how the
    // expected texts have to spell it.
    out += "} " + format::FormatFloat(s.value) + "\n";
  }
  return out;
}

// Keeps the outcome and the samples side by side, so that a case can also check that a failed
// scrape emitted nothing.
struct ScrapeResult {
  errors::Result<> result;
  std::vector<prometheus::MetricSample> samples;
  std::string Text() const { return Render(samples); }
};

class ContainerCollectorTest : public ::testing::Test {
 protected:
  // Cases call this before Answer, so that a single answer can then replace or extend what the
  // folder supplied.
  void UseFixtures(const std::string& folder) { engine_.Load(folder); }
  // The file name selects the command: its arguments joined by '_' plus .out, .err, .exit or
  // .sleep. The fake tool drops trailing arguments until a key fits, so "ps.exit" also answers "ps
  // -a --format json", and "inspect.out" answers the inspection of any ID without files of its
  // own.
  void Answer(const std::string& file, const std::string& content) { testsupport::WriteFile(dir_ + "/" + file, content); }
  // Removing a file that does not exist is not an error, so a loop can delete calls.log before the
  // first call has created it.
  void Remove(const std::string& file) { fs::remove(dir_ + "/" + file); }

  // Without an argument each call builds a new collector, so nothing can carry over from one
  // scrape to the next except the answer files, the call log and the captured log.
  ScrapeResult Scrape(const std::shared_ptr<ContainerCollector>& c = nullptr) {
    auto collector = c ? c : NewCollector(CORVATH_FAKE_PODMAN, service_);
    prometheus::VectorSampleSink sink;
    ScrapeResult r{collector->CollectWithError({}, sink), {}};
    // Moved only now, because the sink is filled while the line above runs.
    r.samples = std::move(sink.samples);
    return r;
  }

  std::vector<std::string> Calls() const { return engine_.Calls(); }

  // Warning entries as "message | error text".
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& e : log_.Entries()) {
      // Entries of other levels are skipped, so the debug message that opens a scrape does not
      // disturb the cases that expect no warnings.
      if (e.level != logger::Level::Warning) continue;
      std::string line = e.message;
      if (auto* err = FindField(e, "error")) {
        // The field has to hold the error object itself, not its text. EXPECT_TRUE records a
        // violation but goes on, so the type is asked for again before the value is used.
        EXPECT_TRUE(std::holds_alternative<errors::Error>(*err)) << e.message << ": the error field holds the error";
        if (auto* v = std::get_if<errors::Error>(err)) line += " | " + v->Text();
      }
      out.push_back(line);
    }
    return out;
  }

  // Members are initialised in the order of declaration: dir_ is taken from engine_ and service_
  // is made by log_, so neither pair may be swapped.
  testsupport::FakeEngine engine_;
  const std::string dir_ = engine_.Dir();
  LogCapture log_;
  // What the collectors log on; a case that starts afresh attaches it to a new log_.
  logger::Logger service_ = log_.MakeLogger();
};

// What the folder "two" gives: web is running in the pod shop, db has exited with code 3. Info,
// state and health each list both containers before the next family starts; the later groups go
// container by container. A time or size that is not known has no line, such as db's start time
// and sizes, whereas db's statistics are reported as 0. That makes 23 lines for web and 21 for db.
const char kTwoContainers[] = R"(g podman_container_info{$A,localhost/web:1.0,web,9f9f9f9f9f9f,shop,127.0.0.1:8080->80/tcp} 1
g podman_container_info{$B,localhost/db:2,db,,,} 1
g podman_container_state{$A,9f9f9f9f9f9f,shop} 2
g podman_container_state{$B,,} 5
g podman_container_health{$A,9f9f9f9f9f9f,shop} 0
g podman_container_health{$B,,} -1
g podman_container_created_seconds{$A,9f9f9f9f9f9f,shop} 1.7e+09
g podman_container_started_seconds{$A,9f9f9f9f9f9f,shop} 1.7000001e+09
g podman_container_exit_code{$A,9f9f9f9f9f9f,shop} 0
g podman_container_created_seconds{$B,,} 1.7000002e+09
g podman_container_exited_seconds{$B,,} 1.7000003e+09
g podman_container_exit_code{$B,,} 3
g podman_container_mem_usage_bytes{$A,9f9f9f9f9f9f,shop} 1.5e+06
g podman_container_mem_limit_bytes{$A,9f9f9f9f9f9f,shop} 2e+09
c podman_container_cpu_seconds_total{$A,9f9f9f9f9f9f,shop} 62.5
c podman_container_cpu_system_seconds_total{$A,9f9f9f9f9f9f,shop} 0
g podman_container_pids{$A,9f9f9f9f9f9f,shop} 3
g podman_container_mem_usage_bytes{$B,,} 0
g podman_container_mem_limit_bytes{$B,,} 0
c podman_container_cpu_seconds_total{$B,,} 0
c podman_container_cpu_system_seconds_total{$B,,} 0
g podman_container_pids{$B,,} 0
g podman_container_rootfs_size_bytes{$A,9f9f9f9f9f9f,shop} 1.234567e+06
g podman_container_rw_size_bytes{$A,9f9f9f9f9f9f,shop} 4096
c podman_container_block_input_total{$A,9f9f9f9f9f9f,shop} 12000
c podman_container_block_output_total{$A,9f9f9f9f9f9f,shop} 3.145728e+06
c podman_container_block_input_total{$B,,} 0
c podman_container_block_output_total{$B,,} 0
c podman_container_net_input_total{$A,9f9f9f9f9f9f,shop} 1000
c podman_container_net_output_total{$A,9f9f9f9f9f9f,shop} 2500
c podman_container_net_input_packets_total{$A,9f9f9f9f9f9f,shop} 0
c podman_container_net_output_packets_total{$A,9f9f9f9f9f9f,shop} 0
c podman_container_net_input_dropped_total{$A,9f9f9f9f9f9f,shop} 0
c podman_container_net_output_dropped_total{$A,9f9f9f9f9f9f,shop} 0
c podman_container_net_input_errors_total{$A,9f9f9f9f9f9f,shop} 0
c podman_container_net_output_errors_total{$A,9f9f9f9f9f9f,shop} 0
c podman_container_net_input_total{$B,,} 0
c podman_container_net_output_total{$B,,} 0
c podman_container_net_input_packets_total{$B,,} 0
c podman_container_net_output_packets_total{$B,,} 0
c podman_container_net_input_dropped_total{$B,,} 0
c podman_container_net_output_dropped_total{$B,,} 0
c podman_container_net_input_errors_total{$B,,} 0
c podman_container_net_output_errors_total{$B,,} 0
)";

TEST_F(ContainerCollectorTest, ScrapeOfTwoContainers) {
  UseFixtures(CORVATH_FIXTURES "/container/two");
  auto r = Scrape();
  ASSERT_TRUE(r.result.has_value()) << r.result.error().Text();
  EXPECT_EQ(r.Text(), kTwoContainers);
  // One listing, one statistics command for all IDs together, then one inspection per container.
  // ElementsAre also checks this order.
  EXPECT_THAT(Calls(), ElementsAre("ps -a --format json", "stats --no-stream --format json " + kA + " " + kB,
                                   "inspect " + kA, "inspect " + kB));
  EXPECT_THAT(Warnings(), ElementsAre());
  auto entries = log_.Entries();
  // The first entry is read next, so an empty log has to end the case here.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].level, logger::Level::Debug);
  EXPECT_EQ(entries[0].message, "Collecting container metrics...");
}

TEST_F(ContainerCollectorTest, EmptyListingRunsOnlyTheListing) {
  // An empty array, a JSON null and no output at all each count as a successful listing of no
  // containers.
  for (std::string listing : {"[]", "null", ""}) {
    Answer("ps_-a_--format_json.out", listing);
    // The fake tool appends to calls.log, so without this the second round would see two listings.
    Remove("calls.log");
    auto r = Scrape();
    ASSERT_TRUE(r.result.has_value()) << listing;
    EXPECT_EQ(r.Text(), "") << listing;
    EXPECT_THAT(Calls(), ElementsAre("ps -a --format json")) << listing;
  }
}

TEST_F(ContainerCollectorTest, ListingFailureFailsTheScrape) {
  // The key is only "ps": no longer key has a file here, so the fake tool falls back to it for the
  // whole listing command.
  Answer("ps.err", "Error: cannot connect\n");
  Answer("ps.exit", "125");
  auto r = Scrape();
  ASSERT_FALSE(r.result.has_value());
  // The caller gets the error with its context in front, while the warning below carries the bare
  // "exit status 125". The engine's own stderr text appears in neither.
  EXPECT_EQ(r.result.error().Text(), "failed to get container list: exit status 125");
  // Without a listing there is nothing to report, so no sample may have reached the sink before
  // the error.
  EXPECT_EQ(r.Text(), "");
  EXPECT_THAT(Calls(), ElementsAre("ps -a --format json"));
  EXPECT_THAT(Warnings(), ElementsAre("Failed to execute container ps command | exit status 125"));

}

TEST_F(ContainerCollectorTest, StatisticsFailuresKeepEveryContainerWithZeros) {
  struct Case {
    std::string name, file, content, warning;
  } cases[] = {
      {"command fails", "stats_--no-stream_--format_json.exit", "1", "Failed to execute container stats command | exit status 1"},
      {"output is not JSON", "stats_--no-stream_--format_json.out", "ID NAME CPU %\n",
       "Failed to parse container stats | failed to parse stats JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from an empty directory, which also removes calls.log, and from a new
    // capture. The logger has to be attached again, or its messages would not reach the new log_.
    // The fixtures are loaded before the one answer that differs.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    log_ = LogCapture();
    log_.Attach(service_);
    UseFixtures(CORVATH_FIXTURES "/container/two");
    Answer(c.file, c.content);

    auto r = Scrape();
    ASSERT_TRUE(r.result.has_value()) << r.result.error().Text();
    // Everything the statistics would have given is 0; the rest is as usual.
    std::string want = kTwoContainers;
    // These are the lines of web that come from the statistics and are not 0. Those of db are 0
    // already and need no change.
    for (std::string line : {"mem_usage_bytes{$A,9f9f9f9f9f9f,shop} 1.5e+06", "mem_limit_bytes{$A,9f9f9f9f9f9f,shop} 2e+09",
                             "cpu_seconds_total{$A,9f9f9f9f9f9f,shop} 62.5", "pids{$A,9f9f9f9f9f9f,shop} 3",
                             "block_input_total{$A,9f9f9f9f9f9f,shop} 12000",
                             "block_output_total{$A,9f9f9f9f9f9f,shop} 3.145728e+06",
                             "net_input_total{$A,9f9f9f9f9f9f,shop} 1000", "net_output_total{$A,9f9f9f9f9f9f,shop} 2500"}) {
      auto at = want.find(line);
      ASSERT_NE(at, std::string::npos) << line;
      // Cuts the line at its last space and puts 0 there: "pids{$A,9f9f9f9f9f9f,shop} 3" becomes
      // "pids{$A,9f9f9f9f9f9f,shop} 0". The labels contain no spaces, so the last one stands
      // before the value.
      want.replace(at, line.size(), line.substr(0, line.rfind(' ')) + " 0");
    }
    EXPECT_EQ(r.Text(), want);
    // The listing, the failed statistics and both inspections: a statistics failure does not stop
    // the inspections.
    EXPECT_EQ(Calls().size(), 4u);
    auto warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    // Only the beginning is compared, because the JSON parser's own words follow it.
    EXPECT_THAT(warnings[0], StartsWith(c.warning));
  }
}

TEST_F(ContainerCollectorTest, OneInspectionFailingLeavesTheOthersIntact) {
  UseFixtures(CORVATH_FIXTURES "/container/two");
  // The fixture's .out file remains, so the fake tool still prints a readable inspection before
  // exiting with 125. The exit status decides, and the output is ignored.
  Answer("inspect_" + kA + ".exit", "125");
  auto r = Scrape();
  ASSERT_TRUE(r.result.has_value());
  std::string want = kTwoContainers;
  // web: health unknown, no sizes; db: exactly as before.
  auto replace = [&](const std::string& from, const std::string& to) {
    auto at = want.find(from);
    // Inside the lambda a failed ASSERT leaves only the lambda, but it still marks the case as
    // failed. It also keeps replace from being called with npos.
    ASSERT_NE(at, std::string::npos) << from;
    want.replace(at, from.size(), to);
  };
  replace("g podman_container_health{$A,9f9f9f9f9f9f,shop} 0\n", "g podman_container_health{$A,9f9f9f9f9f9f,shop} -1\n");
  // A size that is not known loses its line, unlike a statistic, which turns into 0.
  replace("g podman_container_rootfs_size_bytes{$A,9f9f9f9f9f9f,shop} 1.234567e+06\n", "");
  replace("g podman_container_rw_size_bytes{$A,9f9f9f9f9f9f,shop} 4096\n", "");
  EXPECT_EQ(r.Text(), want);
  EXPECT_THAT(Calls(), ElementsAre("ps -a --format json", "stats --no-stream --format json " + kA + " " + kB,
                                   "inspect " + kA, "inspect " + kB));
  EXPECT_THAT(Warnings(), ElementsAre("Failed to inspect container " + kA + " | exit status 125"));
}

// The first two cases break the whole inspection and give health -1 with a warning. The third is
// readable but has no sizes: its health is used, unhealthy being 1, and nothing is logged, because
// missing sizes are normal.
TEST_F(ContainerCollectorTest, UnreadableInspectionsGiveUnknownHealthAndNoSizes) {
  struct Case {
    std::string name, inspect, warning;
  } cases[] = {
      {"empty array", "[]", "Failed to parse inspect output for container " + kA + " | empty inspect data"},
      {"not JSON", "Error: no such container", "Failed to parse inspect output for container " + kA +
                                                   " | failed to parse inspect JSON: "},
      {"no sizes, readable health", R"([{"State":{"Health":{"Status":"unhealthy"}}}])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    log_ = LogCapture();
    log_.Attach(service_);
    UseFixtures(CORVATH_FIXTURES "/container/two");
    Answer("inspect_" + kA + ".out", c.inspect);
    auto r = Scrape();
    ASSERT_TRUE(r.result.has_value());
    const std::string text = r.Text();
    // An empty warning marks the readable case, so it also decides which health is expected.
    EXPECT_THAT(text, HasSubstr(c.warning.empty() ? "g podman_container_health{$A,9f9f9f9f9f9f,shop} 1\n"
                                                  : "g podman_container_health{$A,9f9f9f9f9f9f,shop} -1\n"));
    // The fragment matches both rootfs_size_bytes and rw_size_bytes but none of the memory
    // families. It may not occur at all, because db has no sizes in the fixture either.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("size_bytes"))) << "made-up sizes reported";
    auto warnings = Warnings();
    if (c.warning.empty()) {
      EXPECT_THAT(warnings, ElementsAre());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_THAT(warnings[0], StartsWith(c.warning));
    }
  }
}

// An ID that starts with '-' would be read by the engine as an option: "inspect --all" is not an
// inspection of a container called --all. Such IDs are kept out of both the statistics command and
// the inspections.
TEST_F(ContainerCollectorTest, IDsThatLookLikeOptionsNeverReachTheEngine) {
  Answer("ps_-a_--format_json.out",
         R"([{"Id":"--all","State":"running"},{"Id":"abc123abc123ff","State":"running"},{"Id":"-rf","State":"exited"}])");
  // The statistics name the container by its first 12 characters, while the listing gives 14. The
  // pids sample of 2 further down shows that the two are matched, and that a number given as a
  // string is accepted.
  Answer("stats_--no-stream_--format_json.out", R"([{"id":"abc123abc123","pids":"2"}])");
  // Would give health 0 to any ID that was inspected, so the -1 of the two odd IDs below proves
  // that they were not.
  Answer("inspect.out", R"([{"State":{"Health":{"Status":"healthy"}}}])");
  auto r = Scrape();
  ASSERT_TRUE(r.result.has_value());
  EXPECT_THAT(Calls(), ElementsAre("ps -a --format json", "stats --no-stream --format json abc123abc123ff",
                                   "inspect abc123abc123ff"));
  // Still reported from the listing, with unknown health.
  const std::string text = r.Text();
  EXPECT_THAT(text, HasSubstr("g podman_container_info{--all,,,,,} 1\n"));
  EXPECT_THAT(text, HasSubstr("g podman_container_health{--all,,} -1\n"));
  EXPECT_THAT(text, HasSubstr("g podman_container_health{abc123abc123ff,,} 0\n"));
  EXPECT_THAT(text, HasSubstr("g podman_container_health{-rf,,} -1\n"));
  EXPECT_THAT(text, HasSubstr("g podman_container_pids{abc123abc123ff,,} 2\n"));
  // Two of the three IDs are held back, and the log has two warnings.
  EXPECT_EQ(Warnings().size(), 2u);

  // With no ID left to pass, no statistics command runs at all: without IDs
  // it would report on every running container.
  Remove("calls.log");
  Answer("ps_-a_--format_json.out", R"([{"Id":"-x","State":"running"}])");
  ASSERT_TRUE(Scrape().result.has_value());
  EXPECT_THAT(Calls(), ElementsAre("ps -a --format json"));
}

// The listing is a text table here. The bad ID is written as two adjacent string literals because
// a hex escape takes every hex digit that follows, and f456 would become part of it.
TEST_F(ContainerCollectorTest, SamplesWithInvalidLabelValuesAreLeftOut) {
  // Only the text fallback can carry bytes that are not UTF-8.
  Answer("ps_-a_--format_json.out",
         "CONTAINER ID IMAGE COMMAND STATUS NAMES\n"
         "abc123 img cmd Up bad\xff-name\n"
         "d\xe9" "f456 img cmd Up other\n"
         "aaa111 img cmd Up good\n");
  // No statistics and an empty inspection object: every container gets zeros, unknown health and
  // no sizes, which makes the number of samples predictable.
  Answer("stats_--no-stream_--format_json.out", "[]");
  Answer("inspect.out", "[{}]");
  auto r = Scrape();
  ASSERT_TRUE(r.result.has_value());
  std::set<std::string> infoIDs, stateIDs;
  for (const auto& s : r.samples) {
    // The first label of every container family is the ID, so this reads the ID whatever the
    // family.
    EXPECT_TRUE(format::ValidUTF8(s.labelValues[0]));
    if (s.desc->fqName == "podman_container_info") infoIDs.insert(s.labelValues[0]);
    if (s.desc->fqName == "podman_container_state") stateIDs.insert(s.labelValues[0]);
  }
  // abc123 loses only the sample whose name label is bad; d?f456 loses all.
  EXPECT_EQ(infoIDs, (std::set<std::string>{"aaa111"}));
  // abc123 is still here because the state family carries only the ID and the pod labels, not the
  // name with the bad byte.
  EXPECT_EQ(stateIDs, (std::set<std::string>{"abc123", "aaa111"}));
  // Without times a container of the text table has 19 samples.
  EXPECT_EQ(r.samples.size(), 18u + 19u);
  size_t dropped = 0;
  // The comparison gives 0 or 1, so the sum counts the matching warnings, one per dropped sample:
  // the info sample of abc123 and all 19 of the container with the bad ID.
  for (const auto& w : Warnings()) dropped += w.find("invalid label") != std::string::npos;
  EXPECT_EQ(dropped, 1u + 19u);
}

TEST_F(ContainerCollectorTest, EngineToolChoice) {
  UseFixtures(CORVATH_FIXTURES "/container/two");
  // The collector runs the tool it was given...
  auto direct = Scrape(NewCollector(CORVATH_FAKE_PODMAN, service_));
  EXPECT_TRUE(direct.result.has_value());
  EXPECT_EQ(Calls().size(), 4u);
  // ...and the default one, which does not exist here, fails the listing.
  auto missing = Scrape(NewCollector(dir_ + "/no-such-podman", service_));
  ASSERT_FALSE(missing.result.has_value());
  EXPECT_THAT(missing.result.error().Text(), StartsWith("failed to get container list: fork/exec "));
  // Still four, because the second collector could not start its tool and so never reached the
  // fake one that writes the log.
  EXPECT_EQ(Calls().size(), 4u);
}

TEST_F(ContainerCollectorTest, Descriptors) {
  // Nothing in this case scrapes, so it does not matter whether a tool exists at this path.
  auto collector = NewCollector("/usr/bin/podman", service_);
  EXPECT_EQ(collector->GetSubsystem(), "container");
  prometheus::VectorDescSink sink;
  collector->Describe(sink);
  std::string got;
  for (const auto& d : sink.descs) {
    // One line per descriptor: the name, the label names in brackets, each followed by a space,
    // then the help text. The order of Describe is checked along with the wording.
    got += d->fqName + " [";
    for (const auto& l : d->variableLabels) got += l + " ";
    got += "] " + d->help + "\n";
  }
  // The labels shared by the 23 families other than info, which adds image, name and ports.
  const std::string l = " [id pod_id pod_name ] ";
  EXPECT_EQ(got,
            "podman_container_info [id image name pod_id pod_name ports ] Container information.\n"
            "podman_container_state" + l +
                "Container current state (-1=unknown,0=created,1=initialized,2=running,3=stopped,4=paused,5=exited,"
                "6=removing,7=stopping).\n"
                "podman_container_health" + l + "Container current health (-1=unknown,0=healthy,1=unhealthy,2=starting).\n"
                "podman_container_created_seconds" + l + "Container creation time in unixtime.\n"
                "podman_container_started_seconds" + l + "Container started time in unixtime.\n"
                "podman_container_exited_seconds" + l + "Container exited time in unixtime.\n"
                "podman_container_exit_code" + l +
                "Container exit code, if the container has not exited or restarted then the exit code will be 0.\n"
                "podman_container_mem_usage_bytes" + l + "Container memory usage.\n"
                "podman_container_mem_limit_bytes" + l + "Container memory limit.\n"
                "podman_container_cpu_seconds_total" + l + "total CPU time spent for container in seconds.\n"
                "podman_container_cpu_system_seconds_total" + l + "total system CPU time spent for container in seconds.\n"
                "podman_container_pids" + l + "Container pid number.\n"
                "podman_container_rootfs_size_bytes" + l + "Container root filesystem size in bytes.\n"
                "podman_container_rw_size_bytes" + l + "Container top read-write layer size in bytes.\n"
                "podman_container_block_input_total" + l + "Container block input.\n"
                "podman_container_block_output_total" + l + "Container block output.\n"
                "podman_container_net_input_total" + l + "Container network input.\n"
                "podman_container_net_output_total" + l + "Container network output.\n"
                "podman_container_net_input_packets_total" + l + "Container network input packets.\n"
                "podman_container_net_output_packets_total" + l + "Container network output packets.\n"
                "podman_container_net_input_dropped_total" + l + "Container network input dropped.\n"
                "podman_container_net_output_dropped_total" + l + "Container network output dropped.\n"
                "podman_container_net_input_errors_total" + l + "Container network input errors.\n"
                "podman_container_net_output_errors_total" + l + "Container network output errors.\n");
}

TEST_F(ContainerCollectorTest, ConcurrentScrapesGetTheSameAnswer) {
  UseFixtures(CORVATH_FIXTURES "/container/two");
  auto collector = NewCollector(CORVATH_FAKE_PODMAN, service_);
  // Sized before the threads start and never resized, so each thread can write its own slot
  // without a lock.
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < texts.size(); ++t) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // is shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        prometheus::VectorSampleSink sink;
        // A failure in the first scrape leaves the slot empty, which the comparison after the join
        // reports. The expectations run only on the main thread.
        if (!collector->CollectWithError({}, sink)) return;
        std::string text = Render(sink.samples);
        if (i == 0) texts[t] = text;
        else if (texts[t] != text) texts[t] = "differs between scrapes";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& t : texts) EXPECT_EQ(t, kTwoContainers);
  // 4 threads * 3 scrapes * 4 commands = 48 calls: concurrent scrapes do not share each other's
  // answers. The count is dependable because the fake tool appends each line with one write.
  EXPECT_EQ(Calls().size(), texts.size() * 3 * 4);
}

// ---- What the options add -----------------------------------------------------

class FixedSource final : public Source {
 public:
  // Takes the place of the engine: every read returns a copy of the same status, so no command
  // runs and repeated reads are alike.
  explicit FixedSource(Status status) : status_(std::move(status)) {}
  errors::Result<Status> Read(const core::ScrapeContext&) const override { return status_; }

 private:
  Status status_;
};

// Three containers: one of a compose project in a pod, limited, restarted
// and OOM-killed with a failing health check; one with a single label; one
// whose inspection failed.
Status OptionsFixture() {
  Status s;
  // The keys a-b and a.b are chosen to clash, as both turn into label_a_b; '-' sorts before '.'.
  // For bbbb the restart count of 0 and the false OOM flag are set on purpose, to differ from
  // cccc, where they are absent. Designated initialisers have to follow the order of the record's
  // members.
  s.Containers = {
      {.ID = "aaaa", .Name = "web", .Image = "localhost/web:1", .PodID = "p1", .PodName = "shop", .Health = 1,
       .Labels = {{"a-b", "1"}, {"a.b", "2"}, {"app", "web"}, {"com.docker.compose.project", "shop"},
                  {"\xC3\xA9t\xC3\xA9", "summer"}},
       .RestartCount = 2, .OOMKilled = true, .CPULimitCores = 0.5, .HealthFailingStreak = 3},
      {.ID = "bbbb", .Name = "db", .Image = "localhost/db:2", .Labels = {{"a.b", "3"}}, .RestartCount = 0,
       .OOMKilled = false},
      {.ID = "cccc", .Name = "gone", .Image = "localhost/x", .Health = -1},
  };
  return s;
}

// Samples of the named families as name{label=value,...} value, in order.
std::string RenderNamed(const std::vector<prometheus::MetricSample>& samples, const std::set<std::string>& families) {
  std::string out;
  for (const auto& s : samples) {
    // Families that were not asked for are skipped, but the rest keep the collector's order; the
    // order of the set plays no part.
    if (!families.contains(s.desc->fqName)) continue;
    out += s.desc->fqName + "{";
    for (size_t i = 0; i < s.labelValues.size(); ++i) {
      // Names and values are paired by position, so a descriptor needs a name for each value of
      // its samples. Printing the names makes the label order part of the expectation.
      out += (i ? "," : "") + s.desc->variableLabels[i] + "=" + s.labelValues[i];
    }
    out += "} " + format::FormatFloat(s.value) + "\n";
  }
  return out;
}

// debug holds warnings too, marked with "warning: " in front, so an expectation of an empty list
// means that neither was logged.
struct OptionsScrape {
  std::vector<prometheus::MetricSample> samples;
  std::vector<std::string> debug;
};

// Builds a collector on a fixed status, scrapes it once and sorts out its log. Both arguments are
// taken by value and moved on, so a case can pass the same status several times.
OptionsScrape ScrapeWith(Options options, Status status = OptionsFixture()) {
  LogCapture log;
  logger::Logger logger = log.MakeLogger();
  auto collector = NewCollector(std::make_shared<FixedSource>(std::move(status)), logger, std::move(options));
  prometheus::VectorSampleSink sink;
  EXPECT_TRUE(collector->CollectWithError({}, sink));
  OptionsScrape r{std::move(sink.samples), {}};
  for (const auto& e : log.Entries()) {
    if (e.level == logger::Level::Debug) r.debug.push_back(e.message);
    if (e.level == logger::Level::Warning) r.debug.push_back("warning: " + e.message);
  }
  return r;
}

TEST(ContainerOptionsTest, LabelsOnEveryFamilyFollowTheDocumentedOnes) {
  using L = Options::Label;
  // The option's order is kept: image, then name, behind the three documented labels. The info
  // family has both already and must not get them twice.
  auto r = ScrapeWith({.labelsOnEveryFamily = {L::Image, L::Name}});
  EXPECT_EQ(RenderNamed(r.samples, {"podman_container_info", "podman_container_state"}),
            "podman_container_info{id=aaaa,image=localhost/web:1,name=web,pod_id=p1,pod_name=shop,ports=} 1\n"
            "podman_container_info{id=bbbb,image=localhost/db:2,name=db,pod_id=,pod_name=,ports=} 1\n"
            "podman_container_info{id=cccc,image=localhost/x,name=gone,pod_id=,pod_name=,ports=} 1\n"
            "podman_container_state{id=aaaa,pod_id=p1,pod_name=shop,image=localhost/web:1,name=web} 0\n"
            "podman_container_state{id=bbbb,pod_id=,pod_name=,image=localhost/db:2,name=db} 0\n"
            "podman_container_state{id=cccc,pod_id=,pod_name=,image=localhost/x,name=gone} 0\n");
  for (const auto& s : r.samples) {
    if (s.desc->fqName == "podman_container_info") continue;
    EXPECT_THAT(s.desc->variableLabels, ElementsAre("id", "pod_id", "pod_name", "image", "name")) << s.desc->fqName;
  }
  EXPECT_THAT(r.debug, ElementsAre());
}

TEST(ContainerOptionsTest, EngineLabelsOnTheInfoFamily) {
  struct Case {
    // The two cases differ in who decides on the label names. With listed keys every container
    // gets each name, empty where it has no such label. With every label switched on, each
    // container brings only its own names, so samples of one family differ in their labels and
    // cccc has none.
    std::string name;
    Options options;
    std::string info;
    std::vector<std::string> debug;
  } cases[] = {
      {"listed keys: every container carries each name; of keys that sanitise alike the first in byte order wins",
       {.engineLabels = {"com.docker.compose.project", "a.b", "missing", "a-b", "app"}},
       "podman_container_info{id=aaaa,image=localhost/web:1,name=web,pod_id=p1,pod_name=shop,ports=,label_a_b=1,"
       "label_app=web,label_com_docker_compose_project=shop,label_missing=} 1\n"
       "podman_container_info{id=bbbb,image=localhost/db:2,name=db,pod_id=,pod_name=,ports=,label_a_b=3,label_app=,"
       "label_com_docker_compose_project=,label_missing=} 1\n"
       "podman_container_info{id=cccc,image=localhost/x,name=gone,pod_id=,pod_name=,ports=,label_a_b=,label_app=,"
       "label_com_docker_compose_project=,label_missing=} 1\n",
       {"Leaving out container label a.b: its label name label_a_b is taken by a-b"}},
      {"every label: each container its own, one _ per code point",
       {.allEngineLabels = true},
       "podman_container_info{id=aaaa,image=localhost/web:1,name=web,pod_id=p1,pod_name=shop,ports=,label_a_b=1,"
       "label_app=web,label_com_docker_compose_project=shop,label__t_=summer} 1\n"
       "podman_container_info{id=bbbb,image=localhost/db:2,name=db,pod_id=,pod_name=,ports=,label_a_b=3} 1\n"
       "podman_container_info{id=cccc,image=localhost/x,name=gone,pod_id=,pod_name=,ports=} 1\n",
       {"Leaving out container label a.b: its label name label_a_b is taken by a-b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ScrapeWith(c.options);
    EXPECT_EQ(RenderNamed(r.samples, {"podman_container_info"}), c.info);
    // The clash is settled per container: aaaa has both keys and a-b wins, hence one message,
    // while bbbb has only a.b and reports its 3 under the same name label_a_b.
    EXPECT_EQ(r.debug, c.debug);
    // Only the info family carries them.
    for (const auto& s : r.samples) {
      if (s.desc->fqName != "podman_container_info") {
        // The ID and the two pod labels, and nothing more.
        EXPECT_EQ(s.labelValues.size(), 3u) << s.desc->fqName;
      }
    }
  }
}

TEST(ContainerOptionsTest, AnEngineLabelThatIsNotUTF8CostsOnlyTheInfoSample) {
  Status status;
  status.Containers = {{.ID = "aaaa", .Labels = {{"app", "bad\xff"}}}, {.ID = "bbbb", .Labels = {{"app", "ok"}}}};
  // Both ways of choosing engine labels have to behave alike, so the same expectations run for
  // each.
  for (Options options : {Options{.engineLabels = {"app"}}, Options{.allEngineLabels = true}}) {
    auto r = ScrapeWith(options, status);
    EXPECT_EQ(RenderNamed(r.samples, {"podman_container_info"}),
              "podman_container_info{id=bbbb,image=,name=,pod_id=,pod_name=,ports=,label_app=ok} 1\n");
    // Exactly one message: the info sample of aaaa is dropped, while its other samples do not
    // carry the engine label and stay.
    EXPECT_THAT(r.debug, ElementsAre("warning: Dropping container sample with invalid label values"));
    EXPECT_EQ(RenderNamed(r.samples, {"podman_container_state"}),
              "podman_container_state{id=aaaa,pod_id=,pod_name=} 0\npodman_container_state{id=bbbb,pod_id=,pod_name=} 0\n");
  }
}

TEST(ContainerOptionsTest, ExtraFamiliesFromTheInspection) {
  const std::set<std::string> extras = {"podman_container_restarts_total", "podman_container_oom_killed",
                                        "podman_container_cpu_limit_cores", "podman_container_health_failing_streak"};
  // aaaa has all four values. bbbb has a known count of 0 and a known false, which still give
  // samples, but no limit and no streak. cccc gives nothing.
  auto r = ScrapeWith({.extraFamilies = true});
  // After the documented families; nothing where the inspection told nothing.
  EXPECT_EQ(RenderNamed(r.samples, extras),
            "podman_container_restarts_total{id=aaaa,pod_id=p1,pod_name=shop} 2\n"
            "podman_container_oom_killed{id=aaaa,pod_id=p1,pod_name=shop} 1\n"
            "podman_container_cpu_limit_cores{id=aaaa,pod_id=p1,pod_name=shop} 0.5\n"
            "podman_container_health_failing_streak{id=aaaa,pod_id=p1,pod_name=shop} 3\n"
            "podman_container_restarts_total{id=bbbb,pod_id=,pod_name=} 0\n"
            "podman_container_oom_killed{id=bbbb,pod_id=,pod_name=} 0\n");
  ASSERT_FALSE(r.samples.empty());
  // The extra samples come last, container by container. As cccc has none, the very last one is
  // the OOM flag of bbbb.
  EXPECT_EQ(r.samples.back().desc->fqName, "podman_container_oom_killed");
  for (const auto& s : r.samples) {
    if (s.desc->fqName == "podman_container_restarts_total") {
      EXPECT_EQ(s.type, prometheus::ValueType::Counter);
    }
    if (s.desc->fqName == "podman_container_oom_killed") {
      EXPECT_EQ(s.type, prometheus::ValueType::Gauge);
    }
  }
  // Without the option: none of them, and the descriptors are the documented 24.
  EXPECT_EQ(RenderNamed(ScrapeWith({}).samples, extras), "");
  prometheus::VectorDescSink descs;
  LogCapture log;
  logger::Logger logger = log.MakeLogger();
  NewCollector(std::make_shared<FixedSource>(Status{}), logger)->Describe(descs);
  EXPECT_EQ(descs.descs.size(), 24u);
  prometheus::VectorDescSink all;
  NewCollector(std::make_shared<FixedSource>(Status{}), logger, {.extraFamilies = true})->Describe(all);
  // The 24 documented descriptors plus the four extra ones, which are appended at positions 24 to
  // 27 and leave the earlier positions unchanged. The size is asserted first because two of them
  // are indexed next.
  ASSERT_EQ(all.descs.size(), 28u);
  EXPECT_EQ(all.descs[24]->help, "Container restarts count.");
  EXPECT_EQ(all.descs[26]->help, "Container CPU limit in cores.");
}

// What the kernel reported, as the container's samples: the engine's
// families from the sums (input is what it received), the kernel's own only
// where it reported them, one sample per interface and device.
TEST(ContainerOptionsTest, KernelStatisticsAsSamples) {
  // Only the fields set here count as reported by the kernel. What stays unset, such as the memory
  // and IO pressure, must not appear among the samples below.
  kernel::Statistics k;
  k.memoryUsageBytes = 1000;
  k.memoryLimitBytes = 4000;
  k.memoryWorkingSetBytes = 700;
  k.cpuSeconds = 2.5;
  k.cpuSystemSeconds = 0.5;
  k.cpuPeriods = 50;
  k.cpuThrottledPeriods = 20;
  k.cpuThrottledSeconds = 1.25;
  k.pids = 3;
  k.cpuPressure.waitingSeconds = 0.75;  // no "full" line, no memory or IO pressure file
  // Two interfaces, so that the sums differ from every single value: received 100 + 5 = 105 bytes,
  // sent 10 + 1 = 11.
  k.interfaces = std::vector<kernel::Interface>{
      {.name = "eth0", .receiveBytes = 100, .receivePackets = 2, .transmitBytes = 10, .transmitDropped = 1},
      {.name = "eth1", .receiveBytes = 5, .receiveErrors = 1, .transmitBytes = 1}};
  // Read 4096 + 512 = 4608 bytes, written 8192 + 0. The second device sets no write count, so its
  // own sample shows 0.
  k.blockDevices = std::vector<kernel::BlockDevice>{{.name = "vda", .readBytes = 4096, .writeBytes = 8192},
                                                    {.name = "7:0", .readBytes = 512}};
  Container live{.ID = "aaaa", .Name = "web", .State = 2};
  // Has to run before the record is copied into the status below, or the copy would lack the
  // statistics.
  SetKernelStatistics(k, live);
  // No process: what the engine gives it.
  Container stopped{.ID = "bbbb", .Name = "db", .State = 5};
  Status status;
  status.Containers = {live, stopped};

  using L = Options::Label;
  // The name label is requested as well, to show that it comes before the interface or device
  // label in the kernel's own families.
  auto r = ScrapeWith({.labelsOnEveryFamily = {L::Name}, .kernelFamilies = true}, status);
  EXPECT_EQ(RenderNamed(r.samples, {"podman_container_mem_usage_bytes", "podman_container_cpu_seconds_total",
                                    "podman_container_net_input_total", "podman_container_net_output_total",
                                    "podman_container_net_input_errors_total", "podman_container_net_output_dropped_total",
                                    "podman_container_block_input_total", "podman_container_block_output_total"}),
            "podman_container_mem_usage_bytes{id=aaaa,pod_id=,pod_name=,name=web} 1000\n"
            "podman_container_cpu_seconds_total{id=aaaa,pod_id=,pod_name=,name=web} 2.5\n"
            "podman_container_mem_usage_bytes{id=bbbb,pod_id=,pod_name=,name=db} 0\n"
            "podman_container_cpu_seconds_total{id=bbbb,pod_id=,pod_name=,name=db} 0\n"
            "podman_container_block_input_total{id=aaaa,pod_id=,pod_name=,name=web} 4608\n"
            "podman_container_block_output_total{id=aaaa,pod_id=,pod_name=,name=web} 8192\n"
            "podman_container_block_input_total{id=bbbb,pod_id=,pod_name=,name=db} 0\n"
            "podman_container_block_output_total{id=bbbb,pod_id=,pod_name=,name=db} 0\n"
            "podman_container_net_input_total{id=aaaa,pod_id=,pod_name=,name=web} 105\n"
            "podman_container_net_output_total{id=aaaa,pod_id=,pod_name=,name=web} 11\n"
            "podman_container_net_output_dropped_total{id=aaaa,pod_id=,pod_name=,name=web} 1\n"
            "podman_container_net_input_errors_total{id=aaaa,pod_id=,pod_name=,name=web} 1\n"
            "podman_container_net_input_total{id=bbbb,pod_id=,pod_name=,name=db} 0\n"
            "podman_container_net_output_total{id=bbbb,pod_id=,pod_name=,name=db} 0\n"
            "podman_container_net_output_dropped_total{id=bbbb,pod_id=,pod_name=,name=db} 0\n"
            "podman_container_net_input_errors_total{id=bbbb,pod_id=,pod_name=,name=db} 0\n");
  // Picks the kernel's own families by fragments of their names. The engine's families say mem_
  // and net_, so memory_ and network_ do not match them. A new kernel family whose name has none
  // of these fragments would need one added here.
  std::set<std::string> kernelFamilies;
  for (const auto& s : r.samples) {
    const std::string& name = s.desc->fqName;
    if (name.find("throttled") != std::string::npos || name.find("periods") != std::string::npos ||
        name.find("memory_") != std::string::npos || name.find("pressure") != std::string::npos ||
        name.find("oom_events") != std::string::npos || name.find("network_") != std::string::npos ||
        name.find("_bytes_total") != std::string::npos) {
      kernelFamilies.insert(name);
    }
  }
  // Families run in a fixed order, with all interfaces or devices of one family together. The
  // stopped container has no line at all, although the engine's families above report it with 0.
  EXPECT_EQ(RenderNamed(r.samples, kernelFamilies),
            "podman_container_cpu_periods_total{id=aaaa,pod_id=,pod_name=,name=web} 50\n"
            "podman_container_cpu_throttled_periods_total{id=aaaa,pod_id=,pod_name=,name=web} 20\n"
            "podman_container_cpu_throttled_seconds_total{id=aaaa,pod_id=,pod_name=,name=web} 1.25\n"
            "podman_container_memory_working_set_bytes{id=aaaa,pod_id=,pod_name=,name=web} 700\n"
            "podman_container_pressure_cpu_waiting_seconds_total{id=aaaa,pod_id=,pod_name=,name=web} 0.75\n"
            "podman_container_network_receive_bytes_total{id=aaaa,pod_id=,pod_name=,name=web,interface=eth0} 100\n"
            "podman_container_network_receive_bytes_total{id=aaaa,pod_id=,pod_name=,name=web,interface=eth1} 5\n"
            "podman_container_network_receive_packets_total{id=aaaa,pod_id=,pod_name=,name=web,interface=eth0} 2\n"
            "podman_container_network_receive_packets_total{id=aaaa,pod_id=,pod_name=,name=web,interface=eth1} 0\n"
            "podman_container_network_receive_errors_total{id=aaaa,pod_id=,pod_name=,name=web,interface=eth0} 0\n"
            "podman_container_network_receive_errors_total{id=aaaa,pod_id=,pod_name=,name=web,interface=eth1} 1\n"
            "podman_container_network_receive_dropped_total{id=aaaa,pod_id=,pod_name=,name=web,interface=eth0} 0\n"
            "podman_container_network_receive_dropped_total{id=aaaa,pod_id=,pod_name=,name=web,interface=eth1} 0\n"
            "podman_container_network_transmit_bytes_total{id=aaaa,pod_id=,pod_name=,name=web,interface=eth0} 10\n"
            "podman_container_network_transmit_bytes_total{id=aaaa,pod_id=,pod_name=,name=web,interface=eth1} 1\n"
            "podman_container_network_transmit_packets_total{id=aaaa,pod_id=,pod_name=,name=web,interface=eth0} 0\n"
            "podman_container_network_transmit_packets_total{id=aaaa,pod_id=,pod_name=,name=web,interface=eth1} 0\n"
            "podman_container_network_transmit_errors_total{id=aaaa,pod_id=,pod_name=,name=web,interface=eth0} 0\n"
            "podman_container_network_transmit_errors_total{id=aaaa,pod_id=,pod_name=,name=web,interface=eth1} 0\n"
            "podman_container_network_transmit_dropped_total{id=aaaa,pod_id=,pod_name=,name=web,interface=eth0} 1\n"
            "podman_container_network_transmit_dropped_total{id=aaaa,pod_id=,pod_name=,name=web,interface=eth1} 0\n"
            "podman_container_block_read_bytes_total{id=aaaa,pod_id=,pod_name=,name=web,device=vda} 4096\n"
            "podman_container_block_read_bytes_total{id=aaaa,pod_id=,pod_name=,name=web,device=7:0} 512\n"
            "podman_container_block_write_bytes_total{id=aaaa,pod_id=,pod_name=,name=web,device=vda} 8192\n"
            "podman_container_block_write_bytes_total{id=aaaa,pod_id=,pod_name=,name=web,device=7:0} 0\n");
  for (const auto& s : r.samples) {
    // The working set is a level that can fall, so it has no _total in its name and is not held to
    // be a counter.
    if (kernelFamilies.contains(s.desc->fqName) && s.desc->fqName.find("_total") != std::string::npos) {
      EXPECT_EQ(s.type, prometheus::ValueType::Counter) << s.desc->fqName;
    }
  }
  // A controller the kernel does not report for it: no sample rather than 0.
  kernel::Statistics partial = k;
  // Clearing a value drops the engine's family as well: pids has no sample here, though the
  // stopped container above got zeros. Without block devices both the sum and the samples per
  // device go, while memory is still reported as 1000.
  partial.pids.reset();
  partial.blockDevices.reset();
  Container some{.ID = "cccc", .Name = "half", .State = 2};
  SetKernelStatistics(partial, some);
  Status half;
  half.Containers = {some};
  EXPECT_EQ(RenderNamed(ScrapeWith({.kernelFamilies = true}, half).samples,
                        {"podman_container_pids", "podman_container_block_input_total",
                         "podman_container_block_read_bytes_total", "podman_container_mem_usage_bytes"}),
            "podman_container_mem_usage_bytes{id=cccc,pod_id=,pod_name=} 1000\n");

  // Engine mode: none of them described.
  prometheus::VectorDescSink descs;
  LogCapture log;
  logger::Logger logger = log.MakeLogger();
  NewCollector(std::make_shared<FixedSource>(Status{}), logger)->Describe(descs);
  // These ten or so characters tell the kernel's network families from the engine's, which are
  // called net_input and net_output.
  for (const auto& d : descs.descs) EXPECT_EQ(d->fqName.find("network_"), std::string::npos) << d->fqName;
  prometheus::VectorDescSink kernelDescs;
  NewCollector(std::make_shared<FixedSource>(Status{}), logger, {.kernelFamilies = true})->Describe(kernelDescs);
  // The 10 are the families with an interface or device label: four counts received, four sent,
  // and bytes read and written. The 14 are the kernel's other families. All are described, whether
  // or not a value was reported.
  EXPECT_EQ(kernelDescs.descs.size(), descs.descs.size() + 14 + 10);
}

TEST(ContainerOptionsTest, EngineLabelNames) {
  // The name is "label_" plus the key, with '_' for each code point other than an ASCII letter,
  // digit or underscore. A character of three bytes gives one '_', not three, whereas a byte that
  // belongs to no valid character gives one of its own. An empty key leaves just the prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"app", "label_app"},
      {"com.docker.compose.project", "label_com_docker_compose_project"},
      {"io.podman/ver-2", "label_io_podman_ver_2"},
      {"UPPER_lower_09", "label_UPPER_lower_09"},
      {"\xC3\xA9t\xC3\xA9", "label__t_"},              // two-byte code points
      {"\xE2\x82\xAC\xF0\x9F\x90\xB3", "label___"},     // three and four bytes
      {"a\xFF" "b\xC3", "label_a_b_"},                  // stray and cut-off bytes
      {"", "label_"},
  };
  for (const auto& [key, name] : cases) EXPECT_EQ(EngineLabelName(key), name) << key;
}

// ---- Reading an inspection ---------------------------------------------------

TEST(InspectOutputTest, HealthAndSizes) {
  // Health is matched without regard to case or surrounding blanks, and everything unknown or of
  // the wrong type becomes -1. Sizes accept only numbers and cut towards zero, so 1.9 gives 1 and
  // -0.5 gives 0; any other type leaves them unset, which differs from a size of 0.
  struct Case {
    std::string name, output;
    int64_t health;
    std::optional<int64_t> rootfs, rw;
  } cases[] = {
      {"healthy in mixed case with blanks", R"([{"State":{"Health":{"Status":"  HeAlThY\t"}}}])", 0, {}, {}},
      {"unhealthy", R"([{"State":{"Health":{"Status":"unhealthy"}}}])", 1, {}, {}},
      {"starting", R"([{"State":{"Health":{"Status":"Starting"}}}])", 2, {}, {}},
      {"empty status", R"([{"State":{"Health":{"Status":""}}}])", -1, {}, {}},
      {"other status", R"([{"State":{"Health":{"Status":"none"}}}])", -1, {}, {}},
      {"status not a string", R"([{"State":{"Health":{"Status":0}}}])", -1, {}, {}},
      {"no status", R"([{"State":{"Health":{}}}])", -1, {}, {}},
      {"health not an object", R"([{"State":{"Health":"healthy"}}])", -1, {}, {}},
      {"no health", R"([{"State":{"Status":"running"}}])", -1, {}, {}},
      {"no state", R"([{"Id":"x"}])", -1, {}, {}},
      {"state not an object", R"([{"State":"running"}])", -1, {}, {}},
      {"null first element", "[null]", -1, {}, {}},
      {"sizes as numbers", R"([{"SizeRootFs":1234567,"SizeRw":0}])", -1, 1234567, 0},
      {"sizes truncate", R"([{"SizeRootFs":1.9,"SizeRw":-0.5}])", -1, 1, 0},
      {"sizes of other types", R"([{"SizeRootFs":"100","SizeRw":null}])", -1, {}, {}},
      {"only the first object", R"([{"SizeRw":5},{"SizeRw":6,"State":{"Health":{"Status":"healthy"}}}])", -1, {}, 5},
      {"invalid UTF-8 is repaired", "[{\"Name\":\"\xff\",\"State\":{\"Health\":{\"Status\":\"healthy\"}}}]", 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Container ctr{.ID = "x"};
    core::JSONParser json;
    // An inspection that tells nothing about health or sizes still counts as read. Even a null
    // first element succeeds, whereas an array without elements is an error, as the next case
    // shows.
    ASSERT_TRUE(ContainerCollector::parseInspectOutput(json, c.output, ctr).has_value());
    EXPECT_EQ(ctr.Health, c.health);
    EXPECT_EQ(ctr.RootfsSize, c.rootfs);
    EXPECT_EQ(ctr.RwSize, c.rw);
  }
}

TEST(InspectOutputTest, OutputsThatCannotBeRead) {
  // "[]" and "null" are valid JSON with nothing in them and have their own message. The others
  // fail as JSON or have the wrong shape: an object instead of an array, or a number among the
  // elements, which fails the whole output although only the first element is used.
  struct Case {
    std::string output, error;
  } cases[] = {
      {"[]", "empty inspect data"},
      {"null", "empty inspect data"},
      {"", "failed to parse inspect JSON: "},
      {"Error: no such object", "failed to parse inspect JSON: "},
      {R"({"State":{}})", "failed to parse inspect JSON: "},
      {R"([{"State":{}}, 3])", "failed to parse inspect JSON: "},
  };
  for (const auto& c : cases) {
    Container ctr{.ID = "x"};
    core::JSONParser json;
    auto r = ContainerCollector::parseInspectOutput(json, c.output, ctr);
    // Reading the error is allowed only when there is one, so a success has to stop the case here.
    ASSERT_FALSE(r.has_value()) << c.output;
    EXPECT_THAT(r.error().Text(), StartsWith(c.error)) << c.output;
  }
}

// ---- A whole scrape of Podman 4.3's own outputs ------------------------------

TEST_F(ContainerCollectorTest, RealEngineOutput) {
  UseFixtures(CORVATH_FIXTURES "/real");
  auto r = Scrape();
  ASSERT_TRUE(r.result.has_value()) << r.result.error().Text();
  auto calls = Calls();
  // A listing and one statistics command, then six inspections, one per container.
  ASSERT_EQ(calls.size(), 2u + 6u);
  EXPECT_EQ(calls[0], "ps -a --format json");
  EXPECT_THAT(calls[1], StartsWith("stats --no-stream --format json 1c8909dd31dc8f307b072cd52ad2ef40645f6e4acef4a0b336aab65f6944cf61 "));
  EXPECT_EQ(calls[2], "inspect 1c8909dd31dc8f307b072cd52ad2ef40645f6e4acef4a0b336aab65f6944cf61");
  EXPECT_THAT(Warnings(), ElementsAre());

  std::map<std::string, double> byKey;  // "family id-prefix" -> value
  size_t perFamily[3] = {0, 0, 0};
  for (const auto& s : r.samples) {
    // Twelve characters of the ID are enough to tell these containers apart and keep the
    // expectations below short.
    byKey[s.desc->fqName + " " + s.labelValues[0].substr(0, 12)] = s.value;
    if (s.desc->fqName == "podman_container_started_seconds") ++perFamily[0];
    if (s.desc->fqName == "podman_container_exited_seconds") ++perFamily[1];
    if (s.desc->fqName.find("size_bytes") != std::string::npos) ++perFamily[2];
  }
  // Four running containers and one exited have started; only the exited one
  // has exited; the engine gave no sizes without --size.
  EXPECT_EQ(perFamily[0], 5u);
  EXPECT_EQ(perFamily[1], 1u);
  EXPECT_EQ(perFamily[2], 0u);
  // A container without times and sizes has 19 samples. The four running ones add a creation and a
  // start time, 21 each; the one that was only created adds one, 20; the exited one adds all
  // three, 22. Together that is 126.
  EXPECT_EQ(r.samples.size(), 4u * 21 + 20 + 22);
  EXPECT_EQ(byKey["podman_container_state 1c8909dd31dc"], 2);
  // State 0 is created. Reading a key that is not in the map also yields 0, so it is the exact
  // number of samples above that shows none is missing.
  EXPECT_EQ(byKey["podman_container_state 891ca855ceb0"], 0);
  EXPECT_EQ(byKey["podman_container_state 6ac31816d0d5"], 5);
  EXPECT_EQ(byKey["podman_container_exit_code 6ac31816d0d5"], 3);
  EXPECT_EQ(byKey["podman_container_health 1c8909dd31dc"], -1);  // no health check: empty status
  EXPECT_EQ(byKey["podman_container_mem_usage_bytes 1c8909dd31dc"], 254000);
  EXPECT_EQ(byKey["podman_container_mem_limit_bytes 4cbc4a67c674"], 25280000000);
  // A fraction of a second, so the comparison allows for the rounding of the last digits.
  EXPECT_DOUBLE_EQ(byKey["podman_container_cpu_seconds_total 2527a1426500"], 0.025711918);
  EXPECT_EQ(byKey["podman_container_net_output_total 4cbc4a67c674"], 1772);
  EXPECT_EQ(byKey["podman_container_created_seconds ebba45dd805a"], 1797359459);
  for (const auto& s : r.samples) {
    // In the info family the values are id, image, name, pod_id, pod_name and ports, so position 2
    // is the name and 5 the ports.
    if (s.desc->fqName == "podman_container_info" && s.labelValues[2] == "web") {
      EXPECT_EQ(s.labelValues[1], "localhost/corvath-busybox:latest");
      EXPECT_EQ(s.labelValues[5], "127.0.0.1:18080->80/tcp");
    }
    if (s.labelValues[0].starts_with("ebba45dd805a")) {
      // Every sample of this container must carry the value. Contains is used because pod_id is
      // the fourth label of the info family but the second elsewhere.
      EXPECT_THAT(s.labelValues,
                  ::testing::Contains("96f5315dcb5bd3a2d0b8fe90b102b6507022245d82220dc10434b12f9160cc57"));
    }
  }
}

TEST(ContainerOptionsTest, TheUnitAndTheImageIDOnEveryFamilyAndOnTheInfo) {
  using L = Options::Label;
  // The parentheses matter: this makes 64 letters e, while braces would make a string of two
  // characters.
  const std::string image(64, 'e');
  Status status;
  // The unit is read from the engine label PODMAN_SYSTEMD_UNIT. The second container has neither
  // that label nor an image ID, so it shows that the labels stay in place with empty values.
  status.Containers = {
      {.ID = "aaaa", .Name = "web", .Image = "localhost/web:1",
       .Labels = {{"PODMAN_SYSTEMD_UNIT", "web.service"}, {"app", "web"}}, .ImageID = image},
      {.ID = "bbbb", .Name = "loose", .Image = "localhost/db:2"},
  };
  // With a unit, a name and an image ID requested, the state family takes all three in that order,
  // while the info family skips the name it already has. With every engine label on, the unit
  // appears twice on the info sample: once as systemd_unit and once under its sanitised key.
  struct Case {
    std::string name;
    Options options;
    std::string samples;
  } cases[] = {
      {"unit and image ID: after the documented labels, on the info before the engine labels",
       {.labelsOnEveryFamily = {L::SystemdUnit, L::Name, L::ImageID}, .engineLabels = {"app"}},
       "podman_container_info{id=aaaa,image=localhost/web:1,name=web,pod_id=,pod_name=,ports=,systemd_unit=web.service,"
       "image_id=" + image + ",label_app=web} 1\n"
       "podman_container_info{id=bbbb,image=localhost/db:2,name=loose,pod_id=,pod_name=,ports=,systemd_unit=,image_id=,"
       "label_app=} 1\n"
       "podman_container_state{id=aaaa,pod_id=,pod_name=,systemd_unit=web.service,name=web,image_id=" + image + "} 0\n"
       "podman_container_state{id=bbbb,pod_id=,pod_name=,systemd_unit=,name=loose,image_id=} 0\n"},
      {"every engine label: the named ones still before them",
       {.labelsOnEveryFamily = {L::SystemdUnit}, .allEngineLabels = true},
       "podman_container_info{id=aaaa,image=localhost/web:1,name=web,pod_id=,pod_name=,ports=,systemd_unit=web.service,"
       "label_PODMAN_SYSTEMD_UNIT=web.service,label_app=web} 1\n"
       "podman_container_info{id=bbbb,image=localhost/db:2,name=loose,pod_id=,pod_name=,ports=,systemd_unit=} 1\n"
       "podman_container_state{id=aaaa,pod_id=,pod_name=,systemd_unit=web.service} 0\n"
       "podman_container_state{id=bbbb,pod_id=,pod_name=,systemd_unit=} 0\n"},
      {"without them nothing changes",
       {},
       "podman_container_info{id=aaaa,image=localhost/web:1,name=web,pod_id=,pod_name=,ports=} 1\n"
       "podman_container_info{id=bbbb,image=localhost/db:2,name=loose,pod_id=,pod_name=,ports=} 1\n"
       "podman_container_state{id=aaaa,pod_id=,pod_name=} 0\n"
       "podman_container_state{id=bbbb,pod_id=,pod_name=} 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ScrapeWith(c.options, status);
    EXPECT_EQ(RenderNamed(r.samples, {"podman_container_info", "podman_container_state"}), c.samples);
  }
}

}  // namespace
}  // namespace corvath::metrics::container
