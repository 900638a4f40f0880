/*
 * Checks a metrics answer from the request headers to the bytes of the body. Two tables cover the
 * choice of format and encoding; the later tests register FixedCollector instances and call
 * ServeExposition, which gathers the registry and returns status, content type, encoding and body.
 * Expected bodies come from a separate Gather or a second, uncompressed request, so the
 * comparisons rely on the collectors giving the same samples each time. The size tests then check
 * that encoding and compressing in pieces changes no byte, and that a compressed result holds
 * little spare memory.
 */
#include "pkg/prometheus/exposition.h"

#include <gtest/gtest.h>

#include <random>

#include "pkg/prometheus/test_collector.h"
#include "support/process.h"

namespace corvath::prometheus {
namespace {

using testing::FixedCollector;
using testing::Gauge;

// An Accept value without blanks, unlike kProtoDelimitedContentType, which has one after each
// semicolon; both spellings have to be recognised.
constexpr const char* kProto = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

// Protobuf is chosen only when type, proto and encoding all fit and its quality is above zero. It
// then competes with text by quality: 0.3 against 0.7 gives text, 0.7 against 0.3 gives protobuf.
// Where no offered format is matched, the answer is text.
TEST(Negotiation, FormatFromAccept) {
  const std::string proto = kProto;
  const std::vector<std::pair<std::string, ExpositionFormat>> cases = {
      {"", ExpositionFormat::Text},
      // Prometheus 2.x with native histograms.
      {proto + ";q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1", ExpositionFormat::ProtoDelimited},
      // Prometheus 2.x without them.
      {"text/plain;version=0.0.4;q=1.0,*/*;q=0.1", ExpositionFormat::Text},
      // OpenMetrics first: not offered, so text.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       ExpositionFormat::Text},
      {proto, ExpositionFormat::ProtoDelimited},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited",
       ExpositionFormat::ProtoDelimited},
      {proto + ";q=0.3,text/plain;version=0.0.4;q=0.7", ExpositionFormat::Text},
      {"text/plain;version=0.0.4;q=0.3," + proto + ";q=0.7", ExpositionFormat::ProtoDelimited},
      // At equal quality the order of the header decides.
      {proto + ";q=0.5,text/plain;q=0.5", ExpositionFormat::ProtoDelimited},
      {"text/plain;version=0.0.4;q=0.5," + proto + ";q=0.5", ExpositionFormat::Text},
      // A text version we do not write does not stop the search.
      {"text/plain;version=1.0.0," + proto + ";q=0.1", ExpositionFormat::ProtoDelimited},
      {"application/vnd.google.protobuf", ExpositionFormat::Text},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text", ExpositionFormat::Text},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", ExpositionFormat::Text},
      {proto + ";q=0", ExpositionFormat::Text},
      {"*/*", ExpositionFormat::Text},
      {"garbage,,;;;=,/,a/b/c;q=x", ExpositionFormat::Text},
      // A quality that is not a finite number counts as unreadable.
      {proto + ";q=nan,text/plain;version=0.0.4;q=0.5", ExpositionFormat::Text},
      {proto + ";q=inf,text/plain;version=0.0.4;q=0.5", ExpositionFormat::Text},
  };
  for (const auto& [accept, want] : cases) {
    EXPECT_EQ(NegotiateFormat(accept), want) << accept;
  }
}

