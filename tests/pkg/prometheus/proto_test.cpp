/*
 * Checks the length-delimited protobuf form of gathered metrics by encoding families, decoding the
 * bytes with the protobuf library and comparing the result. Samples mostly go through a
 * FixedCollector and GatherRegistry::Gather, so the expected messages depend on Gather's sorting
 * as well as on the encoder. Decode undoes the framing and Show turns a message into text for
 * comparison. The last test also compares raw bytes, between the ways of producing a body and
 * against the library's own serialization, and feeds the encoder families that Gather would
 * refuse.
 */
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include <cmath>

#include "pkg/prometheus/exposition.h"
#include "pkg/prometheus/metrics.pb.h"
#include "pkg/prometheus/test_collector.h"

namespace corvath::prometheus {
namespace {

namespace dto = io::prometheus::client;
using testing::Counter;
using testing::FixedCollector;
using testing::Gauge;

// Reads a varint-delimited stream back into messages; fails the test on
// anything left over or cut short.
std::vector<dto::MetricFamily> Decode(const std::string& data) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(data.data()),
                                            static_cast<int>(data.size()));
  std::vector<dto::MetricFamily> out;
  while (in.CurrentPosition() < static_cast<int>(data.size())) {
    uint32_t size = 0;
    if (!in.ReadVarint32(&size)) {
      ADD_FAILURE() << "bad length prefix";
      break;
    }
    // The messages carry no end marker, so the limit is what stops the parser at this family's
    // last byte. Without it, the next family's length prefix would be read as a field of this one.
    auto limit = in.PushLimit(static_cast<int>(size));
    dto::MetricFamily mf;
    // ParseFromCodedStream can also stop at a tag that ends no message; ConsumedEntireMessage
    // tells that apart from reaching the limit.
    if (!mf.ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
      ADD_FAILURE() << "bad message";
      break;
    }
    // Lifting the limit lets the next ReadVarint32 see the bytes after this message.
    in.PopLimit(limit);
    out.push_back(std::move(mf));
  }
  return out;
}

// The message in the text form of the protobuf library, compact.
std::string Show(const dto::MetricFamily& mf) { return mf.ShortDebugString(); }

TEST(ProtoExposition, DecodesToTheGatheredFamilies) {
  auto info = NewDesc("podman_pod_info", "Pod information", {"name", "id", "infra_id"});
  auto created = NewDesc("podman_pod_created_seconds", "Pod creation time in unixtime.", {"id"});
  // The quotes and the newline are raw characters in the help text. Protobuf carries them as they
  // are; the backslashes in the expected string come from ShortDebugString.
  auto total = NewDesc("podman_net_total", "Help with \"quotes\"\nand a newline", {});
  GatherRegistry reg;
  // The samples of two families are interleaved and out of order, so the expected grouping, the
  // order by name and the labels in name order (id, infra_id, name) come from the gather and the
  // encoder, not from the input.
  ASSERT_TRUE(reg.Register(std::make_shared<FixedCollector>(
      std::vector<DescPtr>{},
      std::vector<MetricSample>{
          Gauge(info, 1, {"web", "bbb", "i2"}),
          Gauge(created, 1709283600, {"bbb"}),
          Gauge(info, 1, {"db", "aaa", "i1"}),
          Counter(total, 0.25),
          Gauge(created, -0.0, {"aaa"}),
      })));
  auto families = reg.Gather();
  ASSERT_TRUE(families) << families.error().Text();

  auto decoded = Decode(EncodeProtoDelimited(*families));
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_EQ(Show(decoded[0]),
            R"(name: "podman_net_total" help: "Help with \"quotes\"\nand a newline" type: COUNTER )"
            R"(metric { counter { value: 0.25 } })");
  EXPECT_EQ(Show(decoded[1]),
            R"(name: "podman_pod_created_seconds" help: "Pod creation time in unixtime." type: GAUGE )"
            R"(metric { label { name: "id" value: "aaa" } gauge { value: -0 } } )"
            R"(metric { label { name: "id" value: "bbb" } gauge { value: 1709283600 } })");
  EXPECT_EQ(Show(decoded[2]),
            R"(name: "podman_pod_info" help: "Pod information" type: GAUGE )"
            R"(metric { label { name: "id" value: "aaa" } label { name: "infra_id" value: "i1" } )"
            R"(label { name: "name" value: "db" } gauge { value: 1 } } )"
            R"(metric { label { name: "id" value: "bbb" } label { name: "infra_id" value: "i2" } )"
            R"(label { name: "name" value: "web" } gauge { value: 1 } })");
  // -0.0 compares equal to 0.0, so only the sign bit shows that the sign survived. The text format
  // differs here: it writes "0".
  EXPECT_TRUE(std::signbit(decoded[1].metric(0).gauge().value()));
}

