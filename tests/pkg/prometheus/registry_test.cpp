/*
 * Exercises the metric registry: which collectors it accepts, how Gather sorts and groups their
 * samples, and the exact error texts when samples contradict each other or their descriptors. Most
 * tests feed fixed samples through GatherUnchecked, whose collector announces no descriptors, so
 * that problems surface at Gather and not at Register. Others register announcing collectors to
 * test the stricter checks on those, or count Collect calls across repeated and concurrent
 * gathers. The last test covers NewConstMetric, which refuses bad label values before a sample
 * exists.
 */
#include "pkg/prometheus/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "pkg/format/format.h"
#include "pkg/prometheus/test_collector.h"

namespace corvath::prometheus {
namespace {

using testing::Counter;
using testing::FixedCollector;
using testing::Gauge;

errors::Result<std::vector<MetricFamily>> GatherUnchecked(std::vector<MetricSample> samples) {
  GatherRegistry reg;
  // EXPECT_TRUE is used since a fatal ASSERT returns without a value, which a function with a
  // result cannot do.
  EXPECT_TRUE(reg.Register(std::make_shared<FixedCollector>(std::vector<DescPtr>{}, std::move(samples))));
  return reg.Gather();
}

// A success becomes a fixed text, so comparing it with an expected message fails readably and
// error() is not called on a result that holds families.
std::string ErrorText(const errors::Result<std::vector<MetricFamily>>& r) {
  return r ? std::string("<no error>") : r.error().Text();
}

TEST(GatherRegistry, SortsFamiliesByNameAndSamplesByValuesInLabelNameOrder) {
  // Label "z" comes first in the descriptor, but "a" decides the order.
  auto b = NewDesc("b_metric", "B.", {"z", "a"});
  auto a = NewDesc("a_metric", "A.", {});
  // With "a" compared before "z", the b_metric samples have the keys (b,1), (a,2) and (b,0), which
  // sort to (a,2), (b,0), (b,1). The labelValues themselves stay in descriptor order, so the
  // expected lists read z first.
  auto families = GatherUnchecked({Gauge(b, 1, {"1", "b"}), Gauge(a, 7), Gauge(b, 2, {"2", "a"}), Gauge(b, 3, {"0", "b"})});
  ASSERT_TRUE(families) << ErrorText(families);
  ASSERT_EQ(families->size(), 2u);
  EXPECT_EQ((*families)[0].desc->fqName, "a_metric");
  EXPECT_EQ((*families)[1].desc->fqName, "b_metric");
  std::vector<std::vector<std::string>> order;
  for (const auto& s : (*families)[1].samples) order.push_back(s.labelValues);
  EXPECT_EQ(order, (std::vector<std::vector<std::string>>{{"2", "a"}, {"0", "b"}, {"1", "b"}}));
}

// Values in byte order wherever they first differ: within or past their
// first 8 bytes, one the beginning of another, bytes of 0 and above 127,
// equal first values decided by the next label.
TEST(GatherRegistry, SortsValuesByTheirBytesWhereverTheyDiffer) {
  auto d = NewDesc("m", "h", {"a", "b"});
  // The entries stand in the expected order. Strings with a zero byte are given an explicit
  // length, because a plain literal would end at that byte. The last two hold only if bytes
  // compare as unsigned: as signed chars, \xc3 would sort before \x7f.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"", "x"},
      {std::string("\0", 1), "x"},
      {"a", "x"},
      {std::string("a\0", 2), "x"},
      {std::string("a\0b", 3), "x"},
      {"abcdefgh", "x"},
      {"abcdefgh", "y"},
      {std::string("abcdefgh\0", 9), "x"},
      {"abcdefgha", "x"},
      {"abcdefghb", "a"},
      {"abcdefgi", "x"},
      {"b", "x"},
      {"\x7f", "x"},
      {"\xc3\xa9", "x"},
  };
  std::vector<MetricSample> samples;
  for (size_t i = 0; i < want.size(); ++i) {
    // With 14 entries the indexes run 3, 8, 13, 4 and so on. If the list grows to a multiple of 5,
    // entries repeat and the gather fails on duplicates, so the factor must then change.
    const auto& w = want[(i * 5 + 3) % want.size()];  // 5 is prime to 14: every one once
    samples.push_back(Gauge(d, 1, {w.first, w.second}));
  }
  auto families = GatherUnchecked(samples);
  ASSERT_TRUE(families) << ErrorText(families);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : families->at(0).samples) got.emplace_back(s.labelValues[0], s.labelValues[1]);
  EXPECT_EQ(got, want);
}