// Gzip has to be named and to outrank identity: 0.8 against 0.5 gives gzip, 0.5 against 0.5 stays
// with identity. A bare "*" does not select it, nor does an unreadable quality. With both refused
// by q=0 the result is still identity, so there is always an encoding to answer in.
TEST(Negotiation, EncodingFromAcceptEncoding) {
  const std::vector<std::pair<std::string, ContentEncoding>> cases = {
      {"", ContentEncoding::Identity},
      {"gzip", ContentEncoding::Gzip},
      {"gzip, deflate, br", ContentEncoding::Gzip},
      {"GZip", ContentEncoding::Gzip},
      {"gzip;q=0", ContentEncoding::Identity},
      {"identity;q=0, gzip", ContentEncoding::Gzip},
      {"identity;q=0.5, gzip;q=0.8", ContentEncoding::Gzip},
      {"gzip ; q=0.9, identity;q=0.1", ContentEncoding::Gzip},
      {"*", ContentEncoding::Identity},
      {"*;q=0", ContentEncoding::Identity},
      {"gzip;q=0.5, identity;q=0.5", ContentEncoding::Identity},
      {"identity;q=0, gzip;q=0", ContentEncoding::Identity},
      {"br, deflate", ContentEncoding::Identity},
      {"gzip;q=abc", ContentEncoding::Identity},
      {",, ;", ContentEncoding::Identity},
  };
  for (const auto& [header, want] : cases) {
    EXPECT_EQ(NegotiateEncoding(header), want) << header;
  }
}

class ServeExpositionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = NewDesc("podman_container_state", "Container current state.", {"id", "pod_id"});
    // The sample with id "bbbbbbbbbbbb" is placed ahead of "aaaaaaaaaaaa", so the input is not
    // already sorted by id.
    samples_ = {Gauge(d, 2, {"bbbbbbbbbbbb", ""}), Gauge(d, 0, {"aaaaaaaaaaaa", "cccccccccccc"})};
    ASSERT_TRUE(reg_.Register(std::make_shared<FixedCollector>(std::vector<DescPtr>{}, samples_)));
    // A second source adds to the first one's family, a histogram and
    // values that need escaping, so the answer is more than one collector's
    // samples in their order.
    auto h = NewDesc("corvath_request_duration_seconds", "Durations \\ by \"kind\".\nSecond line.", {"kind"});
    // Both histogram samples below point at this one value, so changing it would alter the "pod"
    // and the "container" series together.
    auto histogram = std::make_shared<HistogramValue>(HistogramValue{3, 1.25, {{0.1, 1}, {1, 2}}});
    ASSERT_TRUE(reg_.Register(std::make_shared<FixedCollector>(
        std::vector<DescPtr>{},
        std::vector<MetricSample>{
            MetricSample{h, ValueType::Histogram, 0, {"pod"}, histogram},
            Gauge(d, 1, {"a\\b\"c\nd", "x"}),
            MetricSample{h, ValueType::Histogram, 0, {"container"}, histogram},
            Gauge(NewDesc("a_total", "Unlabelled.", {}), 1e21),
        })));
  }
  GatherRegistry reg_;
  // Kept after SetUp so that a test can register the very same samples again and provoke
  // duplicates.
  std::vector<MetricSample> samples_;
};

