// The checks of the engine keys (engine, collectors, containers, engines)
// and of the fixed file, each table as start-up meets its values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/settings/settings.h"
#include "support/process.h"

namespace corvath::settings {
namespace {

using namespace std::chrono_literals;
using metrics::EngineEntry;
using metrics::EngineMode;
using metrics::EngineSettings;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Label = metrics::container::Options::Label;

// The engine's settings cfg gives, or the first engine key that fails.
errors::Result<EngineSettings> ReadEngineSettings(const Config& cfg) {
  // Check looks at the whole config, but only failures of the engine step count here, so a wrong
  // log or serving value would not show through this helper.
  const Settings s = Check(cfg);
  if (auto failed = s.FirstFailure(Step::Engine)) return errors::Fail(*failed);
  return s.engines.engine;
}

// What cfg's collectors and containers keys select.
struct Selection {
  std::vector<std::string> disabledKinds;
  // Empty when neither include nor exclude is set, so test it before calling it.
  std::function<bool(std::string_view name)> keepContainer;
  metrics::container::Options containerOptions;

  // Worked out from the list of switched-off kinds, so a name that is no kind at all also counts
  // as enabled.
  bool Enabled(std::string_view kind) const {
    return std::find(disabledKinds.begin(), disabledKinds.end(), kind) == disabledKinds.end();
  }
};
// The collectors and containers keys belong to the engine step too, which is why their failures
// arrive by the same FirstFailure call.
errors::Result<Selection> ReadSelection(const Config& cfg) {
  const Settings s = Check(cfg);
  if (auto failed = s.FirstFailure(Step::Engine)) return errors::Fail(*failed);
  return Selection{s.engines.engine.disabledKinds, s.engines.engine.keepContainer, s.engines.containerOptions};
}

// The engines list of a file holding yaml; a key of the wrong type is left
// out, as at start-up.
errors::Result<std::vector<EngineEntry>> Read(const std::string& yaml) {
  // The decoding result is dropped on purpose: for a text such as "engines: system" the error
  // wanted is the one Check gives, not the decoder's.
  Config cfg;
  (void)DecodeConfig(yaml, cfg);
  const Settings s = Check(cfg);
  if (auto failed = s.FirstFailure(Step::Engine)) return errors::Fail(*failed);
  // An absent engines key becomes an empty list, so callers of this helper cannot tell the two
  // apart.
  return s.engines.listed.value_or(std::vector<EngineEntry>{});
}

TEST(EngineSettingsTest, ReadsTheEngineKeys) {
  struct Case {
    // The rows fill this by position: mode, info_ttl, max_output, a fourth text left empty here,
    // then nice. Reordering the fields of EngineConfig would silently move the values to other
    // keys.
    settings::EngineConfig in;
    // Compared as a prefix, so a row may stop after the quoted value where the rest is only the
    // reason a number or duration could not be read.
    std::string error;  // empty: good
  } cases[] = {
      {{}, ""},
      {{"fast", "5m", "1MiB"}, ""},
      {{"sequential", "0s", "64MiB"}, ""},
      {{"turbo", "", ""}, "invalid engine.mode \"turbo\": want sequential or fast"},
      {{"", "-5s", ""}, "invalid engine.info_ttl \"-5s\": negative duration"},
      {{"", "soon", ""}, "invalid engine.info_ttl \"soon\""},
      {{"", "", "lots"}, "invalid engine.max_output \"lots\""},
      {{"", "", "0"}, "invalid engine.max_output \"0\""},
      {{"", "", "", "", "19"}, ""},
      {{"", "", "", "", "20"}, "invalid engine.nice \"20\": want a whole number from 0 to 19"},
      {{"", "", "", "", "-1"}, "invalid engine.nice \"-1\""},
      {{"", "", "", "", "low"}, "invalid engine.nice \"low\""},
      {{"", "", "", "", "5x"}, "invalid engine.nice \"5x\""},
  };
  // The nice rows test both ends of 0 to 19: 19 passes, 20 and -1 fail. "5x" fails although it
  // begins with a number, so the whole text has to be one. For max_output, "0" is as wrong as
  // "lots".
  for (const auto& c : cases) {
    settings::Config cfg;
    cfg.Engine = c.in;
    auto s = ReadEngineSettings(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << c.in.Mode << c.in.InfoTTL << c.in.MaxOutput << ": " << s.error().Text();
    } else {
      // An ASSERT, since asking for the error of a result that holds a value is not valid.
      ASSERT_FALSE(s.has_value()) << c.error;
      EXPECT_THAT(s.error().Text(), StartsWith(c.error));
    }
  }
  settings::Config cfg;
  // Units add up and scale: 1m30s is 90 seconds and 2KiB is 2 * 1024 = 2048 bytes.
  cfg.Engine = {"fast", "1m30s", "2KiB", "", "10"};
  auto s = ReadEngineSettings(cfg);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->mode, EngineMode::Fast);
  EXPECT_EQ(s->infoTTL, 90s);
  EXPECT_EQ(s->maxOutput, 2048u);
  EXPECT_EQ(s->nice, 10);
  // Keys left out are not errors. They give sequential mode, an info_ttl of 0s, nice 0 and an
  // output cap of 64 << 20 = 67108864 bytes, the same as writing 64MiB.
  auto defaults = ReadEngineSettings(settings::Config{});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->mode, EngineMode::Sequential);
  EXPECT_EQ(defaults->infoTTL, 0s);
  EXPECT_EQ(defaults->maxOutput, 64u << 20);
  EXPECT_EQ(defaults->nice, 0);
}