// A family of some hundred samples is sorted by other means than a small
// one, and must come out in the same order: label count first, then the
// values in label name order, their bytes compared wherever they differ,
// past the leading eight too.
TEST(GatherRegistry, LargeFamiliesSortAsSmallOnes) {
  // Both descriptors share the name and the help text but differ in label count, so their samples
  // land in one family and the ones with a single label come first.
  auto two = NewDesc("m", "h", {"b", "a"});
  auto one = NewDesc("m", "h", {"a"});
  const std::vector<std::string> firsts = {
      "",         std::string("\0", 1), "a",      "abcdefgh", std::string("abcdefgh\0", 9),
      "abcdefgha", "abcdefgi",          "\x7f", "\xc3\xa9",
  };
  // The nine first values give 27 and 540 steps, and each step adds two samples, so the gathers
  // hold 54 and 1080 samples.
  for (size_t perFirst : {3, 60}) {
    const size_t n = firsts.size() * perFirst;
    std::vector<MetricSample> samples;
    std::vector<std::vector<std::string>> want;  // values in label name order
    for (size_t i = 0; i < n; ++i) {
      const size_t j = (i * 7919) % n;  // 7919 is a prime: every j once, out of order
      // The remainder picks the first value and the quotient numbers its repeats: j = 20 gives
      // firsts[2], "a", with b = "2". Each j thus makes a different pair, and no two samples are
      // duplicates.
      const std::string& a = firsts[j % firsts.size()];
      const std::string b = std::to_string(j / firsts.size());
      samples.push_back(Gauge(two, 1, {b, a}));
      want.push_back({a, b});
      // None of the first values ends in a digit, so appending j keeps these single values
      // distinct as well.
      samples.push_back(Gauge(one, 2, {a + std::to_string(j)}));
      want.push_back({a + std::to_string(j)});
    }
    // This is the reference order. std::string compares its characters as unsigned bytes, and a
    // string that is the beginning of another sorts first.
    std::sort(want.begin(), want.end(), [](const auto& x, const auto& y) {
      return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
    auto families = GatherUnchecked(samples);
    ASSERT_TRUE(families) << ErrorText(families);
    std::vector<std::vector<std::string>> got;
    for (const auto& s : families->at(0).samples) {
      const auto& v = s.labelValues;
      // A sample of two labels holds its values as {b, a}, the descriptor's order, so they are
      // swapped to match the label name order of want.
      got.push_back(v.size() == 1 ? std::vector<std::string>{v[0]} : std::vector<std::string>{v[1], v[0]});
    }
    EXPECT_EQ(got, want) << 2 * n << " samples";
  }
}

// Label names are part of a sample's identity: m{a="1"} and m{b="1"} share metric name and value
// text, yet both are kept.
TEST(GatherRegistry, SameValuesUnderDifferentLabelNamesAreDistinct) {
  auto a = NewDesc("m", "h", {"a"});
  auto b = NewDesc("m", "h", {"b"});
  auto families = GatherUnchecked({Gauge(a, 1, {"1"}), Gauge(b, 2, {"1"})});
  ASSERT_TRUE(families) << ErrorText(families);
  EXPECT_EQ(families->at(0).samples.size(), 2u);
}

TEST(GatherRegistry, InconsistentSamplesFailTheGather) {
  auto volume = NewDesc("podman_volume_created_seconds", "Volume creation time in unixtime.", {"name"});
  auto two = NewDesc("m", "one", {"z", "a"});
  auto one = NewDesc("m", "one", {"a"});
  auto otherHelp = NewDesc("m", "two", {"a"});
  auto otherLabel = NewDesc("m", "one", {"b"});
  struct Case {
    std::string name;
    std::vector<MetricSample> samples;
    std::string error;
  };
  // The first sample collected sets the help text and the kind of its family, and a later one that
  // differs is the one reported. In the third case a sample with label b and the same value lies
  // between the two duplicates, so looking only at neighbours with equal values would not be
  // enough. In the last case the errors come in collection order: sorted by label value, the
  // duplicate "x" would precede "y". A single error stands alone, without the count line.
  const std::vector<Case> cases = {
      {"duplicate",
       {Gauge(volume, 0, {"data"}), Gauge(volume, 0, {"data"})},
       R"(collected metric "podman_volume_created_seconds" { label:{name:"name" value:"data"} gauge:{value:0}} )"
       "was collected before with the same name and label values"},
      {"duplicate names the later sample, labels in name order",
       {Gauge(two, 1, {"1", "2"}), Gauge(two, 2, {"0", "2"}), Gauge(two, 5, {"1", "2"})},
       R"(collected metric "m" { label:{name:"a" value:"2"} label:{name:"z" value:"1"} gauge:{value:5}} )"
       "was collected before with the same name and label values"},
      {"duplicate beyond a sample with equal values under another label name",
       {Gauge(one, 1, {"1"}), Gauge(otherLabel, 1, {"1"}), Gauge(one, 3, {"1"})},
       R"(collected metric "m" { label:{name:"a" value:"1"} gauge:{value:3}} )"
       "was collected before with the same name and label values"},
      {"two help texts",
       {Gauge(one, 1, {"x"}), Gauge(otherHelp, 2.5, {"y"})},
       R"(collected metric m label:{name:"a" value:"y"} gauge:{value:2.5} has help "two" but should have "one")"},
      {"two kinds",
       {Gauge(one, 1, {"x"}), Counter(one, 2, {"y"})},
       R"(collected metric m label:{name:"a" value:"y"} counter:{value:2} should be a Gauge)"},
      {"too few label values",
       {Gauge(two, 1, {"x"})},
       R"(error collecting metric Desc{fqName: "m", help: "one", constLabels: {}, variableLabels: {z,a}}: )"
       R"(inconsistent label cardinality: expected 2 label values but got 1 in []string{"x"})"},
      {"invalid label name",
       {Gauge(NewDesc("m", "h", {"0bad"}), 1, {"x"})},
       R"(error collecting metric Desc{fqName: "m", help: "h", constLabels: {}, variableLabels: {0bad}}: )"
       R"("0bad" is not a valid label name for metric "m")"},
      {"reserved label name",
       {Gauge(NewDesc("m", "h", {"__name__"}), 1, {"x"})},
       R"(error collecting metric Desc{fqName: "m", help: "h", constLabels: {}, variableLabels: {__name__}}: )"
       R"("__name__" is not a valid label name for metric "m")"},
      {"repeated label name",
       {Gauge(NewDesc("m", "h", {"a", "a"}), 1, {"x", "y"})},
       R"(error collecting metric Desc{fqName: "m", help: "h", constLabels: {}, variableLabels: {a,a}}: )"
       R"(duplicate label names in constant and variable labels for metric "m")"},
      {"invalid metric name",
       {Gauge(NewDesc("podman-x", "h", {}), 1)},
       R"(error collecting metric Desc{fqName: "podman-x", help: "h", constLabels: {}, variableLabels: {}}: )"
       R"("podman-x" is not a valid metric name)"},
      {"label value not UTF-8",
       {Gauge(one, 1, {"ok\xff"})},
       R"(collected metric "m" { label:{name:"a" value:"ok\xff"} gauge:{value:1}} has a label named "a" )"
       R"(whose value is not utf8: "ok\xff")"},
      {"several problems, in the order collected",
       {Gauge(one, 1, {"x"}), Counter(one, 2, {"y"}), Gauge(one, 3, {"x"})},
       "2 error(s) occurred:\n"
       R"(* collected metric m label:{name:"a" value:"y"} counter:{value:2} should be a Gauge)"
       "\n"
       R"(* collected metric "m" { label:{name:"a" value:"x"} gauge:{value:3}} )"
       "was collected before with the same name and label values"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(GatherUnchecked(c.samples)), c.error) << c.name;
  }
}

// Whoever keeps a summary sees every collected sample, from every
// collector, once per gather and whether or not the gather then fails.
TEST(GatherRegistry, TheContextIsShownEverySampleCollected) {
  auto a = NewDesc("a", "h", {"x"});
  auto b = NewDesc("b", "h", {});
  GatherRegistry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<FixedCollector>(std::vector<DescPtr>{}, std::vector<MetricSample>{
                                                                Gauge(a, 1, {"one"}), Gauge(a, 2, {"one"})})));
  ASSERT_TRUE(reg.Register(std::make_shared<FixedCollector>(std::vector<DescPtr>{b}, std::vector<MetricSample>{Gauge(b, 3)})));
  std::vector<std::string> seen;
  int calls = 0;
  GatherContext ctx;
  // The callback receives the samples of both collectors in one list, which is why a single call
  // is expected below although two collectors ran.
  ctx.seen = [&](const std::vector<MetricSample>& samples) {
    ++calls;
    for (const auto& s : samples) seen.push_back(s.desc->fqName + "=" + format::FormatFloat(s.value));
  };
  auto families = reg.Gather(ctx);
  // Both samples of a carry the label value "one", so the gather fails; the callback must still
  // have seen them, together with the sample of the other collector.
  EXPECT_FALSE(families) << "two samples of a{x=\"one\"} must fail the gather";
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "a=2", "b=3"}));
}

