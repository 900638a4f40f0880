// The checks every key's value passes before start-up uses it, and the
// review of a file before it is used.
#include "internal/settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace corvath::settings {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A decoding error is reported but does not stop the helper: Check still runs on the keys that
// were stored. The error text after << is built only when the expectation fails, so a good result
// is never asked for its error.
Settings Checked(const std::string& yaml) {
  settings::Config written;
  auto decoded = DecodeConfig(yaml, written);
  EXPECT_TRUE(decoded) << yaml << ": " << decoded.error().Text();
  return Check(written);
}

// Keeps the order of s.failures, so an ElementsAre on the result fixes the order and the number of
// failures as well as their wording.
std::vector<std::string> FailureTexts(const Settings& s) {
  std::vector<std::string> texts;
  for (const Failure& f : s.failures) texts.push_back(f.error.Text());
  return texts;
}

TEST(Check, EveryWrongValueIsFoundAndTheFirstOfEachStepStopsIt) {
  // Seven values are wrong, across engine, log and serving keys. The file names nice before mode
  // and max_concurrent_scrapes before metricsPath, yet both pairs come out the other way round, so
  // sorting the failures by file position would break this test.
  const Settings s = Checked(
      "engine:\n  nice: '20'\n  mode: turbo\n"
      "collectors: {pods: false}\n"
      "log: {max_size: 10 XB}\n"
      "max_concurrent_scrapes: 0\nmetricsPath: metrics\n"
      "listen: []\n");
  // In the order start-up checks them, not the file's.
  EXPECT_THAT(FailureTexts(s),
              ElementsAre("invalid engine.mode \"turbo\": want sequential or fast",
                          "invalid engine.nice \"20\": want a whole number from 0 to 19",
                          "invalid collectors \"pods\": want container, pod, image, network, volume or system",
                          "unhandled size name: xb",
                          "invalid metrics path \"metrics\": it must be an absolute path other than \"/\", "
                          "\"/healthz\" and \"/favicon.ico\"",
                          "invalid max_concurrent_scrapes 0: it must be at least 1",
                          "listen: expected at least one address"));
  // engine.mode, engine.nice and collectors all fail in the engine step; only the first in
  // checking order is handed out, which is the one start-up would stop with.
  EXPECT_EQ(s.FirstFailure(Step::Engine)->Text(), "invalid engine.mode \"turbo\": want sequential or fast");
  EXPECT_EQ(s.server.failedLog->Text(), "unhandled size name: xb");
  // The first 30 characters end just after the closing quote of "metrics", so the explanation that
  // follows is left to the full list above.
  EXPECT_EQ(s.server.failedServing->Text().substr(0, 30), "invalid metrics path \"metrics\"");
  EXPECT_EQ(s.server.failedListen->Text(), "listen: expected at least one address");
}

TEST(Check, GoodValuesAreTyped) {
  // Sizes use binary units: 1KiB becomes 1024 and 1MiB becomes 1048576. A bare no switches a
  // collector off just as false does, and nice is given as quoted text but comes out as a number.
  const Settings s = Checked(
      "podman_path: /opt/podman\n"
      "engine: {mode: fast, info_ttl: 5m, max_output: 1KiB, nice: '3', watch: true, resync: 1m, stats_interval: 5s}\n"
      "collectors: {image: false, pod: no}\n"
      "containers: {include: 'web-.*', labels_on_every_family: [image, pod_name, name], engine_labels: ['*']}\n"
      "log: {max_size: 1MiB}\nport: 9100\nexporter_metrics: true\n");
  EXPECT_THAT(s.failures, IsEmpty());
  const metrics::EngineSettings& e = s.engines.engine;
  EXPECT_EQ(e.podmanPath, "/opt/podman");
  EXPECT_EQ(e.mode, metrics::EngineMode::Fast);
  EXPECT_EQ(e.infoTTL, std::chrono::minutes(5));
  EXPECT_EQ(e.maxOutput, 1024u);
  EXPECT_EQ(e.nice, 3);
  EXPECT_TRUE(e.watch);
  EXPECT_EQ(e.resync, std::chrono::minutes(1));
  EXPECT_EQ(e.statsInterval, std::chrono::seconds(5));
  EXPECT_EQ(e.disabledKinds, (std::vector<std::string>{"image", "pod"}));  // in reading order
  // Must be an ASSERT: calling an empty std::function throws, so the two calls below need a filter
  // to be there.
  ASSERT_TRUE(e.keepContainer);
  EXPECT_TRUE(e.keepContainer("web-1"));
  EXPECT_FALSE(e.keepContainer("db"));
  EXPECT_TRUE(e.containerLabels);
  EXPECT_TRUE(s.engines.containerOptions.allEngineLabels);
  // Three names are written but pod_name adds nothing, which leaves image and name.
  EXPECT_EQ(s.engines.containerOptions.labelsOnEveryFamily.size(), 2u);
  EXPECT_FALSE(s.engines.Several());
  EXPECT_EQ(s.server.logMaxSize, 1048576);
  // With no listen key the one address is put together from address, left at its default here, and
  // port 9100.
  EXPECT_EQ(s.server.listen, std::vector<std::string>{"127.0.0.1:9100"});
  EXPECT_TRUE(s.exporterMetrics);
}