// A family after a larger one reuses the message; nothing of the larger one
// may leak into it, and lengths above one varint byte must be right.
TEST(ProtoExposition, LargeFamiliesFollowedBySmallOnes) {
  auto big = NewDesc("a_big", "h", {"id", "x"});
  auto small = NewDesc("b_small", "h", {"id"});
  auto count = NewDesc("c_count", "h", {});
  std::vector<MetricSample> samples;
  // The ids run from id1000 to id1499, all with four digits, so byte order equals numeric order
  // and metric i holds value i. Five hundred metrics take far more than 127 bytes, the most that a
  // one-byte length can express.
  for (int i = 0; i < 500; ++i) samples.push_back(Gauge(big, i, {"id" + std::to_string(1000 + i), "x"}));
  samples.push_back(Counter(small, 9, {"only"}));
  samples.push_back(Counter(count, NAN));
  GatherRegistry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<FixedCollector>(std::vector<DescPtr>{}, samples)));
  auto families = reg.Gather();
  ASSERT_TRUE(families);

  auto decoded = Decode(EncodeProtoDelimited(*families));
  ASSERT_EQ(decoded.size(), 3u);
  ASSERT_EQ(decoded[0].metric_size(), 500);
  EXPECT_EQ(decoded[0].metric(499).label(0).value(), "id1499");
  EXPECT_EQ(decoded[0].metric(499).gauge().value(), 499);
  EXPECT_EQ(Show(decoded[1]),
            R"(name: "b_small" help: "h" type: COUNTER metric { label { name: "id" value: "only" } counter { value: 9 } })");
  ASSERT_EQ(decoded[2].metric_size(), 1);
  // The family before this one has a label and the first one has gauges, so a label or a gauge
  // here would be left over from them.
  EXPECT_EQ(decoded[2].metric(0).label_size(), 0);
  EXPECT_FALSE(decoded[2].metric(0).has_gauge());
  EXPECT_TRUE(std::isnan(decoded[2].metric(0).counter().value()));
}


// Every route writes each family as the library itself serializes the
// message it decodes to, behind its length: writing a family's metrics one
// at a time must not change a byte. Samples built by hand whose values do
// not match their labels one to one leave the unmatched ones out.
TEST(ProtoExposition, EachFamilyIsTheLibrarysOwnSerializationOfItsMessage) {
  auto info = NewDesc("podman_pod_info", "Pod information", {"name", "id", "infra_id"});
  auto total = NewDesc("podman_net_total", "", {});
  auto wait = NewDesc("podman_wait_seconds", "Waits.", {"kind"});
  auto wait2 = std::make_shared<HistogramValue>(HistogramValue{3, 1.5, {{0.1, 1}, {1, 2}}});
  std::vector<MetricSample> samples;
  for (int i = 0; i < 300; ++i) {
    // Pod names repeat after seven samples, but the ids 999 down to 700 are distinct, so nothing
    // counts as a duplicate. As id sorts before name, the gather has to reverse the samples.
    samples.push_back(Gauge(info, i, {"pod" + std::to_string(i % 7), "id" + std::to_string(999 - i), "i"}));
  }
  samples.push_back(Counter(total, 1e300));
  samples.push_back(MetricSample{wait, ValueType::Histogram, 0, {"pull"}, wait2});
  samples.push_back(MetricSample{wait, ValueType::Histogram, 0, {"empty"},
                                 std::make_shared<HistogramValue>(HistogramValue{0, 0, {}})});
  GatherRegistry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<FixedCollector>(std::vector<DescPtr>{}, samples)));
  auto families = reg.Gather();
  ASSERT_TRUE(families) << families.error().Text();
  // These families are added after the gather because Gather rejects samples whose value count
  // differs from the label count. "short" pairs with name, the first label of the descriptor, and
  // id and infra_id are left out; the second family has no labels, so both of its values are
  // dropped.
  std::vector<MetricFamily> byHand = *families;
  byHand.push_back(MetricFamily{info, ValueType::Gauge, {MetricSample{info, ValueType::Gauge, 1, {"short"}}}});
  byHand.push_back(MetricFamily{total, ValueType::Gauge, {MetricSample{total, ValueType::Gauge, 2, {"extra", "x"}}}});

  auto librarys = [](const std::string& body) {
    std::string out;
    for (const auto& mf : Decode(body)) {
      const std::string bytes = mf.SerializeAsString();
      // A 64-bit varint holds seven bits per byte and so needs at most ten bytes.
      // WriteVarint64ToArray returns the position after the last byte written, which makes the
      // difference the prefix length.
      uint8_t prefix[10];
      out.append(reinterpret_cast<const char*>(prefix),
                 google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(bytes.size(), prefix) - prefix);
      out += bytes;
    }
    return out;
  };
  const auto served = ServeExposition(reg, kProtoDelimitedContentType, "");
  ASSERT_EQ(served.status, 200u);
  // The byte comparison below would also hold for an empty body, so the family count is checked
  // first.
  EXPECT_EQ(Decode(served.body).size(), 3u);
  EXPECT_EQ(served.body, librarys(served.body));
  // ServeExposition gathers from the registry again, but FixedCollector emits the same samples
  // each time, so both bodies must match byte for byte.
  const std::string whole = EncodeProtoDelimited(*families);
  EXPECT_EQ(whole, served.body);
  const std::string handBody = EncodeProtoDelimited(byHand);
  EXPECT_EQ(handBody, librarys(handBody));
  auto decoded = Decode(handBody);
  ASSERT_EQ(decoded.size(), 5u);
  EXPECT_EQ(Show(decoded[3]),
            R"(name: "podman_pod_info" help: "Pod information" type: GAUGE metric { label { name: "name" value: "short" } gauge { value: 1 } })");
  EXPECT_EQ(Show(decoded[4]), R"(name: "podman_net_total" help: "" type: GAUGE metric { gauge { value: 2 } })");
}

}  // namespace
}  // namespace corvath::prometheus