TEST(GatherRegistry, DuplicatesAcrossCollectorsFail) {
  auto d = NewDesc("m", "h", {"a"});
  auto col = std::make_shared<FixedCollector>(std::vector<DescPtr>{}, std::vector<MetricSample>{Gauge(d, 1, {"x"})});
  GatherRegistry reg;
  ASSERT_TRUE(reg.Register(col));
  // With one registration the samples are consistent. This shows that the failure further down
  // comes from the second registration alone.
  ASSERT_TRUE(reg.Gather());
  // An unchecked collector is accepted again and then collected twice.
  ASSERT_TRUE(reg.Register(col));
  auto r = reg.Gather();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("was collected before"), std::string::npos) << r.error().Text();
  // One Collect from the first gather and two from the second, since the collector is registered
  // twice by then.
  EXPECT_EQ(col->collects.load(), 3);
}

TEST(GatherRegistry, RegistrationOfCheckedCollectors) {
  auto d = NewDesc("m", "h", {"a"});
  auto dOtherHelp = NewDesc("m", "other", {"a"});
  struct Case {
    std::string name;
    std::vector<DescPtr> first, second;  // first empty: register only the second
    bool sameObject;
    std::string error;  // empty: accepted
  };
  // Descriptors are compared by content, not by pointer, so a new NewDesc("m", "h", {"a"}) counts
  // as the one already registered. A collector whose whole set of descriptors matches an earlier
  // one is reported as a duplicate collector; if only some match, the error names the descriptor.
  // Repeating a descriptor within one collector is accepted, but two versions of the same name are
  // not. An empty second list makes the collector unchecked, except where sameObject makes the
  // list unused.
  const std::vector<Case> cases = {
      {"same descriptor among others from another collector", {d}, {NewDesc("n", "h", {}), NewDesc("m", "h", {"a"})},
       false,
       R"(descriptor Desc{fqName: "m", help: "h", constLabels: {}, variableLabels: {a}} already exists with the )"
       "same fully-qualified name and const label values"},
      {"same name with other help", {d}, {dOtherHelp}, false,
       R"(a previously registered descriptor with the same fully-qualified name as Desc{fqName: "m", help: "other", )"
       "constLabels: {}, variableLabels: {a}} has different label names or a different help string"},
      {"same collector twice", {d}, {}, true, "duplicate metrics collector registration attempted"},
      {"another collector with the very same descriptors", {d}, {NewDesc("m", "h", {"a"})}, false,
       "duplicate metrics collector registration attempted"},
      {"invalid descriptor", {}, {NewDesc("bad name", "h", {})}, false,
       R"(descriptor Desc{fqName: "bad name", help: "h", constLabels: {}, variableLabels: {}} is invalid: )"
       R"("bad name" is not a valid metric name)"},
      {"one collector, two versions of a name", {}, {d, dOtherHelp}, false,
       "descriptors reported by collector have inconsistent label names or help strings for the same "
       R"(fully-qualified name, offending descriptor: Desc{fqName: "m", help: "other", constLabels: {}, )"
       "variableLabels: {a}}"},
      {"one collector, the same descriptor twice", {}, {d, d}, false, ""},
      {"distinct names", {d}, {NewDesc("n", "h", {"a"})}, false, ""},
      {"unchecked beside a checked one with the same name", {d}, {}, false, ""},
  };
  for (const auto& c : cases) {
    GatherRegistry reg;
    auto first = std::make_shared<FixedCollector>(c.first, std::vector<MetricSample>{});
    // An empty first list would register an unchecked collector, so it is skipped and the registry
    // starts out empty.
    if (!c.first.empty()) {
      ASSERT_TRUE(reg.Register(first)) << c.name;
    }
    auto second = c.sameObject ? first : std::make_shared<FixedCollector>(c.second, std::vector<MetricSample>{});
    auto r = reg.Register(second);
    // An accepted registration maps to the empty string, which is how the cases mark success.
    EXPECT_EQ(r ? std::string() : r.error().Text(), c.error) << c.name;
  }
}

