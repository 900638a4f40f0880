/*
 * Checks the build facts from two sides. What ThisBuild reports differs from build to build, so it
 * is matched by shape alone; the collector is given fixed values, so its text after a gather can
 * be compared whole.
 */
#include "internal/selfmetrics/build_info.h"

#include <gtest/gtest.h>

#include <regex>

#include "pkg/prometheus/exposition.h"
#include "pkg/prometheus/registry.h"

namespace corvath::selfmetrics {
namespace {

TEST(BuildInfo, ThisBuildNamesItsVersionRevisionAndCompiler) {
  const BuildInfo b = ThisBuild();
  EXPECT_TRUE(std::regex_match(b.version, std::regex(R"(\d+\.\d+\.\d+.*)"))) << b.version;
  // regex_match must cover the whole string, so a revision with a suffix such as abc1234-x fails,
  // while the trailing .* above lets a version like 1.2.3-rc1 pass.
  EXPECT_TRUE(std::regex_match(b.revision, std::regex(R"([0-9a-f]{4,40}|unknown)"))) << b.revision;
  EXPECT_TRUE(std::regex_match(b.compiler, std::regex(R"((gcc|clang) \d+\.\d+\S*)"))) << b.compiler;
}

TEST(BuildInfo, ServedAsAConstantOneWithTheLabelsInNameOrder) {
  prometheus::GatherRegistry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<BuildInfoCollector>(BuildInfo{"1.2.3", "abc1234", "gcc 12.2.0"})));
  auto families = reg.Gather();
  ASSERT_TRUE(families) << families.error().Text();
  EXPECT_EQ(prometheus::EncodeText(*families),
            "# HELP corvath_build_info A metric with a constant '1' value labeled by version, revision, and compiler "
            "from which corvath was built.\n"
            "# TYPE corvath_build_info gauge\n"
            "corvath_build_info{compiler=\"gcc 12.2.0\",revision=\"abc1234\",version=\"1.2.3\"} 1\n");
}

}  // namespace
}  // namespace corvath::selfmetrics