TEST(WatchSettingsTest, ReadsTheWatchKeys) {
  // The two durations follow different rules. resync must be more than 0, while stats_interval may
  // be 0s; above that it needs whole seconds, so 1500ms fails, and it needs watch: true. With
  // watch off, "1h" and "0s" still pass.
  struct Case {
    bool watch;
    std::string resync, statsInterval;
    std::string error;  // empty: good
    // What stats_interval should become. Rows that leave it out expect 0, which is also the result
    // of an empty text.
    std::chrono::seconds interval{0};
  } cases[] = {
      {true, "", "", ""},
      {true, "30s", "0s", ""},
      {true, "", "5s", "", std::chrono::seconds(5)},
      {true, "", "2m", "", std::chrono::seconds(120)},
      {false, "", "5s", "invalid engine.stats_interval \"5s\": streamed statistics need engine.watch: true"},
      {false, "1h", "0s", ""},
      {true, "soon", "", "invalid engine.resync \"soon\""},
      {true, "-1m", "", "invalid engine.resync \"-1m\": negative duration"},
      {true, "0s", "", "invalid engine.resync \"0s\": the duration must be more than 0"},
      {true, "", "fast", "invalid engine.stats_interval \"fast\""},
      {true, "", "-5s", "invalid engine.stats_interval \"-5s\": negative duration"},
      {true, "", "1500ms", "invalid engine.stats_interval \"1500ms\": want whole seconds"},
  };
  for (const auto& c : cases) {
    settings::Config cfg;
    cfg.Engine.Watch = c.watch;
    cfg.Engine.Resync = c.resync;
    cfg.Engine.StatsInterval = c.statsInterval;
    auto s = ReadEngineSettings(cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(s.has_value()) << c.resync << c.statsInterval << ": " << s.error().Text();
      EXPECT_EQ(s->watch, c.watch);
      // Compares durations, not texts: "2m" has to equal 120 seconds.
      EXPECT_EQ(s->statsInterval, c.interval) << c.statsInterval;
    } else {
      ASSERT_FALSE(s.has_value()) << c.error;
      EXPECT_THAT(s.error().Text(), ::testing::StartsWith(c.error));
    }
  }
  // resync is read and stored even though watch is off here.
  settings::Config cfg;
  cfg.Engine.Resync = "90s";
  auto s = ReadEngineSettings(cfg);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->resync, std::chrono::seconds(90));
  auto defaults = ReadEngineSettings(settings::Config{});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_FALSE(defaults->watch);
  // An empty resync means ten minutes, not zero, which the check refuses when it is written out.
  EXPECT_EQ(defaults->resync, std::chrono::minutes(10));
}