TEST(GatherRegistry, CheckedSamplesMustMatchAnnouncedDescriptors) {
  auto announced = NewDesc("m", "h", {"a"});
  auto unannounced = NewDesc("other", "h", {});
  auto relabelled = NewDesc("m", "h", {"b"});
  auto rehelped = NewDesc("m", "changed", {"a"});
  struct Case {
    std::string name;
    MetricSample sample;
    std::string checkedError;  // the same sample from an unchecked collector passes
  };
  // Each sample is valid by itself. The errors arise only from comparing it with the announced
  // descriptor: first whether its name was announced, then whether its label names and its help
  // text agree.
  const std::vector<Case> cases = {
      {"announced", Gauge(announced, 1, {"x"}), ""},
      {"unannounced", Gauge(unannounced, 1),
       R"(collected metric other gauge:{value:1} with unregistered descriptor Desc{fqName: "other", help: "h", )"
       "constLabels: {}, variableLabels: {}}"},
      {"other label names", Gauge(relabelled, 1, {"x"}),
       R"(labels in collected metric m label:{name:"b" value:"x"} gauge:{value:1} are inconsistent with descriptor )"
       R"(Desc{fqName: "m", help: "h", constLabels: {}, variableLabels: {a}})"},
      {"other help", Gauge(rehelped, 1, {"x"}),
       R"(collected metric m label:{name:"a" value:"x"} gauge:{value:1} has help "changed" but should have "h")"},
  };
  for (const auto& c : cases) {
    GatherRegistry checked;
    ASSERT_TRUE(checked.Register(std::make_shared<FixedCollector>(std::vector<DescPtr>{announced},
                                                                  std::vector<MetricSample>{c.sample})));
    auto r = checked.Gather();
    EXPECT_EQ(r ? std::string() : r.error().Text(), c.checkedError) << c.name;
    // The same sample from a collector that announces nothing must pass, which ties the error
    // above to the announcement.
    EXPECT_TRUE(GatherUnchecked({c.sample})) << c.name;
  }
}