TEST_F(ServeExpositionTest, AnswersInTheNegotiatedFormatAndEncoding) {
  auto families = reg_.Gather();
  ASSERT_TRUE(families);
  const std::string text = EncodeText(*families);
  const std::string proto = EncodeProtoDelimited(*families);
  // Ties the expected text to a literal line. Without it, a fault shared by EncodeText and
  // ServeExposition would go unnoticed, as both sides of the comparison would carry it.
  ASSERT_NE(text.find("podman_container_state{id=\"aaaaaaaaaaaa\",pod_id=\"cccccccccccc\"} 0\n"), std::string::npos);

  struct Case {
    std::string accept, acceptEncoding;
    std::string contentType, contentEncoding, plainBody;
  };
  const std::vector<Case> cases = {
      {"", "", std::string(kTextContentType), "", text},
      {"", "gzip", std::string(kTextContentType), "gzip", text},
      {kProto, "", std::string(kProtoDelimitedContentType), "", proto},
      {kProto, "identity;q=0, gzip", std::string(kProtoDelimitedContentType), "gzip", proto},
  };
  // ServeExposition gathers anew for each case, so the families encoded above serve only as the
  // expected value.
  for (const auto& c : cases) {
    auto res = ServeExposition(reg_, c.accept, c.acceptEncoding);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.contentType, c.contentType) << c.accept;
    EXPECT_EQ(res.contentEncoding, c.contentEncoding) << c.acceptEncoding;
    // Compares the inflated body, not the compressed bytes, which may differ between zlib versions
    // or settings.
    EXPECT_EQ(c.contentEncoding == "gzip" ? testsupport::Gunzip(res.body) : res.body, c.plainBody)
        << c.accept << " / " << c.acceptEncoding;
  }
  // The cases above compare with these constants themselves, so only the literals here would
  // reveal a changed header.
  EXPECT_EQ(kTextContentType, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(kProtoDelimitedContentType,
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
}

TEST_F(ServeExpositionTest, GatherErrorAnswers500InPlainText) {
  // The same samples a second time make every one a duplicate.
  ASSERT_TRUE(reg_.Register(std::make_shared<FixedCollector>(std::vector<DescPtr>{}, samples_)));
  auto err = reg_.Gather();
  ASSERT_FALSE(err);
  // Two samples, each repeated once, give two errors; the prefix compared is exactly 20 characters
  // long.
  EXPECT_EQ(err.error().Text().substr(0, 20), "2 error(s) occurred:");
  // Gzip is accepted in both requests, and protobuf in the first, yet the error goes out as
  // uncompressed plain text.
  for (const char* accept : {kProto, ""}) {
    auto res = ServeExposition(reg_, accept, "gzip");
    EXPECT_EQ(res.status, 500u) << accept;
    EXPECT_EQ(res.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(res.contentEncoding, "");
    EXPECT_EQ(res.body, "An error has occurred while serving metrics:\n\n" + err.error().Text() + "\n");
  }
}

// Compressed answers are encoded and compressed in pieces; inflated they
// are the plain answer byte for byte, for no samples at all and for a body
// of many pieces whose families are each larger than a piece.
TEST(ServeExpositionSizes, CompressedAnswersInflateToThePlainOnesEmptyAndHuge) {
  // Builds 12 families of 10000 samples each, 120000 in all.
  auto huge = [] {
    std::vector<DescPtr> descs;
    std::vector<MetricSample> samples;
    for (int f = 0; f < 12; ++f) {
      descs.push_back(NewDesc("podman_figure_" + std::to_string(f), "Figure \\ " + std::to_string(f) + ".",
                              {"id", "name"}));
      for (int c = 0; c < 10000; ++c) {
        // The ids are distinct but out of order: c = 1 gives 107919, c = 2 gives 105838. 7919
        // shares no factor with 10000, so no remainder repeats within a family. The quote in each
        // name forces escaping.
        samples.push_back(Gauge(descs.back(), c * 1.5 + f, {std::to_string(100000 + c * 7919 % 10000),
                                                            "c\"" + std::to_string(c)}));
      }
    }
    return std::make_shared<FixedCollector>(descs, samples);
  };
  struct Case {
    std::string name;
    std::shared_ptr<Collector> collector;  // none: an empty registry
    // Lower bound for the uncompressed body, so that the huge case cannot quietly shrink to a
    // single piece. 4 MiB over 120000 samples asks for about 35 bytes each.
    size_t minPlain;
  };
  const std::vector<Case> cases = {{"empty", nullptr, 0}, {"huge", huge(), 4u << 20}};
  for (const auto& c : cases) {
    // A new registry for each case; the empty one stays without a collector and must still answer
    // 200.
    GatherRegistry reg;
    if (c.collector) ASSERT_TRUE(reg.Register(c.collector));
    for (const std::string accept : {"", kProto}) {
      const auto plain = ServeExposition(reg, accept, "");
      const auto zipped = ServeExposition(reg, accept, "gzip");
      ASSERT_EQ(plain.status, 200u);
      ASSERT_EQ(zipped.status, 200u);
      EXPECT_EQ(zipped.contentEncoding, "gzip") << c.name << " " << accept;
      EXPECT_EQ(zipped.contentType, plain.contentType);
      EXPECT_GE(plain.body.size(), c.minPlain) << c.name << " " << accept;
      // A gzip stream has a header of at least 10 bytes and a trailer of 8, so even an empty body
      // takes 18.
      ASSERT_GE(zipped.body.size(), 18u) << c.name << " " << accept;
      EXPECT_EQ(zipped.body.substr(0, 2), "\x1f\x8b");
      const std::string inflated = testsupport::Gunzip(zipped.body);
      // Compared inside EXPECT_TRUE so that a mismatch prints two sizes, not megabytes of body.
      EXPECT_TRUE(inflated == plain.body) << c.name << " " << accept << ": " << inflated.size() << " bytes, not "
                                          << plain.body.size();
      // Spare capacity may be an eighth of the body plus 8 KiB: a body of 1048576 bytes must hold
      // less than 1187840. The fixed part leaves room for very small bodies.
      EXPECT_LT(zipped.body.capacity(), zipped.body.size() + zipped.body.size() / 8 + 8192) << c.name;
    }
  }
}

// The pieces, joined, are the whole encodings.
TEST(ServeExpositionSizes, PiecesJoinToTheWholeProtobufEncoding) {
  std::vector<DescPtr> descs;
  std::vector<MetricSample> samples;
  // Every third family, from 0 to 39, is large: 14 of 3000 samples and 26 of 5.
  for (int f = 0; f < 40; ++f) {
    descs.push_back(NewDesc("podman_piece_" + std::to_string(f), "Piece.", {"id"}));
    // Small families between large ones: pieces end at family borders.
    for (int c = 0; c < (f % 3 == 0 ? 3000 : 5); ++c) samples.push_back(Gauge(descs.back(), c, {std::to_string(c)}));
  }
  GatherRegistry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<FixedCollector>(descs, samples)));
  auto families = reg.Gather();
  ASSERT_TRUE(families);
  std::string joined;
  size_t pieces = 0;
  StreamProtoDelimited(*families, [&](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    // Each piece is copied during the callback, so the test does not depend on the view staying
    // valid afterwards.
    joined += piece;
    ++pieces;
  });
  EXPECT_TRUE(joined == EncodeProtoDelimited(*families));
  // Without this, a stream that delivered everything in one piece would pass the comparison above.
  EXPECT_GT(pieces, 2u);
}

