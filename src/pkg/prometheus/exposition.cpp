#include "pkg/prometheus/exposition.h"

#include "pkg/prometheus/gather.h"

namespace corvath::prometheus {

namespace {

// Compresses the pieces of an encoding as they come. Should compression
// ever fail, the plain body is still a valid answer: encode is run once
// more into it.
template <typename Encode, typename EncodeWhole>
void Compressed(ExpositionResult& res, const Encode& encode, const EncodeWhole& whole) {
  GzipWriter gz;
  errors::Result<> wrote;
  encode([&](std::string_view piece) {
    if (wrote) wrote = gz.Write(piece);
  });
  if (wrote) {
    if (auto member = gz.Finish()) {
      res.body = std::move(*member);
      res.contentEncoding = "gzip";
      return;
    }
  }
  whole(res.body);
}

}  // namespace

ExpositionResult ServeExposition(const GatherRegistry& reg, std::string_view accept,
                                 std::string_view acceptEncoding, const GatherContext& ctx) {
  ExpositionResult res;
  const bool gzip = NegotiateEncoding(acceptEncoding) == ContentEncoding::Gzip;
  // The samples (megabytes at 1,000 containers) are gone before the answer
  // is sent: the answer is written while the gather still holds them. A
  // compressed answer is compressed piece by piece as it is encoded, so
  // the plain body never exists whole.
  const bool proto = NegotiateFormat(accept) == ExpositionFormat::ProtoDelimited;
  const errors::Result<> gathered =
      reg.GatherThen(ctx, [&res, gzip, proto](const std::vector<detail::FamilyBuild>& families) {
        if (proto) {
          res.contentType = kProtoDelimitedContentType;
          if (!gzip) {
            res.body = detail::EncodeProtoDelimited(families);
            return;
          }
          Compressed(
              res, [&](const PieceSink& piece) { detail::StreamProtoDelimited(families, piece); },
              [&](std::string& body) { body = detail::EncodeProtoDelimited(families); });
          return;
        }
        res.contentType = kTextContentType;
        if (!gzip) {
          detail::AppendText(res.body, families);
          return;
        }
        Compressed(
            res, [&](const PieceSink& piece) { detail::StreamText(families, piece); },
            [&](std::string& body) { detail::AppendText(body, families); });
      });
  if (!gathered) {
    res.status = 500;
    res.contentType = kErrorContentType;
    res.body = "An error has occurred while serving metrics:\n\n" + gathered.error().Text() + "\n";
  }
  return res;
}

}  // namespace corvath::prometheus