// One collector is unchecked and the other checked, and both feed the same family. Their samples
// x, y and z can only appear together if a gather merges both collectors and does not mix in
// samples from a gather running on another thread.
TEST(GatherRegistry, EveryCollectorRunsOncePerGatherAndConcurrentGathersAgree) {
  auto d = NewDesc("m", "h", {"a"});
  auto first = std::make_shared<FixedCollector>(std::vector<DescPtr>{},
                                                std::vector<MetricSample>{Gauge(d, 1, {"x"}), Gauge(d, 2, {"y"})});
  auto second = std::make_shared<FixedCollector>(std::vector<DescPtr>{d}, std::vector<MetricSample>{Gauge(d, 3, {"z"})});
  GatherRegistry reg;
  ASSERT_TRUE(reg.Register(first));
  ASSERT_TRUE(reg.Register(second));

  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto r = reg.Gather();
        // The threads only count good results, and the totals are checked after the join. Finding
        // "z" at index 2 confirms the sorted order, whichever collector finished first.
        if (r && r->size() == 1 && r->front().samples.size() == 3 && r->front().samples[2].labelValues[0] == "z") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 200);
  // Four threads with 50 gathers each make 200, so a gather that shared another's collected
  // samples, or ran a collector twice, would change this count.
  EXPECT_EQ(first->collects.load(), 200);
  EXPECT_EQ(second->collects.load(), 200);
}

