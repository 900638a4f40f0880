// Histogram families through the gather and both encoders.
#include <google/protobuf/io/coded_stream.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/prometheus/exposition.h"
#include "pkg/prometheus/metrics.pb.h"
#include "pkg/prometheus/test_collector.h"
#include "support/process.h"

namespace corvath::prometheus {
namespace {

namespace dto = io::prometheus::client;
using testing::FixedCollector;
using testing::Gauge;

MetricSample Histogram(const DescPtr& d, std::vector<std::string> labels, HistogramValue h) {
  // The plain value is 0 because the numbers of a histogram travel in the shared HistogramValue.
  return MetricSample{d, ValueType::Histogram, 0, std::move(labels), std::make_shared<HistogramValue>(std::move(h))};
}

// Two labelled histograms given out of order, one without labels, and a
// gauge family after them so the histogram's lines must end where theirs do.
std::vector<MetricFamily> GatherFixture() {
  // The names are given as kind, host, while both encoders are expected to write host first.
  auto byKind = NewDesc("engine_request_duration_seconds", "Request time.", {"kind", "host"});
  auto plain = NewDesc("a_wait_seconds", "Wait.", {});
  auto up = NewDesc("up_total_things", "Things.", {});
  GatherRegistry reg;
  EXPECT_TRUE(reg.Register(std::make_shared<FixedCollector>(
      std::vector<DescPtr>{},
      std::vector<MetricSample>{
          Histogram(byKind, {"pod", "h\"1"}, {.count = 3, .sum = 12.25, .buckets = {{0.005, 0}, {1, 2}}}),
          Histogram(byKind, {"image", "h"}, {.count = 0, .sum = 0, .buckets = {{0.005, 0}, {1, 0}}}),
          Histogram(plain, {}, {.count = 1, .sum = 1e-05, .buckets = {{2.5, 1}}}),
          Gauge(up, 7),
      })));
  auto families = reg.Gather();
  // The streamed part is evaluated on failure alone, so error() is not called on a good result.
  EXPECT_TRUE(families) << families.error().Text();
  // A fatal assertion cannot be used in a function that returns a value, so after a failure the
  // callers get an empty list.
  return families ? *families : std::vector<MetricFamily>{};
}

TEST(HistogramExposition, TextHasCumulativeBucketsWithLeLastThenSumAndCount) {
  // Bucket counts are cumulative as given, and the +Inf line is taken from count: for pod, 2 of 3
  // observations are at most 1, so the lines read 0, 2, 3. Families are sorted by name and metrics
  // by label value, which puts h before h"1, whose quote is escaped.
  EXPECT_EQ(EncodeText(GatherFixture()),
            "# HELP a_wait_seconds Wait.\n"
            "# TYPE a_wait_seconds histogram\n"
            "a_wait_seconds_bucket{le=\"2.5\"} 1\n"
            "a_wait_seconds_bucket{le=\"+Inf\"} 1\n"
            "a_wait_seconds_sum 1e-05\n"
            "a_wait_seconds_count 1\n"
            "# HELP engine_request_duration_seconds Request time.\n"
            "# TYPE engine_request_duration_seconds histogram\n"
            "engine_request_duration_seconds_bucket{host=\"h\",kind=\"image\",le=\"0.005\"} 0\n"
            "engine_request_duration_seconds_bucket{host=\"h\",kind=\"image\",le=\"1\"} 0\n"
            "engine_request_duration_seconds_bucket{host=\"h\",kind=\"image\",le=\"+Inf\"} 0\n"
            "engine_request_duration_seconds_sum{host=\"h\",kind=\"image\"} 0\n"
            "engine_request_duration_seconds_count{host=\"h\",kind=\"image\"} 0\n"
            "engine_request_duration_seconds_bucket{host=\"h\\\"1\",kind=\"pod\",le=\"0.005\"} 0\n"
            "engine_request_duration_seconds_bucket{host=\"h\\\"1\",kind=\"pod\",le=\"1\"} 2\n"
            "engine_request_duration_seconds_bucket{host=\"h\\\"1\",kind=\"pod\",le=\"+Inf\"} 3\n"
            "engine_request_duration_seconds_sum{host=\"h\\\"1\",kind=\"pod\"} 12.25\n"
            "engine_request_duration_seconds_count{host=\"h\\\"1\",kind=\"pod\"} 3\n"
            "# HELP up_total_things Things.\n"
            "# TYPE up_total_things gauge\n"
            "up_total_things 7\n");
}

TEST(HistogramExposition, ProtobufCarriesBucketsWithTheInfiniteOneImplicit) {
  // Kept in a variable because the stream reads this memory in place and does not copy it.
  const std::string data = EncodeProtoDelimited(GatherFixture());
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(data.data()),
                                            static_cast<int>(data.size()));
  std::vector<std::string> shown;
  uint32_t size = 0;
  // Each family is preceded by its length as a varint; the loop ends when no further length can be
  // read.
  while (in.ReadVarint32(&size)) {
    // Without the limit, parsing would run on into the length and bytes of the next family.
    auto limit = in.PushLimit(static_cast<int>(size));
    dto::MetricFamily mf;
    ASSERT_TRUE(mf.ParseFromCodedStream(&in) && in.ConsumedEntireMessage());
    // Lifts the limit so that the next length can be read.
    in.PopLimit(limit);
    shown.push_back(mf.ShortDebugString());
  }
  // No bucket for +Inf appears: a reader gets it from sample_count, 3 for pod against 2 in the
  // last bucket. The bucket at 0.005 is written although its count is 0.
  EXPECT_THAT(shown,
              ::testing::ElementsAre(
                  R"(name: "a_wait_seconds" help: "Wait." type: HISTOGRAM metric { histogram { sample_count: 1 )"
                  R"(sample_sum: 1e-05 bucket { cumulative_count: 1 upper_bound: 2.5 } } })",
                  R"(name: "engine_request_duration_seconds" help: "Request time." type: HISTOGRAM )"
                  R"(metric { label { name: "host" value: "h" } label { name: "kind" value: "image" } )"
                  R"(histogram { sample_count: 0 sample_sum: 0 bucket { cumulative_count: 0 upper_bound: 0.005 } )"
                  R"(bucket { cumulative_count: 0 upper_bound: 1 } } } )"
                  R"(metric { label { name: "host" value: "h\"1" } label { name: "kind" value: "pod" } )"
                  R"(histogram { sample_count: 3 sample_sum: 12.25 bucket { cumulative_count: 0 upper_bound: 0.005 } )"
                  R"(bucket { cumulative_count: 2 upper_bound: 1 } } })",
                  R"(name: "up_total_things" help: "Things." type: GAUGE metric { gauge { value: 7 } })"));
}

