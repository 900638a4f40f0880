#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/prometheus/gzip.h"
#include "pkg/prometheus/pieces.h"
#include "pkg/prometheus/registry.h"

namespace corvath::prometheus {

// What the metrics route answers; the HTTP layer copies it into its response.
struct ExpositionResult {
  unsigned status = 200;
  std::string contentType;
  std::string contentEncoding;  // empty: identity
  std::string body;
};

// Gathers reg once and encodes the result as the Accept and Accept-Encoding
// headers ask (text 0.0.4 unless protobuf is asked for; identity or gzip).
// A gather error answers 500 "An error has occurred while serving metrics:".
// The gather is bounded by ctx.
ExpositionResult ServeExposition(const GatherRegistry& reg, std::string_view accept,
                                 std::string_view acceptEncoding, const GatherContext& ctx = {});

inline constexpr std::string_view kTextContentType =
    "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
inline constexpr std::string_view kProtoDelimitedContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
inline constexpr std::string_view kErrorContentType = "text/plain; charset=utf-8";

enum class ExpositionFormat { Text, ProtoDelimited };
enum class ContentEncoding { Identity, Gzip };

// The format an Accept header asks for: the first acceptable media range in
// order of quality that is the delimited protobuf stream or text 0.0.4;
// text when none is (OpenMetrics is not offered).
ExpositionFormat NegotiateFormat(std::string_view accept);

// Identity and gzip are offered, in that order; the highest quality wins, a
// tie goes to identity, q=0 refuses. No header, or nothing acceptable:
// identity.
ContentEncoding NegotiateEncoding(std::string_view acceptEncoding);

// Text exposition 0.0.4, appended to out.
void AppendText(std::string& out, const std::vector<MetricFamily>& families);
std::string EncodeText(const std::vector<MetricFamily>& families);

// Each family as a varint length followed by an io.prometheus.client.MetricFamily.
std::string EncodeProtoDelimited(const std::vector<MetricFamily>& families);

// What EncodeProtoDelimited gives, in pieces of about kStreamPiece (or one
// family, when larger), in order.
void StreamProtoDelimited(const std::vector<MetricFamily>& families, const PieceSink& piece);

}  // namespace corvath::prometheus
