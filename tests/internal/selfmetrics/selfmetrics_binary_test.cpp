// The exporter's own families, seen from a scrape of the running binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/process.h"

namespace corvath {
namespace {

using namespace std::chrono_literals;
using testsupport::Process;

// The body of one scrape of a binary started with extra configuration; the
// fake engine has no answers, so every run fails its commands alike.
std::string ScrapeWith(const std::string& extra, const std::string& engineDir = testsupport::MakeTempDir()) {
  testsupport::EnsureFixedConfig();
  const std::string dir = testsupport::MakeTempDir();
  const int port = testsupport::FreePort();
  // extra goes last and unindented, so it can hold top-level keys with nested blocks of their own.
  testsupport::WriteFile(dir + "/corvath.yaml", "port: " + std::to_string(port) + "\nlog:\n  log_path: " + dir +
                                                    "/exporter.log\npodman_path: " + CORVATH_FAKE_PODMAN + "\n" +
                                                    extra);
  auto p = Process::Start(CORVATH_BINARY, {"--config", dir + "/corvath.yaml"},
                          {"FAKE_PODMAN_DIR=" + engineDir});
  // Start returns before the service is known to listen, so a request sent at once could be
  // refused.
  EXPECT_TRUE(testsupport::WaitForPort(port)) << p->Stderr();
  auto response = testsupport::HttpGet(port, "/metrics");
  EXPECT_EQ(response.status, 200) << response.body;
  p->Signal(SIGTERM);
  // The exporter has exited before the body is returned, so a caller that then reads the engine
  // directory does not race with it.
  EXPECT_EQ(p->Wait(10s), 0) << p->Stderr();
  return response.body;
}

std::set<std::string> FamilyNames(const std::string& body) {
  std::set<std::string> names;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    // The name starts after the seven characters of the prefix and runs to the next space: "# TYPE
    // process_open_fds gauge" gives process_open_fds.
    if (line.starts_with("# TYPE ")) names.insert(line.substr(7, line.find(' ', 7) - 7));
  }
  return names;
}

TEST(SelfMetricsBinary, OnlyTheKeyAddsTheExportersOwnFamilies) {
  const std::string without = ScrapeWith("");
  const std::string off = ScrapeWith("exporter_metrics: false\n");
  const std::string with = ScrapeWith("exporter_metrics: true\n");
  // Without this, scrapes that showed no families at all would compare equal below.
  ASSERT_FALSE(FamilyNames(without).empty());
  EXPECT_EQ(FamilyNames(off), FamilyNames(without));

  std::set<std::string> added;
  for (const auto& name : FamilyNames(with)) {
    if (!FamilyNames(without).contains(name)) added.insert(name);
  }
  // A std::set iterates in sorted order, so the names are listed alphabetically here. The match is
  // exact: a family added to the exporter's own must be added to this list too.
  EXPECT_THAT(added, ::testing::ElementsAre(
                         "corvath_build_info", "corvath_engine_request_duration_seconds",
                         "corvath_engine_requests_total", "process_cpu_seconds_total", "process_max_fds",
                         "process_open_fds", "process_resident_memory_bytes", "process_start_time_seconds",
                         "process_virtual_memory_bytes", "process_virtual_memory_max_bytes"));
  // The difference above shows only what the key adds; this shows that it takes nothing away.
  for (const auto& name : FamilyNames(without)) EXPECT_TRUE(FamilyNames(with).contains(name)) << name;

  // The leading newline ties the match to the start of a line, which keeps HELP and TYPE lines out
  // of it.
  EXPECT_TRUE(std::regex_search(
      with, std::regex("\ncorvath_build_info\\{compiler=\"[^\"]+\",revision=\"[^\"]+\",version=\"[^\"]+\"\\} 1\n")))
      << with;
  EXPECT_TRUE(std::regex_search(with, std::regex("\nprocess_open_fds [1-9][0-9]*\n"))) << with;
  // A large value may be printed with an exponent, such as 1.2e+07, so the dot, e and plus are
  // allowed after the first digit.
  EXPECT_TRUE(std::regex_search(with, std::regex("\nprocess_resident_memory_bytes [1-9][0-9.e+]*\n"))) << with;
}

// The engine work families count what the fake engine logged: every command
// under its kind, with its result.
TEST(SelfMetricsBinary, EngineWorkCountsEveryCommandUnderItsKind) {
  const std::string engine = testsupport::MakeTempDir();
  testsupport::WriteFile(engine + "/images.out", "[]");  // the one kind that reads well
  const std::string body = ScrapeWith("exporter_metrics: true\nengine:\n  mode: fast\n", engine);

  // The log is read after the exporter has exited, while the counters were read during the scrape.
  // Equal numbers therefore mean that the scrape already included every command that was run.
  std::istringstream calls(testsupport::ReadFile(engine + "/calls.log"));
  int logged = 0;
  for (std::string line; std::getline(calls, line);) ++logged;
  EXPECT_EQ(logged, 6);  // each kind's listing; no listing, no inspection

  double counted = 0;
  std::istringstream lines(body);
  const std::regex sample(R"re(corvath_engine_requests_total\{kind="(\w+)",result="(\w+)"\} (\S+))re");
  std::map<std::string, double> byKind;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // The pattern must cover the whole line, so comments and the samples of other families are
    // skipped.
    if (!std::regex_match(line, m, sample)) continue;
    counted += std::stod(m[3]);
    byKind[m[1].str() + " " + m[2].str()] = std::stod(m[3]);
  }
  // The sum takes in every kind and result, so a command counted twice, or under a label pair not
  // looked up below, makes it differ from the log.
  EXPECT_EQ(counted, logged) << body;
  // A pair that was not in the body reads as 0 from the map, so it fails the comparison like a
  // wrong count. One success and five errors make up the six logged calls.
  EXPECT_EQ(byKind["image success"], 1) << body;
  for (const std::string kind : {"container", "pod", "network", "volume", "system"}) {
    EXPECT_EQ(byKind[kind + " error"], 1) << kind << "\n" << body;
  }
  // The histogram must have seen the image command as well, not just the counter.
  EXPECT_THAT(body, ::testing::HasSubstr("corvath_engine_request_duration_seconds_count{kind=\"image\"} 1\n"));
}

}  // namespace
}  // namespace corvath
