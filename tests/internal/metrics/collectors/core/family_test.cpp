/*
 * Tests how a FamilyTable turns records into samples, with small records in place of real
 * containers. A family joins a name, a value function, a label set and a group number; the table
 * sends group after group and, within a group, all families of one record before the next record.
 * Emitted builds a table, collects its samples in a sink and returns them as text lines for
 * comparison. The label function of kByBox counts its calls in a global, which a test must reset
 * before relying on it.
 */
#include "internal/metrics/collectors/core/family.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/engine_fixture.h"

namespace corvath::metrics::core {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testsupport::SampleLines;

// weight may be unknown while width is always there, so one record type covers families with and
// without gaps.
struct Box {
  std::string id;
  std::string owner;
  std::optional<double> weight;  // unknown: no weight sample
  double width = 0;
};

using Labels = std::vector<std::string>;
using Value = std::optional<double>;
constexpr prometheus::ValueType G = prometheus::ValueType::Gauge;
constexpr prometheus::ValueType C = prometheus::ValueType::Counter;

// Counts the label lists built for kByBox; kOwned doesn't count its own. It is a global because
// the label function captures nothing and so can't reach a test's local variable. The count runs
// on from test to test.
int boxLabelBuilds = 0;

constexpr std::string_view kBoxNames[] = {"id"};
// The names pair by position with the values the label function returns, so {"id", "owner"} needs
// {b.id, b.owner} in that order.
constexpr std::string_view kOwnedNames[] = {"id", "owner"};
constexpr LabelSet<Box> kByBox{kBoxNames, [](const Box& b) -> Labels {
                                 ++boxLabelBuilds;
                                 return {b.id};
                               }};
constexpr LabelSet<Box> kOwned{kOwnedNames, [](const Box& b) -> Labels { return {b.id, b.owner}; }};

// An empty optional means that the record gets no sample in this family, which is not the same as
// a sample of 0.
Value Weight(const Box& b) { return b.weight; }
Value Width(const Box& b) { return b.width; }
// Twice the width, so that this family's samples can be told from those of Width: 20 and 40
// against 10 and 20.
Value Opened(const Box& b) { return b.width * 2; }

// b has no weight, so the expected lists below contain a weight sample for a alone.
const std::vector<Box> kBoxes = {{"a", "ann", 3, 10}, {"b", "bob", std::nullopt, 20}};

// Builds a new table on each call, so no state passes from one case to the next. If log is given,
// its contents are replaced by the lines the table logged.
std::vector<std::string> Emitted(std::span<const Family<Box>> families, const std::vector<Box>& boxes,
                                 std::vector<std::string>* log = nullptr) {
  testsupport::CapturedLog captured;
  FamilyTable<Box> table("box", families);
  prometheus::VectorSampleSink sink;
  table.Emit(sink, captured.log, boxes);
  if (log) *log = captured.Lines();
  return SampleLines(sink.samples);
}

// A table and the samples it gives of kBoxes, in order.
struct TableCase {
  std::string name;
  std::vector<Family<Box>> families;
  std::vector<std::string> samples;
};

TEST(FamilyTableTest, SendsGroupsOneAfterAnotherAndAGroupRecordByRecord) {
  // Only neighbours with the same number form a group. In "mixed", info goes out for a and b, then
  // group 1 gives a's weight 3, a's width 10 and b's width 20, then opened follows for both. In
  // the last case the numbers 0, 1, 0 make three groups, so info isn't pulled forward to join
  // weight.
  const TableCase cases[] = {
      {"a group per family: family by family",
       {{"info", "", G, kOwned, 0, One<Box>}, {"weight", "", G, kByBox, 1, Weight}, {"width", "", G, kByBox, 2, Width}},
       {R"(podman_box_info{id="a",owner="ann"} 1)", R"(podman_box_info{id="b",owner="bob"} 1)",
        R"(podman_box_weight{id="a"} 3)", R"(podman_box_width{id="a"} 10)", R"(podman_box_width{id="b"} 20)"}},
      {"one group: record by record",
       {{"info", "", G, kOwned, 7, One<Box>}, {"weight", "", G, kByBox, 7, Weight}, {"width", "", G, kByBox, 7, Width}},
       {R"(podman_box_info{id="a",owner="ann"} 1)", R"(podman_box_weight{id="a"} 3)", R"(podman_box_width{id="a"} 10)",
        R"(podman_box_info{id="b",owner="bob"} 1)", R"(podman_box_width{id="b"} 20)"}},
      {"mixed",
       {{"info", "", G, kOwned, 0, One<Box>},
        {"weight", "", G, kByBox, 1, Weight},
        {"width", "", G, kByBox, 1, Width},
        {"opened", "", C, kByBox, 2, Opened}},
       {R"(podman_box_info{id="a",owner="ann"} 1)", R"(podman_box_info{id="b",owner="bob"} 1)",
        R"(podman_box_weight{id="a"} 3)", R"(podman_box_width{id="a"} 10)", R"(podman_box_width{id="b"} 20)",
        R"(podman_box_opened{id="a"} 20)", R"(podman_box_opened{id="b"} 40)"}},
      {"a group number given again further down is a group of its own",
       {{"weight", "", G, kByBox, 0, Weight}, {"width", "", G, kByBox, 1, Width}, {"info", "", G, kOwned, 0, One<Box>}},
       {R"(podman_box_weight{id="a"} 3)", R"(podman_box_width{id="a"} 10)", R"(podman_box_width{id="b"} 20)",
        R"(podman_box_info{id="a",owner="ann"} 1)", R"(podman_box_info{id="b",owner="bob"} 1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Emitted(c.families, kBoxes), ElementsAreArray(c.samples));
    // Without records there are no samples at all, not even for a family with a constant value
    // such as info.
    EXPECT_THAT(Emitted(c.families, {}), IsEmpty());
  }
}

// Families that carry one label set share each record's list; every sample
// still gets the whole list, whichever family is sent last and whether that
// one has a sample.
TEST(FamilyTableTest, FamiliesSharingALabelSetEachGetTheWholeList) {
  // In the first case three families in three groups use kByBox. Built per family, that would take
  // six lists for the two boxes; two are expected, so a record's list must also be kept from one
  // group to the next. In the second case a family with another label set comes in between, and
  // the list must survive that too.
  const TableCase cases[] = {
      {"family by family, the last one without a sample for b",
       {{"width", "", G, kByBox, 0, Width}, {"opened", "", G, kByBox, 1, Opened}, {"weight", "", G, kByBox, 2, Weight}},
       {R"(podman_box_width{id="a"} 10)", R"(podman_box_width{id="b"} 20)", R"(podman_box_opened{id="a"} 20)",
        R"(podman_box_opened{id="b"} 40)", R"(podman_box_weight{id="a"} 3)"}},
      {"record by record, another set in between",
       {{"weight", "", G, kByBox, 0, Weight}, {"info", "", G, kOwned, 0, One<Box>}, {"width", "", G, kByBox, 0, Width}},
       {R"(podman_box_weight{id="a"} 3)", R"(podman_box_info{id="a",owner="ann"} 1)", R"(podman_box_width{id="a"} 10)",
        R"(podman_box_info{id="b",owner="bob"} 1)", R"(podman_box_width{id="b"} 20)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed before each case, since the counter still holds the builds of earlier cases and
    // tests.
    boxLabelBuilds = 0;
    EXPECT_THAT(Emitted(c.families, kBoxes), ElementsAreArray(c.samples));
    EXPECT_EQ(boxLabelBuilds, 2) << "one list per record";
  }
}

TEST(FamilyTableTest, ASampleWithInvalidLabelValuesIsLeftOutWithAWarning) {
  const Family<Box> families[] = {{"info", "", G, kOwned, 0, One<Box>}, {"width", "", G, kByBox, 1, Width}};
  // The byte 0xff can't occur in UTF-8. It is a's owner, so a loses its info sample but keeps its
  // width sample, whose only label is the id.
  const std::vector<Box> boxes = {{"a", "\xff", 1, 10}, {"b", "bob", 1, 20}};
  // The backslash is doubled because the value is quoted twice: once inside the error text, giving
  // \xff, and again when the log line quotes that text.
  const std::string metric = R"( error="label value \"\\xff\" is not valid UTF-8" metric=podman_box_info)";
  struct Case {
    std::string name;
    // Without a value the table is built with no options, which tests the default message;
    // otherwise the given text replaces the message, while the error and metric fields stay the
    // same.
    std::optional<std::string_view> dropped;
    std::string line;
  } cases[] = {
      {"the shared warning", std::nullopt, R"(level=warning msg="Skipping sample with invalid label values")" + metric},
      {"a kind's own warning", "Dropping box sample", R"(level=warning msg="Dropping box sample")" + metric},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CapturedLog captured;
    auto table = c.dropped ? FamilyTable<Box>("box", families, {.dropped = *c.dropped}) : FamilyTable<Box>("box", families);
    prometheus::VectorSampleSink sink;
    table.Emit(sink, captured.log, boxes);
    EXPECT_THAT(SampleLines(sink.samples), ElementsAre(R"(podman_box_info{id="b",owner="bob"} 1)",
                                                       R"(podman_box_width{id="a"} 10)", R"(podman_box_width{id="b"} 20)"));
    // Exactly one line is expected, so the samples that do go out must not log anything.
    EXPECT_THAT(captured.Lines(), ElementsAre(c.line));
  }
}

TEST(FamilyTableTest, DescribesTheFamiliesInTableOrder) {
  const Family<Box> families[] = {{"width", "Box width.", G, kByBox, 0, Width},
                                  {"opened_total", "Times opened.", C, kOwned, 1, Opened}};
  FamilyTable<Box> table("box", families);
  prometheus::VectorDescSink sink;
  table.Describe(sink);
  // Ends the test on a wrong count, because the lines below index into the list.
  ASSERT_EQ(sink.descs.size(), 2u);
  EXPECT_EQ(sink.descs, table.Descs());
  // The full name is made of "podman", the table's name "box" and the family's name.
  EXPECT_EQ(sink.descs[0]->fqName, "podman_box_width");
  EXPECT_EQ(sink.descs[0]->help, "Box width.");
  EXPECT_THAT(sink.descs[0]->variableLabels, ElementsAre("id"));
  EXPECT_EQ(sink.descs[1]->fqName, "podman_box_opened_total");
  EXPECT_EQ(sink.descs[1]->help, "Times opened.");
  EXPECT_THAT(sink.descs[1]->variableLabels, ElementsAre("id", "owner"));

  prometheus::VectorSampleSink samples;
  testsupport::CapturedLog captured;
  table.Emit(samples, captured.log, kBoxes);
  // Two families with two boxes each. They are in different groups, so samples 0 and 1 belong to
  // width and sample 2 is the first of opened_total.
  ASSERT_EQ(samples.samples.size(), 4u);
  EXPECT_EQ(samples.samples[0].desc, sink.descs[0]);
  EXPECT_EQ(samples.samples[0].type, G);
  EXPECT_EQ(samples.samples[2].desc, sink.descs[1]);
  EXPECT_EQ(samples.samples[2].type, C);
}

// A kind may add label names to a set at start-up and give a record labels
// of its own: the added names go after the set's on every family carrying
// it, and a record's own descriptor is used for that record only.
struct Tagged {
  double width = 0;
  std::vector<std::string> info;   // id, then the record's own labels' values
  std::vector<std::string> byBox;  // id, then the added names' values
  prometheus::DescPtr own;         // set: info names the record's own labels
};

TEST(FamilyTableTest, KindsExtendLabelSetsAndRecordsMayNameTheirOwn) {
  // Both label sets start from the same names and differ in their value function alone, which is
  // what the namesAfter callback below goes by.
  static constexpr std::string_view kIDOnly[] = {"id"};
  static constexpr LabelSet<Tagged> kInfo{kIDOnly, [](const Tagged& t) { return t.info; }};
  static constexpr LabelSet<Tagged> kByTag{kIDOnly, [](const Tagged& t) { return t.byBox; }};
  // The last member of info returns a pointer to a record's own descriptor, or null to use the
  // table's. It points into the record, so the records have to outlive the call of Emit.
  const Family<Tagged> families[] = {
      {"info", "", G, kInfo, 0, One<Tagged>, [](const Tagged& t) { return t.own ? &t.own : nullptr; }},
      {"width", "", G, kByTag, 1, [](const Tagged& t) -> Value { return t.width; }},
      {"opened", "", G, kByTag, 1, [](const Tagged& t) -> Value { return t.width * 2; }},
  };
  // Called with a label set, it returns the names to append to that set. Comparing the value
  // functions picks out kByTag, as the names of the two sets are equal.
  FamilyTable<Tagged> table("box", families, {.namesAfter = [](const LabelSet<Tagged>& set) {
                                                return set.values == kByTag.values ? Labels{"colour"} : Labels{};
                                              }});
  // The added names are in the descriptors before any record is emitted. Both families that carry
  // kByTag get "colour", while info keeps the plain id.
  ASSERT_EQ(table.Descs().size(), 3u);
  EXPECT_THAT(table.Descs()[0]->variableLabels, ElementsAre("id"));
  EXPECT_THAT(table.Descs()[1]->variableLabels, ElementsAre("id", "colour"));
  EXPECT_THAT(table.Descs()[2]->variableLabels, ElementsAre("id", "colour"));

  // Names two labels, matching the two values in the first record's info list. The second record
  // has one value and no descriptor of its own, so it goes with the table's single "id".
  const auto own = prometheus::NewDesc("podman_box_info", "", {"id", "label_x"});
  const std::vector<Tagged> tagged = {{10, {"a", "1"}, {"a", "red"}, own}, {20, {"b"}, {"b", "blue"}, nullptr}};
  testsupport::CapturedLog captured;
  prometheus::VectorSampleSink sink;
  table.Emit(sink, captured.log, tagged);
  EXPECT_THAT(SampleLines(sink.samples),
              ElementsAre(R"(podman_box_info{id="a",label_x="1"} 1)", R"(podman_box_info{id="b"} 1)",
                          R"(podman_box_width{id="a",colour="red"} 10)", R"(podman_box_opened{id="a",colour="red"} 20)",
                          R"(podman_box_width{id="b",colour="blue"} 20)", R"(podman_box_opened{id="b",colour="blue"} 40)"));
  // The sample carries the record's own descriptor itself, and the next record is back on the
  // table's, so one record's descriptor doesn't stick to the family.
  EXPECT_EQ(sink.samples[0].desc, own);
  EXPECT_EQ(sink.samples[1].desc, table.Descs()[0]);
  EXPECT_THAT(captured.Lines(), IsEmpty());
}

}  // namespace
}  // namespace corvath::metrics::core
