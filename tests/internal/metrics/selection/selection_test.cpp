/*
 * Tests how ReadSelection turns a configuration into the choice of kinds, the container filter and
 * the container options. Each test builds a Config in memory and looks at either the selection or
 * the error, with no service or engine involved. The result is tested for success before its
 * fields are used, and error texts are compared whole, as they must name the key and the value.
 */
#include "internal/metrics/selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvath::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using Label = container::Options::Label;

// Leaves the other parts of the configuration at their defaults, so a test depends on the
// containers section alone.
exporter::Config WithContainers(exporter::ContainersConfig containers) {
  exporter::Config cfg;
  cfg.Containers = std::move(containers);
  return cfg;
}

TEST(ReadSelection, NothingConfiguredSelectsEverything) {
  auto s = ReadSelection(exporter::Config{});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_THAT(s->disabledKinds, ElementsAre());
  // With no pattern configured there is no filter function at all, rather than one that accepts
  // every name. Code that uses keepContainer has to test it before calling it.
  EXPECT_FALSE(s->keepContainer);
  EXPECT_EQ(s->containerOptions.labelsOnEveryFamily.size(), 0u);
  EXPECT_FALSE(s->containerOptions.allEngineLabels);
  EXPECT_FALSE(s->containerOptions.extraFamilies);
}

TEST(ReadSelection, SwitchedOffKindsInReadingOrder) {
  exporter::Config cfg;
  // The entries are deliberately out of order: system comes before container here but last in the
  // result. Image is switched off and then on again, so it must not be listed as disabled.
  cfg.Collectors = {{"system", false}, {"pod", true}, {"container", false}, {"image", false}, {"image", true},
                    {"volume", false}};
  auto s = ReadSelection(cfg);
  ASSERT_TRUE(s) << s.error().Text();
  // Of a kind named twice the last counts.
  EXPECT_THAT(s->disabledKinds, ElementsAre("container", "volume", "system"));
  EXPECT_FALSE(s->Enabled("container"));
  EXPECT_TRUE(s->Enabled("image"));
  EXPECT_TRUE(s->Enabled("pod"));
}

TEST(ReadSelection, ContainerFilters) {
  const struct {
    // An empty pattern sets no restriction. Exclude wins over include: db matches both in the
    // third case and is dropped. There webdb is dropped as well, because neither alternative
    // matches the whole name.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.include + " / " + c.exclude);
    auto s = ReadSelection(WithContainers({.Include = c.include, .Exclude = c.exclude}));
    ASSERT_TRUE(s) << s.error().Text();
    // Stops the case here if there is no filter, as the calls below need one.
    ASSERT_TRUE(s->keepContainer);
    for (const auto& name : c.kept) EXPECT_TRUE(s->keepContainer(name)) << name;
    for (const auto& name : c.dropped) EXPECT_FALSE(s->keepContainer(name)) << name;
  }
}

TEST(ReadSelection, ContainerOptions) {
  // The labels keep the order of their first mention, so image comes before name in the result.
  // The repeated image is skipped without an error.
  auto s = ReadSelection(WithContainers({.LabelsOnEveryFamily = {"image", "pod_name", "name", "image"},
                                         .EngineLabels = {"app", "com.docker.compose.project"},
                                         .ExtraFamilies = true}));
  ASSERT_TRUE(s) << s.error().Text();
  // pod_name is there already; a repeat adds nothing.
  EXPECT_THAT(s->containerOptions.labelsOnEveryFamily, ElementsAre(Label::Image, Label::Name));
  EXPECT_THAT(s->containerOptions.engineLabels, ElementsAre("app", "com.docker.compose.project"));
  EXPECT_FALSE(s->containerOptions.allEngineLabels);
  EXPECT_TRUE(s->containerOptions.extraFamilies);

  // The star counts even when it is listed next to an ordinary key.
  s = ReadSelection(WithContainers({.EngineLabels = {"app", "*"}}));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->containerOptions.allEngineLabels);
}

TEST(ReadSelection, WrongValuesNameTheKeyAndTheValue) {
  exporter::Config unknownKind;
  // The wrong name is set to true, which would change nothing. It is refused all the same, so a
  // misspelt kind does not go unnoticed.
  unknownKind.Collectors = {{"pod", false}, {"containers", true}};
  const struct {
    std::string name;
    exporter::Config cfg;
    std::string error;
  } cases[] = {
      {"unknown kind", unknownKind,
       "invalid collectors \"containers\": want container, pod, image, network, volume or system"},
      {"include", WithContainers({.Include = "("}), "invalid containers.include \"(\": missing ): ("},
      {"exclude", WithContainers({.Exclude = "a**"}), "invalid containers.exclude \"a**\": bad repetition operator: **"},
      {"label on every family", WithContainers({.LabelsOnEveryFamily = {"name", "ports"}}),
       "invalid containers.labels_on_every_family \"ports\": want name, image or pod_name"},
      {"empty engine label", WithContainers({.EngineLabels = {"app", ""}}),
       "invalid containers.engine_labels \"\": want a label key or \"*\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ReadSelection(c.cfg);
    // The error is read only after this check, since a successful result has none to offer.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace corvath::metrics
