/*
 * Compresses a byte stream into one gzip member with igzip, gathering the output in a list of
 * growing blocks. Write and Finish both go through Deflate, which feeds input in slices and adds a
 * block when the last one is full. Finish ends the stream and joins the blocks into one string;
 * Gzip does the whole sequence for a single buffer.
 */
#include "pkg/prometheus/gzip.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace corvath::prometheus {

struct GzipWriter::State {
  isal_zstream zs;
  std::vector<uint8_t> levelBuf = std::vector<uint8_t>(ISAL_DEF_LVL1_DEFAULT);
};

GzipWriter::GzipWriter() : state_(std::make_unique<State>()) {
  isal_zstream& zs = state_->zs;
  // Init resets the stream's fields, so the level, its buffer and the flags must be set after it.
  isal_deflate_init(&zs);
  zs.level = 1;
  zs.level_buf = state_->levelBuf.data();
  zs.level_buf_size = static_cast<uint32_t>(state_->levelBuf.size());
  zs.gzip_flag = IGZIP_GZIP;
  zs.flush = NO_FLUSH;
}

GzipWriter::~GzipWriter() = default;

namespace {
// Blocks start small, for the many short answers, and grow to a size whose
// allocation is a mapping of its own, returned whole when the answer is.
constexpr size_t kFirstBlock = 16 * 1024;
constexpr size_t kMaxBlock = 1024 * 1024;
// The shift is capped at 6, where 16 KiB << 6 already equals kMaxBlock, so a large index cannot
// overflow it.
size_t BlockSize(size_t index) { return std::min(kFirstBlock << std::min<size_t>(index, 6), kMaxBlock); }
}  // namespace

errors::Result<> GzipWriter::Deflate(std::string_view data, bool last) {
  if (failed_) return errors::Fail("gzip: compression failed");
  isal_zstream& zs = state_->zs;
  // igzip counts in 32 bits; larger pieces go in slices.
  constexpr size_t kSlice = size_t{1} << 30;
  // The body runs once even for empty data, which is how Finish gets the trailer written.
  do {
    const size_t slice = std::min(data.size(), kSlice);
    const bool end = last && slice == data.size();
    zs.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uint32_t>(slice);
    zs.end_of_stream = end ? 1 : 0;
    for (;;) {
      // Blocks before the last are always full, so their sizes follow from their index and only
      // lastUsed_ is stored.
      if (blocks_.empty() || lastUsed_ == BlockSize(blocks_.size() - 1)) {
        blocks_.push_back(std::unique_ptr<char[]>(new char[BlockSize(blocks_.size())]));
        lastUsed_ = 0;
      }
      const size_t room = BlockSize(blocks_.size() - 1) - lastUsed_;
      zs.next_out = reinterpret_cast<uint8_t*>(blocks_.back().get() + lastUsed_);
      zs.avail_out = static_cast<uint32_t>(room);
      if (isal_deflate(&zs) != COMP_OK) {
        failed_ = true;
        return errors::Fail("gzip: compression failed");
      }
      lastUsed_ += room - zs.avail_out;
      // Consumed input is not enough at the end: igzip may still hold output, so the loop runs
      // until ZSTATE_END.
      const bool done = end ? zs.internal_state.state == ZSTATE_END : zs.avail_in == 0;
      if (done) break;
    }
    data.remove_prefix(slice);
  } while (!data.empty());
  return {};
}

errors::Result<> GzipWriter::Write(std::string_view data) {
  if (data.empty()) return {};
  return Deflate(data, false);
}

errors::Result<std::string> GzipWriter::Finish() {
  if (auto ended = Deflate({}, true); !ended) return errors::Fail(std::move(ended.error()));
  failed_ = true;
  // With 40 KiB of output, the second block holds 24 KiB and the full first one adds 16 KiB.
  size_t total = lastUsed_;
  for (size_t i = 0; i + 1 < blocks_.size(); ++i) total += BlockSize(i);
  std::string out;
  out.resize_and_overwrite(total, [&](char* p, size_t) {
    for (size_t i = 0; i < blocks_.size(); ++i) {
      const size_t n = i + 1 < blocks_.size() ? BlockSize(i) : lastUsed_;
      std::memcpy(p, blocks_[i].get(), n);
      p += n;
    }
    return total;
  });
  blocks_.clear();
  return out;
}

errors::Result<std::string> Gzip(std::string_view data) {
  GzipWriter w;
  if (auto wrote = w.Write(data); !wrote) return errors::Fail(std::move(wrote.error()));
  return w.Finish();
}

}  // namespace corvath::prometheus