TEST(Check, EachEntryOfEnginesIsTheEngineBlockWithItsOwnOverrides) {
  const Settings s = Checked(
      "engine: {mode: fast, info_ttl: 1m}\n"
      "engines:\n  - {name: system, socket: /run/podman/podman.sock, mode: sequential}\n  - {name: local}\n");
  EXPECT_THAT(s.failures, IsEmpty());
  // The optional and its size are asserted first because the lines below dereference and index it.
  ASSERT_TRUE(s.engines.listed);
  ASSERT_EQ(s.engines.listed->size(), 2u);
  const auto& system = (*s.engines.listed)[0];
  EXPECT_EQ(system.settings.socket, "/run/podman/podman.sock");
  EXPECT_EQ(system.settings.mode, metrics::EngineMode::Sequential);
  // The first entry overrides only socket and mode, so info_ttl still comes from the engine block;
  // the second overrides nothing and stays Fast.
  EXPECT_EQ(system.settings.infoTTL, std::chrono::minutes(1));
  EXPECT_EQ((*s.engines.listed)[1].settings.mode, metrics::EngineMode::Fast);
  // An entry with a fault is its own failure; the others still pass.
  const Settings bad = Checked("engines:\n  - {name: 'a b'}\n  - {name: ok}\n  - {name: ok}\n");
  // Indexes count from 0. The entry at index 1 is the first to use "ok" and passes; the one at
  // index 2 repeats it and takes the blame.
  EXPECT_THAT(FailureTexts(bad), ElementsAre("invalid engines[0].name \"a b\": want [a-zA-Z0-9_.-]+",
                                             "invalid engines[2].name \"ok\": the name is used twice"));
}

TEST(ReviewFile, NamesUnknownKeysWrongTypesAndFailedChecksAtTheirLines) {
  const std::string path = testsupport::MakeTempDir() + "/corvath.yaml";
  testsupport::WriteFile(path,
                         "engnie:\n"                 // 1
                         "  mode: fast\n"            // 2
                         "port: '8080'\n"            // 3
                         "engine:\n"                 // 4
                         "  mode: turbo\n"           // 5
                         "  moed: fast\n"            // 6
                         "engines:\n"                // 7
                         "  - {name: a, colour: red}\n"  // 8
                         "scrape_uri: http://x\n"    // 9
                         "log: {max_size: lots}\n");  // 10
  const Review review = ReviewFile(path);
  std::vector<std::string> lines;
  // Joins line and text so that one list checks both. Problems are expected by position in the
  // file, with unknown keys, type errors and failed checks mixed, unlike the failures of Check.
  for (const Problem& p : review.problems) lines.push_back(std::to_string(p.line) + ": " + p.text);
  EXPECT_THAT(lines, ElementsAre("1: unknown key \"engnie\"", "3: cannot unmarshal !!str `8080` into int64",
                                 "5: invalid engine.mode \"turbo\": want sequential or fast",
                                 "6: unknown key \"engine.moed\"",
                                 "8: invalid engines[0].colour: unknown key, want name, socket, tool, mode, info_ttl, "
                                 "max_output, disk_usage_interval or statistics",
                                 "10: parsing size number \"\": invalid syntax"));
}

// A missing file and broken YAML each give a single problem, while a file of comments alone is
// valid and gives none.
TEST(ReviewFile, FilesThatCannotBeReadOrAreNotYamlAreOneProblem) {
  const std::string dir = testsupport::MakeTempDir();
  testsupport::WriteFile(dir + "/broken.yaml", "port: [9100\n");
  testsupport::WriteFile(dir + "/fine.yaml", "# nothing set\n");
  EXPECT_THAT(ReviewFile(dir + "/missing.yaml").problems, ::testing::SizeIs(1));
  EXPECT_EQ(ReviewFile(dir + "/missing.yaml").problems[0].text,
            "open " + dir + "/missing.yaml: no such file or directory");
  ASSERT_THAT(ReviewFile(dir + "/broken.yaml").problems, ::testing::SizeIs(1));
  // Only the start is compared, because the line and the reason after it depend on what the YAML
  // parser reports.
  EXPECT_THAT(ReviewFile(dir + "/broken.yaml").problems[0].text, ::testing::StartsWith("yaml: line "));
  EXPECT_THAT(ReviewFile(dir + "/fine.yaml").problems, IsEmpty());
}

}  // namespace
}  // namespace corvath::settings