TEST(RestEngineSettingsTest, TheSocketIsAPathOrAUnixURL) {
  struct Case {
    std::string socket, path, error;
  } cases[] = {
      {"", "", ""},
      {"/run/podman/podman.sock", "/run/podman/podman.sock", ""},
      {"unix:///run/user/1000/podman/podman.sock", "/run/user/1000/podman/podman.sock", ""},
      {"podman.sock", "", "invalid engine.socket \"podman.sock\": neither an absolute path nor unix:///path"},
      {"tcp://127.0.0.1:8888", "", "invalid engine.socket \"tcp://127.0.0.1:8888\": neither an absolute path nor unix:///path"},
  };
  for (const auto& c : cases) {
    settings::Config cfg;
    cfg.Engine.Socket = c.socket;
    auto s = ReadEngineSettings(cfg);
    if (c.error.empty()) {
      // An empty socket passes and stays empty; it is not replaced by a default path at this
      // point.
      ASSERT_TRUE(s) << c.socket << ": " << s.error().Text();
      EXPECT_EQ(s->socket, c.path);
    } else {
      ASSERT_FALSE(s) << c.socket;
      // The whole message is compared, as the reason is the same fixed sentence for a relative
      // path and for a tcp URL.
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
}

TEST(ReadEngineEntries, EachEntryIsTheEngineBlockWithItsOwnSocketAndOverrides) {
  // Four entries, each testing a different mix: only a socket, a socket with two overrides, no
  // override, and an own tool. podman_path serves as the tool of those that name none, and
  // "alice.2" shows that a dot is allowed in a name.
  auto entries = Read(R"(podman_path: /opt/podman
engine: {mode: fast, info_ttl: 5m, max_output: 1MiB}
engines:
  - {name: system, socket: /run/podman/podman.sock}
  - {name: alice.2, socket: "unix:///run/user/1000/podman/podman.sock", mode: sequential, max_output: 2KiB}
  - {name: local}
  - {name: other_tool, tool: /usr/local/bin/podman, info_ttl: 0s}
)");
  ASSERT_TRUE(entries) << entries.error().Text();
  // Guards the loop below, which indexes want with the positions of entries.
  ASSERT_EQ(entries->size(), 4u);
  struct Want {
    std::string name, socket, tool;
    EngineMode mode;
    // The last row expects 0 although the engine block says 5m: an info_ttl of 0s written in an
    // entry is an override, not the same as leaving the key out.
    std::chrono::nanoseconds ttl;
    std::size_t maxOutput;
  } want[] = {
      {"system", "/run/podman/podman.sock", "/opt/podman", EngineMode::Fast, std::chrono::minutes(5), 1 << 20},
      {"alice.2", "/run/user/1000/podman/podman.sock", "/opt/podman", EngineMode::Sequential, std::chrono::minutes(5),
       2048},
      {"local", "", "/opt/podman", EngineMode::Fast, std::chrono::minutes(5), 1 << 20},
      {"other_tool", "", "/usr/local/bin/podman", EngineMode::Fast, std::chrono::nanoseconds(0), 1 << 20},
  };
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const EngineEntry& got = (*entries)[i];
    // Puts the entry's name into the messages of the expectations below, which otherwise show only
    // the two values.
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got.name, want[i].name);
    EXPECT_EQ(got.settings.socket, want[i].socket);
    EXPECT_EQ(got.settings.podmanPath, want[i].tool);
    EXPECT_EQ(got.settings.mode, want[i].mode);
    EXPECT_EQ(got.settings.infoTTL, want[i].ttl);
    EXPECT_EQ(got.settings.maxOutput, want[i].maxOutput);
  }
}
TEST(ReadEngineEntries, AWrongEntryFailsNamingItsKey) {
  // The rows cover names (repeated, with a space, missing), keys that exclude each other (tool
  // beside socket, engine.socket beside engines or discover_engines), keys an entry may not have,
  // such as nice, and values of the wrong shape. Messages give the entry's index from 0, so of two
  // entries called "a" the one at index 1 is named.
  struct Case {
    std::string yaml, error;
  } cases[] = {
      {"engines:\n  - {name: a, socket: /a.sock}\n  - {name: a, socket: /b.sock}\n",
       R"(invalid engines[1].name "a": the name is used twice)"},
      {"engines:\n  - {name: \"bob smith\"}\n", R"(invalid engines[0].name "bob smith": want [a-zA-Z0-9_.-]+)"},
      {"engines:\n  - {socket: /a.sock}\n", R"(invalid engines[0].name "": want [a-zA-Z0-9_.-]+)"},
      {"engine:\n  socket: /run/podman/podman.sock\nengines:\n  - {name: a}\n",
       R"(invalid engine.socket "/run/podman/podman.sock": not beside engines or discover_engines; give each engine its socket under engines)"},
      {"engine:\n  socket: /run/podman/podman.sock\ndiscover_engines: true\n",
       R"(invalid engine.socket "/run/podman/podman.sock": not beside engines or discover_engines; give each engine its socket under engines)"},
      {"engines:\n  - {name: a}\n  - alice\n",
       R"(invalid engines[1] "alice": want a mapping with name and socket or tool)"},
      {"engines:\n  - {name: a, nice: 5}\n",
       "invalid engines[0].nice: unknown key, want name, socket, tool, mode, info_ttl, max_output, disk_usage_interval or statistics"},
      {"engines:\n  - {name: a, mode: turbo}\n", R"(invalid engines[0].mode "turbo": want sequential or fast)"},
      {"engines:\n  - {name: a, max_output: 0}\n",
       R"(invalid engines[0].max_output "0": the size must be more than 0)"},
      {"engines:\n  - {name: a, socket: podman.sock}\n", R"(invalid engines[0].socket "podman.sock": )"},
      {"engines:\n  - {name: a, socket: /a.sock, tool: /usr/bin/podman}\n",
       R"(invalid engines[0].tool "/usr/bin/podman": not beside socket)"},
      {"engines: system\n", "invalid engines: want a list of mappings, each with a name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The last row, "engines: system", does not decode as a list, yet it must still stop start-up
    // rather than pass for an absent key.
    auto entries = Read(c.yaml);
    ASSERT_FALSE(entries);
    // A prefix is enough here: the row for a relative socket leaves out the reason, which the
    // socket test above compares in full.
    EXPECT_THAT(entries.error().Text(), ::testing::StartsWith(c.error));
  }
}
// The counterpart of the rows that refuse engine.socket: on its own, with neither engines nor
// discover_engines, it is valid.
TEST(ReadEngineEntries, WithoutTheKeysThereIsNoEngineList) {
  auto entries = Read("engine:\n  socket: /run/podman/podman.sock\n");
  ASSERT_TRUE(entries) << entries.error().Text();
  EXPECT_THAT(*entries, IsEmpty());
}

// Builds the config directly, without YAML, so the tests using it depend on Check alone and not on
// the decoder.
settings::Config WithContainers(settings::ContainersConfig containers) {
  settings::Config cfg;
  cfg.Containers = std::move(containers);
  return cfg;
}

// Where each engine's container statistics come from: the block's value,
// an entry's own over it, and every way a value stops start-up.
TEST(StatisticsSettingsTest, EngineOrKernelForTheBlockAndEachEntry) {
  struct Case {
    std::string yaml;
    // For an engine block set to kernel with entries a (nothing of its own) and b (engine) this is
    // {true, true, false}. It stays empty in the rows that expect an error, where it is not looked
    // at.
    std::vector<bool> kernel;  // the engine's, then each entry's
    std::string error;         // set: start-up stops with it
  } cases[] = {
      {"", {false}, ""},
      {"containers: {statistics: engine}\n", {false}, ""},
      {"containers: {statistics: kernel}\n", {true}, ""},
      {"containers: {statistics: kernel}\nengines:\n  - {name: a}\n  - {name: b, statistics: engine}\n",
       {true, true, false}, ""},
      {"engines:\n  - {name: a, statistics: kernel}\n  - {name: b}\n", {false, true, false}, ""},
      {"containers: {statistics: Kernel}\n", {}, R"(invalid containers.statistics "Kernel": want engine or kernel)"},
      {"containers: {statistics: cgroup}\n", {}, R"(invalid containers.statistics "cgroup": want engine or kernel)"},
      {"engine: {watch: true, stats_interval: 5s}\ncontainers: {statistics: kernel}\n", {},
       R"(invalid containers.statistics "kernel": not beside engine.stats_interval above 0s)"},
      {"engine: {watch: true, stats_interval: 0s}\ncontainers: {statistics: kernel}\n", {true}, ""},
      {"engine: {watch: true, stats_interval: 5s}\nengines:\n  - {name: a, statistics: kernel}\n", {},
       R"(invalid engines[0].statistics "kernel": not beside engine.stats_interval above 0s)"},
      {"engines:\n  - {name: a, statistics: both}\n", {},
       R"(invalid engines[0].statistics "both": want engine or kernel)"},
  };
  // Values are matched by exact case, so "Kernel" is refused. Kernel statistics and streamed ones
  // exclude each other, also when an entry asks for kernel and the engine block sets the interval;
  // an interval of 0s streams nothing and may stand beside kernel.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Config cfg;
    // Every row has to decode, the wrong ones too: these values are of the right type, and it is
    // for Check to refuse them.
    ASSERT_TRUE(DecodeConfig(c.yaml, cfg));
    const Settings s = Check(cfg);
    const auto failed = s.FirstFailure(Step::Engine);
    if (!c.error.empty()) {
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->Text(), c.error);
      // After an expected failure there are no settings worth comparing, so the row ends here.
      continue;
    }
    ASSERT_FALSE(failed) << failed->Text();
    // Collects the engine block's value first and then each listed entry's, matching the layout of
    // the expected vector; without a list only the first is there.
    std::vector<bool> kernel = {s.engines.engine.kernelStatistics};
    for (const EngineEntry& e : s.engines.listed.value_or(std::vector<EngineEntry>{})) {
      kernel.push_back(e.settings.kernelStatistics);
    }
    EXPECT_EQ(kernel, c.kernel);
    // KernelStatistics covers the entries as well as the block: for {false, true, false} only
    // entry a reads from the kernel, and the answer is still true.
    EXPECT_EQ(s.engines.KernelStatistics(), std::ranges::count(c.kernel, true) > 0);
  }
}

