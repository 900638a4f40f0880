/*
 * Checks the built-in icon byte by byte, then the handler that serves it. The first test walks the
 * ICO structure from the file header through the directory entry to the bitmap header. The second
 * reads the picture through small lambdas that turn picture coordinates into file offsets, relying
 * on the layout the first one pins down. The last compares the handler's body with the same bytes.
 */
#include "internal/server/favicon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace corvath::server {
namespace {

// Reads a little-endian number from its highest byte down: a8 10 00 00 gives 0, 0, 0x10, then
// 0x10a8, which is 4264. The cast to uint8_t keeps bytes above 0x7f from being sign-extended into
// the result. Width may be at most 4.
uint32_t Le(std::string_view b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

TEST(Favicon, IsOneThirtyTwoPixelImageWithAlphaInTheIcoLayout) {
  const std::string_view ico = FaviconBytes();
  ASSERT_EQ(ico.size(), 4286u);

  // Header: reserved, type 1 (icon), one image.
  EXPECT_EQ(Le(ico, 0, 2), 0u);
  EXPECT_EQ(Le(ico, 2, 2), 1u);
  EXPECT_EQ(Le(ico, 4, 2), 1u);

  // Directory entry.
  EXPECT_EQ(Le(ico, 6, 1), 32u) << "width";
  EXPECT_EQ(Le(ico, 7, 1), 32u) << "height";
  EXPECT_EQ(Le(ico, 8, 1), 0u) << "palette size";
  EXPECT_EQ(Le(ico, 9, 1), 0u) << "reserved";
  EXPECT_EQ(Le(ico, 10, 2), 1u) << "planes";
  EXPECT_EQ(Le(ico, 12, 2), 32u) << "bits per pixel";
  const uint32_t imageSize = Le(ico, 14, 4);
  const uint32_t offset = Le(ico, 18, 4);
  // 40 bytes of header, 32 * 32 * 4 = 4096 of pixels and 32 * 4 = 128 of mask; with the 22 bytes
  // before them that makes 4286.
  EXPECT_EQ(imageSize, 4264u);
  EXPECT_EQ(offset, 22u);
  ASSERT_EQ(offset + imageSize, ico.size()) << "the image must end the file";

  // Bitmap information header; the height counts image and mask.
  EXPECT_EQ(Le(ico, offset + 0, 4), 40u);
  EXPECT_EQ(Le(ico, offset + 4, 4), 32u);
  EXPECT_EQ(Le(ico, offset + 8, 4), 64u);
  EXPECT_EQ(Le(ico, offset + 12, 2), 1u);
  EXPECT_EQ(Le(ico, offset + 14, 2), 32u);
  EXPECT_EQ(Le(ico, offset + 16, 4), 0u) << "uncompressed";
}

TEST(Favicon, PictureIsARoundedOpaqueTileWithAWhiteGlyphAndAMatchingMask) {
  const std::string_view ico = FaviconBytes();
  ASSERT_EQ(ico.size(), 4286u);
  const size_t pixels = 22 + 40;
  const size_t mask = pixels + 32 * 32 * 4;
  // Rows are stored bottom-up: row 0 of the file is the picture's last row.
  auto at = [&](int x, int y, int channel) {
    // Channels are stored as blue, green, red, alpha, so channel 3 is the opacity.
    return static_cast<uint8_t>(ico[pixels + ((31 - y) * 32 + x) * 4 + channel]);
  };
  auto masked = [&](int x, int y) {
    // One bit per pixel, 4 bytes per row, leftmost pixel in the high bit: x = 10 is byte 1, bit
    // 0x20.
    const auto byte = static_cast<uint8_t>(ico[mask + (31 - y) * 4 + x / 8]);
    return (byte & (0x80 >> (x % 8))) != 0;
  };

  // Rounded corners are transparent, the middle of each edge is opaque.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(at(x, y, 3), 0) << x << "," << y;
  for (auto [x, y] : {std::pair{16, 0}, {0, 16}, {31, 16}, {16, 31}}) EXPECT_EQ(at(x, y, 3), 255) << x << "," << y;

  int white = 0, blue = 0, partial = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const int b = at(x, y, 0), g = at(x, y, 1), r = at(x, y, 2), a = at(x, y, 3);
      if (a == 255 && r == 255 && g == 255 && b == 255) ++white;
      if (a == 255 && b > r + 60) ++blue;
      if (a > 0 && a < 255) ++partial;
      // The AND mask marks exactly the fully transparent pixels.
      EXPECT_EQ(masked(x, y), a == 0) << x << "," << y;
    }
  }
  EXPECT_GT(white, 50) << "the glyph should stand out in white";
  EXPECT_GT(blue, 400) << "the tile should be mostly blue";
  EXPECT_GT(partial, 8) << "the rounded corners should be anti-aliased";
}

TEST(Favicon, ServesTheIconBytesForAnyRequest) {
  const favicon handler;
  for (const char* method : {"GET", "HEAD", "POST"}) {
    SCOPED_TRACE(method);
    httpserver::Request req;
    req.method = method;
    req.path = "/favicon.ico";
    req.target = "/favicon.ico?v=2";
    req.query = "v=2";
    httpserver::Response res;
    handler.ServeHTTP(res, req);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.Header("Content-Type"), "image/x-icon");
    EXPECT_EQ(res.body, FaviconBytes());
  }
}

}  // namespace
}  // namespace corvath::server