TEST(HistogramExposition, PromtoolAcceptsTheText) {
  // The tool is optional on a test machine, so its absence skips the test.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  std::string text = EncodeText(GatherFixture());
  std::string dir = testsupport::MakeTempDir();
  testsupport::WriteFile(dir + "/metrics.txt", text);
  std::string cmd = "promtool check metrics < " + dir + "/metrics.txt > " + dir + "/out.txt 2>&1";
  // The result is 0 only if the shell command exits with 0. A failure shows what promtool said
  // together with the text it was given.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << testsupport::ReadFile(dir + "/out.txt") << "\n" << text;
}

TEST(HistogramGather, RefusesAHistogramWithoutBucketsOrBesideAnotherKind) {
  auto d = NewDesc("h_seconds", "h", {"k"});
  struct Case {
    const char* name;
    std::vector<MetricSample> samples;
    const char* error;
  };
  // The first sample has no HistogramValue at all, so the error shows histogram:{}. In the second
  // case the gauge comes first and sets the kind of the family; the histogram is then refused for
  // its kind, although its bucket list is empty too.
  const Case cases[] = {
      {"no buckets", {MetricSample{d, ValueType::Histogram, 0, {"x"}}},
       R"(collected metric h_seconds label:{name:"k" value:"x"} histogram:{} is a histogram without buckets)"},
      {"beside a gauge",
       {Gauge(d, 1, {"a"}), Histogram(d, {"b"}, {.count = 2, .sum = 0.5, .buckets = {}})},
       R"(collected metric h_seconds label:{name:"k" value:"b"} histogram:{sample_count:2 sample_sum:0.5} )"
       R"(should be a Gauge)"},
  };
  for (const auto& c : cases) {
    // A new registry per case, since the cases share a descriptor and samples of the first would
    // otherwise be gathered again in the second.
    GatherRegistry reg;
    ASSERT_TRUE(reg.Register(std::make_shared<FixedCollector>(std::vector<DescPtr>{}, c.samples)));
    auto got = reg.Gather();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace corvath::prometheus