TEST(ReadSelection, NothingConfiguredSelectsEverything) {
  auto s = ReadSelection(settings::Config{});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_THAT(s->disabledKinds, ElementsAre());
  // No filter at all, rather than one that accepts each name. Code that uses it has to take an
  // empty function as "keep".
  EXPECT_FALSE(s->keepContainer);
  EXPECT_EQ(s->containerOptions.labelsOnEveryFamily.size(), 0u);
  EXPECT_FALSE(s->containerOptions.allEngineLabels);
  EXPECT_FALSE(s->containerOptions.extraFamilies);
}

TEST(ReadSelection, SwitchedOffKindsInReadingOrder) {
  settings::Config cfg;
  // A list of pairs, so one kind can stand in it twice. system, container and volume are off;
  // image is off and then on again, which leaves it on. The result follows the fixed reading
  // order, so container comes first although system was written first.
  cfg.Collectors = {{"system", false}, {"pod", true}, {"container", false}, {"image", false}, {"image", true},
                    {"volume", false}};
  auto s = ReadSelection(cfg);
  ASSERT_TRUE(s) << s.error().Text();
  // Of a kind named twice the last counts.
  EXPECT_THAT(s->disabledKinds, ElementsAre("container", "volume", "system"));
  EXPECT_FALSE(s->Enabled("container"));
  EXPECT_TRUE(s->Enabled("image"));
  // Named with true, which is the same as not naming it.
  EXPECT_TRUE(s->Enabled("pod"));
}

