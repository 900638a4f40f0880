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
  // is sent: the text is written while the gather still holds them, the
  // protobuf form from the families Gather hands out, dropped at once. A
  // compressed answer is compressed piece by piece as it is encoded, so
  // the plain body never exists whole.
  errors::Result<> gathered;
  if (NegotiateFormat(accept) == ExpositionFormat::ProtoDelimited) {
    auto families = reg.Gather(ctx);
    if (families) {
      res.contentType = kProtoDelimitedContentType;
      if (gzip) {
        Compressed(
            res, [&](const PieceSink& piece) { StreamProtoDelimited(*families, piece); },
            [&](std::string& body) { body = EncodeProtoDelimited(*families); });
      } else {
        res.body = EncodeProtoDelimited(*families);
      }
    } else {
      gathered = errors::Fail(std::move(families.error()));
    }
  } else {
    gathered = reg.GatherThen(ctx, [&res, gzip](const std::vector<detail::FamilyBuild>& families) {
      res.contentType = kTextContentType;
      if (gzip) {
        Compressed(
            res, [&](const PieceSink& piece) { detail::StreamText(families, piece); },
            [&](std::string& body) { detail::AppendText(body, families); });
      } else {
        detail::AppendText(res.body, families);
      }
    });
  }
  if (!gathered) {
    res.status = 500;
    res.contentType = kErrorContentType;
    res.body = "An error has occurred while serving metrics:\n\n" + gathered.error().Text() + "\n";
  }
  return res;
}

}  // namespace corvath::prometheus