TEST(GatherRegistry, EmptyRegistryAndNilCollector) {
  GatherRegistry reg;
  // Nothing to collect is a success with an empty list, not an error, while a null collector is
  // refused at registration.
  auto r = reg.Gather();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(reg.Register(nullptr));
}

TEST(NewConstMetric, TakesWellFormedLabelValuesAndRefusesOthersByName) {
  auto desc = NewDesc("m", "M.", {"a", "b"});
  // Some literals below are split in two because a hex escape takes in all the hex digits that
  // follow: "\xffdef" would be one escape that is too large. In the long values the bad byte sits
  // at index 3, in the first word of eight, or at index 11, in the second. In the last case 15
  // plain bytes put \xc3 at index 15 and \xa9 at 16, on either side of a word boundary.
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {"plain", true},
      {"", true},
      {"caf\xc3\xa9", true},                 // two-byte rune
      {"\xe6\x97\xa5\xf0\x9f\x90\xb3", true},  // three- and four-byte runes
      {"\xff", false},                        // never a UTF-8 byte
      {"ok\xc3", false},                      // rune cut short at the end
      {"\xc0\xaf", false},                   // overlong form of "/"
      {"\xed\xa0\x80", false},              // surrogate half
      {"abcdefgh\x80", false},                // stray continuation after plain text
      // Long values are read eight bytes at a time: a bad byte in any word counts.
      {"abc\xff" "defghijklmnop", false},
      {"abcdefghijk\xff" "mnopqrstu", false},
      {"0123456789abcde\xc3\xa9" "0123456789", true},  // a rune across two words
  };
  for (const auto& c : cases) {
    // The value under test is the second label, after a valid first one, so the check has to go
    // past the first value and the error has to quote the right one.
    auto sample = NewConstMetric(desc, ValueType::Gauge, 1, {"x", c.value});
    EXPECT_EQ(sample.has_value(), c.ok) << format::Quote(c.value);
    // If a bad value was accepted, the check above has already failed, and there is no error to
    // read.
    if (!c.ok && !sample) {
      EXPECT_EQ(sample.error().Text(), "label value " + format::Quote(c.value) + " is not valid UTF-8");
    }
  }
  auto few = NewConstMetric(desc, ValueType::Gauge, 1, {"x"});
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().Text(),
            "inconsistent label cardinality: expected 2 label values but got 1 in []string{\"x\"}");
}

}  // namespace
}  // namespace corvath::prometheus