TEST(ReadSelection, ContainerFilters) {
  const struct {
    // An empty text means that side does not filter. When both are set, exclude wins: with
    // "web|db" and "db", the name db matches both and is dropped.
    std::string include, exclude;
    std::vector<std::string> kept, dropped;
  } cases[] = {
      {"web-.*", "", {"web-1", "web-"}, {"xweb-1", "web", "db"}},
      {"", ".+-infra", {"web", "infra", "-infrax"}, {"96f5315dcb5b-infra", "a-infra"}},
      {"web|db", "db", {"web"}, {"db", "webdb", ""}},
      // Full match, not a search.
      {"eb", "", {"eb"}, {"web", "ebb"}},
      {"caf\u00e9.*", "", {"caf\u00e9-1"}, {"cafe-1"}},
  };
  // Patterns have to cover the whole name. "web-.*" keeps "web-", since .* may match nothing, but
  // drops "xweb-1". ".+-infra" wants at least one character before the dash, so "infra" is kept
  // and "a-infra" dropped. The last row checks that a letter outside ASCII is matched as written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.include + " / " + c.exclude);
    auto s = ReadSelection(WithContainers({.Include = c.include, .Exclude = c.exclude}));
    ASSERT_TRUE(s) << s.error().Text();
    // The filter is called below, and calling an empty std::function throws.
    ASSERT_TRUE(s->keepContainer);
    for (const auto& name : c.kept) EXPECT_TRUE(s->keepContainer(name)) << name;
    for (const auto& name : c.dropped) EXPECT_FALSE(s->keepContainer(name)) << name;
  }
}

