/*
 * Checks the Registry that holds the exporter's metrics and passes each Collect on to them.
 * NamedMetric stands in for a real metric: it writes its name into a shared list and sends one
 * sample, so a test can compare the order of calls with the samples received. Some tests drive the
 * Registry directly with a sink, others put it into a prometheus::GatherRegistry to see what a
 * gather makes of it.
 */
#include "internal/exporter/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corvath::exporter {
namespace {

using ::testing::ElementsAre;

// Sends one gauge named after itself; notes each Collect in calls.
class NamedMetric : public Metric {
 public:
  // during runs inside Collect, after the name is noted and before the sample is sent. The calls
  // list is not owned and must outlive the collects.
  NamedMetric(std::string name, std::vector<std::string>* calls, std::function<void()> during = {})
      : name_(std::move(name)),
        calls_(calls),
        during_(std::move(during)),
        desc_(prometheus::NewDesc("test_" + name_, "help", {})) {}

  void Collect(const prometheus::GatherContext&, prometheus::SampleSink& sink) override {
    calls_->push_back(name_);
    // An empty std::function would throw when called, hence the test.
    if (during_) during_();
    sink.Send(*prometheus::NewConstMetric(desc_, prometheus::ValueType::Gauge, 1, {}));
  }

 private:
  // Must stay declared before desc_: members are initialised in declaration order, and desc_ is
  // built from name_ after the argument has been moved away.
  std::string name_;
  std::vector<std::string>* calls_;
  std::function<void()> during_;
  prometheus::DescPtr desc_;
};

TEST(Registry, CollectsEntriesInRegistrationOrderTwiceWhenRegisteredTwice) {
  std::vector<std::string> calls;
  auto a = std::make_shared<NamedMetric>("a", &calls);
  auto b = std::make_shared<NamedMetric>("b", &calls);
  Registry reg;
  reg.Register(a);
  reg.Register(b);
  reg.Register(a);
  // Compares the pointers, so the third entry is the very same metric again and not an equal one.
  EXPECT_THAT(reg.GetMetrics(), ElementsAre(a, b, a));

  prometheus::VectorSampleSink sink;
  reg.Collect({}, sink);
  EXPECT_THAT(calls, ElementsAre("a", "b", "a"));
  ASSERT_EQ(sink.samples.size(), 3u);
  EXPECT_EQ(sink.samples[0].desc->fqName, "test_a");
  EXPECT_EQ(sink.samples[2].desc->fqName, "test_a");
}

// Registering an entry twice is not refused by the Registry. The repeated sample shows up only
// when gathering, which then fails as a whole. The second Register comes after the Registry joined
// the gatherer, so later additions count as well.
TEST(Registry, DoubleRegistrationMakesTheGatherFailWithDuplicates) {
  std::vector<std::string> calls;
  auto reg = std::make_shared<Registry>();
  auto a = std::make_shared<NamedMetric>("a", &calls);
  reg->Register(a);
  prometheus::GatherRegistry gather;
  ASSERT_TRUE(gather.Register(reg).has_value());
  EXPECT_TRUE(gather.Gather().has_value());
  reg->Register(a);
  EXPECT_FALSE(gather.Gather().has_value());
}

TEST(Registry, EmptyCollectsNothingAndDescribeNeverSendsAnything) {
  Registry reg;
  prometheus::VectorSampleSink samples;
  reg.Collect({}, samples);
  EXPECT_TRUE(samples.samples.empty());

  std::vector<std::string> calls;
  reg.Register(std::make_shared<NamedMetric>("a", &calls));
  prometheus::VectorDescSink descs;
  // Describe neither sends descriptors nor collects, even with an entry present; the empty calls
  // list proves the latter.
  reg.Describe(descs);
  EXPECT_TRUE(descs.descs.empty());
  EXPECT_TRUE(calls.empty());
}

TEST(Registry, EntryRegisteredDuringACollectIsOnlySeenByLaterOnes) {
  std::vector<std::string> calls;
  Registry reg;
  auto late = std::make_shared<NamedMetric>("late", &calls);
  // Without this flag the hook would add late again on the second collect, since the Registry
  // keeps duplicates.
  bool registered = false;
  reg.Register(std::make_shared<NamedMetric>("first", &calls, [&] {
    if (!registered) reg.Register(late);  // the list lock is not held here
    registered = true;
  }));
  prometheus::VectorSampleSink sink;
  reg.Collect({}, sink);
  // The first collect works on the entries present when it began, so late is missing here and
  // appears once in the second: first, then first and late.
  EXPECT_THAT(calls, ElementsAre("first"));
  reg.Collect({}, sink);
  EXPECT_THAT(calls, ElementsAre("first", "first", "late"));
}

TEST(RegisterPrometheus, AddsTheRegistryAsTheOnlyCollectorAndRefusesNone) {
  auto reg = std::make_shared<Registry>();
  prometheus::GatherRegistry gather;
  ASSERT_TRUE(RegisterPrometheus(gather, reg).has_value());
  auto families = gather.Gather();
  ASSERT_TRUE(families.has_value());
  // A gather over an empty registry succeeds with no families. The entry added afterwards appears
  // without registering the collector again.
  EXPECT_TRUE(families->empty());

  std::vector<std::string> calls;
  reg->Register(std::make_shared<NamedMetric>("x", &calls));
  families = gather.Gather();
  ASSERT_TRUE(families.has_value());
  ASSERT_EQ(families->size(), 1u);
  EXPECT_EQ((*families)[0].desc->fqName, "test_x");

  prometheus::GatherRegistry other;
  auto none = RegisterPrometheus(other, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "cannot register a nil collector");
}

}  // namespace
}  // namespace corvath::exporter