TEST(Gzip, RoundTripsLargeAndEmptyInput) {
  // A fixed seed yields the same noise on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string noise(3 << 20, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  // Three extremes: nothing at all, one repeated byte that shrinks strongly, and 3 MiB of noise
  // that hardly shrinks, so the output is about as large as the input.
  for (const std::string& data : {std::string(), std::string(100000, 'a'), noise}) {
    auto zipped = Gzip(data);
    ASSERT_TRUE(zipped);
    ASSERT_GE(zipped->size(), 18u);
    // Where char is signed, the second byte, 0x8b, would read as -117 and never equal 139, hence
    // the casts.
    EXPECT_EQ(static_cast<unsigned char>((*zipped)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*zipped)[1]), 0x8b);
    EXPECT_TRUE(testsupport::Gunzip(*zipped) == data) << data.size();
  }
}

// The answer is held until it is sent, so it must not keep a buffer the size
// of what was compressed.
TEST(Gzip, KeepsNoMoreThanTheCompressedAnswer) {
  const std::string text(4 << 20, 'a');
  auto zipped = Gzip(text);
  ASSERT_TRUE(zipped);
  // Checks capacity, not size: 4 MiB of one letter deflates to a few KiB, while a buffer kept at
  // the input's size would be 64 times this limit.
  EXPECT_LT(zipped->capacity(), 64u << 10);
}

}  // namespace
}  // namespace corvath::prometheus
