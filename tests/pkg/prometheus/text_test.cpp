/*
 * Checks the text form of gathered metrics against exact expected output: family order, escaping,
 * label order and the spelling of numbers. GatherText runs samples through a registry and
 * EncodeText, so those tests cover sorting and encoding together. One test calls EncodeText
 * directly, with families that Gather would reject. The last one hands the output to promtool when
 * it is installed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "pkg/prometheus/exposition.h"
#include "pkg/prometheus/test_collector.h"
#include "support/process.h"

namespace corvath::prometheus {
namespace {

using testing::Counter;
using testing::FixedCollector;
using testing::Gauge;

std::string GatherText(std::vector<MetricSample> samples) {
  GatherRegistry reg;
  EXPECT_TRUE(reg.Register(std::make_shared<FixedCollector>(std::vector<DescPtr>{}, std::move(samples))));
  auto families = reg.Gather();
  EXPECT_TRUE(families) << families.error().Text();
  // A failed gather has already been reported above; the empty string lets the caller go on to its
  // own comparison without reading a missing result.
  return families ? EncodeText(*families) : "";
}

TEST(TextExposition, WritesFamiliesSortedWithEscapesAndLabelsInNameOrder) {
  auto info = NewDesc("podman_image_info", "Image information.", {"id", "parent_id", "repository", "tag", "digest"});
  auto size = NewDesc("podman_image_size", "Image size", {"id", "repository", "tag"});
  auto odd = NewDesc("podman_odd", "Back\\slash and\nnew \"line\".", {"v"});
  auto total = NewDesc("podman_scrape_total", "", {});
  std::string text = GatherText({
      Gauge(size, 1.5e9, {"b0b", "docker.io/library/busybox", "latest"}),
      Gauge(info, 1, {"b0b", "", "docker.io/library/busybox", "latest", "sha256:12"}),
      Gauge(size, 123456, {"a0a", "quay.io/x", "1"}),
      Gauge(odd, -2, {"a\\b\"c\nd"}),
      Counter(total, 3),
  });
  // Help texts escape backslashes and newlines but leave quotes alone, while label values escape
  // all three. An empty label value is still written, as in parent_id="", and an empty help text
  // leaves the space after the metric name.
  EXPECT_EQ(text,
            "# HELP podman_image_info Image information.\n"
            "# TYPE podman_image_info gauge\n"
            "podman_image_info{digest=\"sha256:12\",id=\"b0b\",parent_id=\"\",repository=\"docker.io/library/busybox\","
            "tag=\"latest\"} 1\n"
            "# HELP podman_image_size Image size\n"
            "# TYPE podman_image_size gauge\n"
            "podman_image_size{id=\"a0a\",repository=\"quay.io/x\",tag=\"1\"} 123456\n"
            "podman_image_size{id=\"b0b\",repository=\"docker.io/library/busybox\",tag=\"latest\"} 1.5e+09\n"
            "# HELP podman_odd Back\\\\slash and\\nnew \"line\".\n"
            "# TYPE podman_odd gauge\n"
            "podman_odd{v=\"a\\\\b\\\"c\\nd\"} -2\n"
            "# HELP podman_scrape_total \n"
            "# TYPE podman_scrape_total counter\n"
            "podman_scrape_total 3\n");
}

TEST(TextExposition, SamplesBuiltByHandWithoutEveryValueLeaveTheirLabelsOut) {
  // Gather refuses such samples; the encoder still writes what they have.
  auto desc = NewDesc("m", "M.", {"b", "a"});
  // Values pair with labels by their place in the descriptor: {"x"} belongs to b, so a is left
  // out, and "z" has no label and is dropped. The form of a line follows the sample's own type, so
  // gauges inside a histogram family stay plain lines. The histogram has no buckets, yet the +Inf
  // bucket is written, with the total count of 1.
  std::vector<MetricFamily> families{{desc,
                                      ValueType::Histogram,
                                      {MetricSample{desc, ValueType::Gauge, 1, {"x"}},
                                       MetricSample{desc, ValueType::Gauge, 2, {"x", "y", "z"}},
                                       MetricSample{desc, ValueType::Histogram, 0, {},
                                                    std::make_shared<HistogramValue>(HistogramValue{1, 0.5, {}})}}}};
  EXPECT_EQ(EncodeText(families),
            "# HELP m M.\n"
            "# TYPE m histogram\n"
            "m{b=\"x\"} 1\n"
            "m{a=\"y\",b=\"x\"} 2\n"
            "m_bucket{le=\"+Inf\"} 1\n"
            "m_sum 0.5\n"
            "m_count 1\n");
}

TEST(TextExposition, ValuesInShortestRoundTripForm) {
  const double inf = std::numeric_limits<double>::infinity();
  // Numbers use the fewest digits that read back as the same double. Exponent form starts at 1e6
  // and below 0.0001, with at least two exponent digits, so 999999.5 stays plain and 1234567
  // becomes 1.234567e+06. Negative zero loses its sign. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold; it rounds to the even neighbour ending in 992 before it is ever formatted.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-7, "-7"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {12345.678, "12345.678"},
      {123456, "123456"},
      {999999, "999999"},
      {999999.5, "999999.5"},
      {1e6, "1e+06"},
      {-1e6, "-1e+06"},
      {1234567, "1.234567e+06"},
      {1709283600, "1.7092836e+09"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(GatherText({Gauge(NewDesc("m", "h", {}), value)}), "# HELP m h\n# TYPE m gauge\nm " + want + "\n")
        << want;
  }
}

// promtool is what operators run against an exporter's output; it must
// parse ours without complaint about the format.
TEST(TextExposition, PromtoolAcceptsTheOutput) {
  // The shell's command -v returns nonzero when promtool is not on the PATH, and the test is then
  // skipped instead of failing.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  auto info = NewDesc("podman_container_info", "Container information.", {"id", "image", "name", "pod_id"});
  auto state = NewDesc("podman_container_state", "Container current state (-1=unknown,0=created,1=initialized).",
                       {"id", "pod_id"});
  auto rx = NewDesc("podman_container_net_input_total", "Container network input in bytes.", {"id"});
  auto odd = NewDesc("podman_volume_info", "Volume \"information\"\\ on\ntwo lines.", {"name", "driver"});
  auto success = NewDesc("podman_scrape_collector_success", "podman_exporter: Whether a collector succeeded.", {});
  // The samples gather the harder parts of the format in one input: escaped quotes, backslashes
  // and newlines in both help and label values, empty labels, a negative value, an exponent and
  // NaN.
  std::string text = GatherText({
      Gauge(info, 1, {"0123456789ab", "docker.io/library/busybox:latest", "web", ""}),
      Gauge(info, 1, {"ba9876543210", "localhost/x:1", "db \"main\"\\x\ny", "cafe00000000"}),
      Gauge(state, -1, {"0123456789ab", ""}),
      Gauge(state, 2, {"ba9876543210", "cafe00000000"}),
      Counter(rx, 1.7e10, {"0123456789ab"}),
      Counter(rx, 0.5, {"ba9876543210"}),
      Gauge(odd, 1, {"data", "local"}),
      Gauge(success, std::numeric_limits<double>::quiet_NaN()),
  });
  std::string dir = testsupport::MakeTempDir();
  testsupport::WriteFile(dir + "/metrics.txt", text);
  // Both output streams go to out.txt, so that promtool's complaints can be shown if the check
  // fails.
  std::string cmd = "promtool check metrics < " + dir + "/metrics.txt > " + dir + "/out.txt 2>&1";
  int status = std::system(cmd.c_str());
  // Zero means that the shell ran and promtool found nothing to report. The message adds the
  // metrics text, since promtool's output alone does not show the input.
  EXPECT_EQ(status, 0) << testsupport::ReadFile(dir + "/out.txt") << "\n" << text;
}

}  // namespace
}  // namespace corvath::prometheus