TEST(ReadSelection, ContainerOptions) {
  // Of the four names, image is taken, pod_name skipped, name taken and the second image skipped.
  // The labels keep the order in which they are first written.
  auto s = ReadSelection(WithContainers({.LabelsOnEveryFamily = {"image", "pod_name", "name", "image"},
                                         .EngineLabels = {"app", "com.docker.compose.project"},
                                         .ExtraFamilies = true}));
  ASSERT_TRUE(s) << s.error().Text();
  // pod_name is there already; a repeat adds nothing.
  EXPECT_THAT(s->containerOptions.labelsOnEveryFamily, ElementsAre(Label::Image, Label::Name));
  EXPECT_THAT(s->containerOptions.engineLabels, ElementsAre("app", "com.docker.compose.project"));
  EXPECT_FALSE(s->containerOptions.allEngineLabels);
  EXPECT_TRUE(s->containerOptions.extraFamilies);

  // The "*" counts wherever it stands in the list, here after an ordinary key.
  s = ReadSelection(WithContainers({.EngineLabels = {"app", "*"}}));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->containerOptions.allEngineLabels);
}

TEST(ReadSelection, WrongValuesNameTheKeyAndTheValue) {
  settings::Config unknownKind;
  // "pod" is valid and "containers" is not, being the plural of a kind. It fails although it is
  // set to true: an unknown name is an error whether it switches something on or off.
  unknownKind.Collectors = {{"pod", false}, {"containers", true}};
  const struct {
    std::string name;
    settings::Config cfg;
    std::string error;
  } cases[] = {
      {"unknown kind", unknownKind,
       "invalid collectors \"containers\": want container, pod, image, network, volume or system"},
      {"include", WithContainers({.Include = "("}), "invalid containers.include \"(\": missing ): ("},
      {"exclude", WithContainers({.Exclude = "a**"}), "invalid containers.exclude \"a**\": bad repetition operator: **"},
      {"label on every family", WithContainers({.LabelsOnEveryFamily = {"name", "ports"}}),
       "invalid containers.labels_on_every_family \"ports\": want name, image, pod_name, systemd_unit or image_id"},
      {"empty engine label", WithContainers({.EngineLabels = {"app", ""}}),
       "invalid containers.engine_labels \"\": want a label key or \"*\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ReadSelection(c.cfg);
    ASSERT_FALSE(s);
    // Whole messages are compared, so each must carry the key and the offending value, even when
    // that value is empty as for engine_labels.
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

TEST(LoadConfigFromFileTest, AcceptsOnlyYAMLMappings) {
  std::string dir = testsupport::MakeTempDir();
  // Each row becomes a file named after it in this directory. A document that is empty or null
  // sets nothing and is accepted; a list or a plain word at the top level is refused although it
  // is valid YAML.
  struct Case {
    std::string name;
    std::string content;
    bool ok;
  } cases[] = {
      {"empty", "", true},
      {"mapping", "port: 9090\nlog:\n  level: debug\n", true},
      {"comments only", "# nothing here\n", true},
      {"null document", "~\n", true},
      {"list", "- a\n- b\n", false},
      {"plain word", "hello\n", false},
      {"syntax error", "port: [9090\n", false},
  };
  for (const auto& c : cases) {
    std::string path = dir + "/" + c.name + ".yaml";
    testsupport::WriteFile(path, c.content);
    auto result = LoadConfigFromFile(path);
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    // A refused file must come with a reason; its wording is left open here.
    if (!result) {
      EXPECT_FALSE(result.error().Text().empty()) << c.name;
    }
  }
  auto missing = LoadConfigFromFile(dir + "/missing.yaml");
  ASSERT_FALSE(missing);
  // The path has to be in the message. The operating system's reason after the colon is not
  // compared.
  EXPECT_THAT(missing.error().Text(), StartsWith("open " + dir + "/missing.yaml: "));
  EXPECT_FALSE(LoadConfigFromFile(dir)) << "a directory is not a file";
  std::filesystem::remove_all(dir);
}

// Zero is a valid interval here, unlike for engine.resync; only negative or unreadable values
// fail, and an entry's failure names the entry's key.
TEST(DiskUsageAndLifecycleSettings, TheIntervalIsADurationOfZeroOrMoreAlsoPerEngine) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: good
    std::chrono::nanoseconds interval{0};
  } cases[] = {
      {"", "", 0s},
      {"engine: {disk_usage_interval: 0s}\n", "", 0s},
      {"engine: {disk_usage_interval: 10m}\n", "", 10min},
      {"engine: {disk_usage_interval: -1s}\n", R"(invalid engine.disk_usage_interval "-1s": want a duration of 0s or more)"},
      {"engine: {disk_usage_interval: often}\n", R"(invalid engine.disk_usage_interval "often")"},
      {"engines:\n  - {name: a, disk_usage_interval: -5m}\n",
       R"(invalid engines[0].disk_usage_interval "-5m": want a duration of 0s or more)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Config cfg;
    // "-1s" and "often" are both plain text to YAML, so decoding succeeds and the refusal comes
    // from Check.
    ASSERT_TRUE(DecodeConfig(c.yaml, cfg));
    auto s = ReadEngineSettings(cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().Text(), StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    // The rows that pass expect the written duration; with the key absent the interval is 0.
    EXPECT_EQ(s->diskUsageInterval, c.interval);
  }
  // An entry keeps the engine block's interval unless it names its own.
  auto entries = Read("engine: {disk_usage_interval: 5m}\nengines:\n  - {name: a}\n  - {name: b, disk_usage_interval: 0s}\n");
  ASSERT_TRUE(entries) << entries.error().Text();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].settings.diskUsageInterval, 5min);
  // The 0s written for b replaces the block's 5m, so a zero is not mistaken for a missing value.
  EXPECT_EQ((*entries)[1].settings.diskUsageInterval, 0s);
}

// Switching the counters on without engine.watch: true is an error rather than being ignored;
// writing false needs no watch.
TEST(DiskUsageAndLifecycleSettings, LifecycleCountersNeedTheWatchedEngine) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: good
    bool counters = false;
  } cases[] = {
      {"containers: {lifecycle_counters: false}\n", ""},
      {"engine: {watch: true}\ncontainers: {lifecycle_counters: true}\n", "", true},
      {"containers: {lifecycle_counters: true}\n",
       "invalid containers.lifecycle_counters: the counters need engine.watch: true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Config cfg;
    ASSERT_TRUE(DecodeConfig(c.yaml, cfg));
    const Settings s = Check(cfg);
    auto failed = s.FirstFailure(Step::Engine);
    if (!c.error.empty()) {
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->Text(), c.error);
      // front() on an empty vector is undefined, so the list is checked first.
      ASSERT_FALSE(s.failures.empty());
      // A failure also carries the key it belongs to, in the dotted form used in the messages.
      EXPECT_EQ(s.failures.front().key, "containers.lifecycle_counters");
      continue;
    }
    ASSERT_FALSE(failed) << failed->Text();
    EXPECT_EQ(s.engines.engine.lifecycleCounters, c.counters);
  }
}

TEST(DiskUsageAndLifecycleSettings, TheUnitAndTheImageIDAreLabelsOnEveryFamily) {
  // The labels come back in the order written, with systemd_unit first, not in the order the error
  // message lists them.
  auto s = ReadSelection(WithContainers({.LabelsOnEveryFamily = {"systemd_unit", "name", "image_id"}}));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_THAT(s->containerOptions.labelsOnEveryFamily, ElementsAre(Label::SystemdUnit, Label::Name, Label::ImageID));
  // The unit is a container label: the listing's labels are read for it.
  Config cfg = WithContainers({.LabelsOnEveryFamily = {"systemd_unit"}});
  EXPECT_TRUE(Check(cfg).engines.engine.containerLabels);
  cfg = WithContainers({.LabelsOnEveryFamily = {"image_id"}});
  // image_id does not need the container labels, so asking for it alone leaves them unread.
  EXPECT_FALSE(Check(cfg).engines.engine.containerLabels);
}

}  // namespace
}  // namespace corvath::settings
