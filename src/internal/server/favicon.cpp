#include "internal/server/favicon.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace corvath::server {
namespace {

// The icon is drawn at compile time: a rounded square with the landing
// page's blue diagonal gradient and a white three-bar chart. Edges are
// anti-aliased by 4x4 supersampling into the alpha channel; the bars sit on
// even pixel boundaries so they stay crisp when the browser halves the
// picture for a 16 px tab.
constexpr int kSide = 32;
constexpr int kSamples = 4;
constexpr double kCornerRadius = 7.0;

struct Box {
  double left, top, right, bottom;
};
constexpr Box kBars[] = {{6, 18, 10, 26}, {14, 12, 18, 26}, {22, 6, 26, 26}};

constexpr size_t kHeaderSize = 6;
constexpr size_t kEntrySize = 16;
constexpr size_t kInfoSize = 40;
constexpr size_t kPixelSize = kSide * kSide * 4;
constexpr size_t kMaskSize = kSide * (kSide / 8);
constexpr size_t kImageSize = kInfoSize + kPixelSize + kMaskSize;
constexpr size_t kIconSize = kHeaderSize + kEntrySize + kImageSize;
static_assert(kIconSize == 4286);

constexpr double Clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

constexpr bool InRoundedSquare(double x, double y) {
  const double cx = Clamp(x, kCornerRadius, kSide - kCornerRadius);
  const double cy = Clamp(y, kCornerRadius, kSide - kCornerRadius);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= kCornerRadius * kCornerRadius;
}

constexpr bool InBar(double x, double y) {
  for (const auto& b : kBars)
    if (x >= b.left && x < b.right && y >= b.top && y < b.bottom) return true;
  return false;
}

constexpr uint8_t Channel(double v) { return static_cast<uint8_t>(Clamp(v, 0, 255) + 0.5); }

struct Writer {
  std::array<char, kIconSize>& out;
  size_t at = 0;
  constexpr void U8(unsigned v) { out[at++] = static_cast<char>(static_cast<uint8_t>(v)); }
  constexpr void U16(unsigned v) {
    U8(v & 0xff);
    U8((v >> 8) & 0xff);
  }
  constexpr void U32(uint32_t v) {
    U16(v & 0xffff);
    U16(v >> 16);
  }
};

// ICONDIR, ICONDIRENTRY and BITMAPINFOHEADER.
constexpr void WriteHeaders(Writer& w) {
  // ICONDIR: reserved, type 1 (icon), one image.
  w.U16(0);
  w.U16(1);
  w.U16(1);
  // ICONDIRENTRY: 32x32, no palette, reserved, 1 plane, 32 bits, size, offset.
  w.U8(kSide);
  w.U8(kSide);
  w.U8(0);
  w.U8(0);
  w.U16(1);
  w.U16(32);
  w.U32(kImageSize);
  w.U32(kHeaderSize + kEntrySize);
  // BITMAPINFOHEADER; the height counts the colour image and the mask.
  w.U32(kInfoSize);
  w.U32(kSide);
  w.U32(kSide * 2);
  w.U16(1);
  w.U16(32);
  w.U32(0);  // BI_RGB
  w.U32(kPixelSize + kMaskSize);
  w.U32(0);
  w.U32(0);
  w.U32(0);
  w.U32(0);
}

using Alpha = std::array<uint8_t, kSide * kSide>;

// One pixel as BGRA: the gradient, whitened by the share of its samples in
// a bar; its alpha is the share inside the rounded square.
constexpr void WritePixel(Writer& w, Alpha& alpha, int row, int col) {
  int inSquare = 0, inBar = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      const double x = col + (sx + 0.5) / kSamples;
      const double y = row + (sy + 0.5) / kSamples;
      if (InRoundedSquare(x, y)) {
        ++inSquare;
        if (InBar(x, y)) ++inBar;
      }
    }
  }
  constexpr double kAll = kSamples * kSamples;
  // Diagonal gradient from #6e7dff (top left) to #00b5e2 (bottom right).
  const double t = (col + row + 1.0) / (2.0 * kSide);
  const double r = 0x6e + (0x00 - 0x6e) * t;
  const double g = 0x7d + (0xb5 - 0x7d) * t;
  const double b = 0xff + (0xe2 - 0xff) * t;
  const double white = inSquare == 0 ? 0 : inBar / static_cast<double>(inSquare);
  const uint8_t a = Channel(255.0 * inSquare / kAll);
  w.U8(Channel(b + (255 - b) * white));
  w.U8(Channel(g + (255 - g) * white));
  w.U8(Channel(r + (255 - r) * white));
  w.U8(a);
  alpha[row * kSide + col] = a;
}

// AND mask, bottom-up, one bit per pixel, most significant first: set where
// the picture is fully transparent, for readers that ignore alpha.
constexpr void WriteMask(Writer& w, const Alpha& alpha) {
  for (int row = kSide - 1; row >= 0; --row) {
    for (int byte = 0; byte < kSide / 8; ++byte) {
      unsigned bits = 0;
      for (int bit = 0; bit < 8; ++bit)
        if (alpha[row * kSide + byte * 8 + bit] == 0) bits |= 0x80u >> bit;
      w.U8(bits);
    }
  }
}

constexpr std::array<char, kIconSize> MakeIcon() {
  std::array<char, kIconSize> icon{};
  Writer w{icon};
  WriteHeaders(w);
  Alpha alpha{};
  // Rows are stored bottom-up.
  for (int row = kSide - 1; row >= 0; --row) {
    for (int col = 0; col < kSide; ++col) WritePixel(w, alpha, row, col);
  }
  WriteMask(w, alpha);
  return icon;
}

constexpr std::array<char, kIconSize> kIcon = MakeIcon();

}  // namespace

std::string_view FaviconBytes() { return {kIcon.data(), kIcon.size()}; }

void favicon::ServeHTTP(httpserver::Response& res, const httpserver::Request&) const {
  res.status = 200;
  res.SetHeader("Content-Type", "image/x-icon");
  res.body.assign(body);
}

}  // namespace corvath::server
