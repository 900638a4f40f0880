#include "pkg/prometheus/exposition.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "pkg/prometheus/gather.h"

namespace corvath::prometheus {

errors::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return errors::Fail("gzip: cannot initialise the compressor");
  }
  std::string out;
  // Text expositions shrink about twentyfold; starting at the worst case
  // (deflateBound) would hold a buffer the size of the input for the whole
  // answer, so the buffer starts small and doubles as needed.
  out.resize(std::min<size_t>(deflateBound(&zs, data.size()), data.size() / 8 + 1024));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  size_t inLeft = data.size();
  size_t produced = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (produced == out.size()) out.resize(out.size() * 2 + 64);
    uInt inChunk = static_cast<uInt>(std::min<size_t>(inLeft, UINT_MAX));
    uInt outChunk = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT_MAX));
    zs.avail_in = inChunk;
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = outChunk;
    rc = deflate(&zs, inLeft == inChunk ? Z_FINISH : Z_NO_FLUSH);
    inLeft -= inChunk - zs.avail_in;
    produced += outChunk - zs.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      deflateEnd(&zs);
      return errors::Fail("gzip: compression failed");
    }
  }
  deflateEnd(&zs);
  out.resize(produced);
  out.shrink_to_fit();
  return out;
}

ExpositionResult ServeExposition(const GatherRegistry& reg, std::string_view accept,
                                 std::string_view acceptEncoding, const GatherContext& ctx) {
  ExpositionResult res;
  // The samples (megabytes at 1,000 containers) are gone before compression
  // starts: the text is written while the gather still holds them, the
  // protobuf form from the families Gather hands out, dropped at once.
  errors::Result<> gathered;
  if (NegotiateFormat(accept) == ExpositionFormat::ProtoDelimited) {
    auto families = reg.Gather(ctx);
    if (families) {
      res.contentType = kProtoDelimitedContentType;
      res.body = EncodeProtoDelimited(*families);
    } else {
      gathered = errors::Fail(std::move(families.error()));
    }
  } else {
    gathered = reg.GatherThen(ctx, [&res](const std::vector<detail::FamilyBuild>& families) {
      res.contentType = kTextContentType;
      detail::AppendText(res.body, families);
    });
  }
  if (!gathered) {
    res.status = 500;
    res.contentType = kErrorContentType;
    res.body = "An error has occurred while serving metrics:\n\n" + gathered.error().Text() + "\n";
    return res;
  }

  if (NegotiateEncoding(acceptEncoding) == ContentEncoding::Gzip) {
    // Should compression ever fail, the plain body is still a valid answer.
    if (auto zipped = Gzip(res.body)) {
      res.body = std::move(*zipped);
      res.contentEncoding = "gzip";
    }
  }
  return res;
}

}  // namespace corvath::prometheus
