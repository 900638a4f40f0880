#include "pkg/prometheus/gzip.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace corvath::prometheus {

struct GzipWriter::State {
  isal_zstream zs;
  std::vector<uint8_t> levelBuf = std::vector<uint8_t>(ISAL_DEF_LVL1_DEFAULT);
};

GzipWriter::GzipWriter() : state_(std::make_unique<State>()) {
  isal_zstream& zs = state_->zs;
  isal_deflate_init(&zs);
  zs.level = 1;
  zs.level_buf = state_->levelBuf.data();
  zs.level_buf_size = static_cast<uint32_t>(state_->levelBuf.size());
  zs.gzip_flag = IGZIP_GZIP;
  zs.flush = NO_FLUSH;
}

GzipWriter::~GzipWriter() = default;

errors::Result<> GzipWriter::Deflate(std::string_view data, bool last) {
  if (failed_) return errors::Fail("gzip: compression failed");
  isal_zstream& zs = state_->zs;
  // igzip counts in 32 bits; larger pieces go in slices.
  constexpr size_t kSlice = size_t{1} << 30;
  do {
    const size_t slice = std::min(data.size(), kSlice);
    const bool end = last && slice == data.size();
    zs.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uint32_t>(slice);
    zs.end_of_stream = end ? 1 : 0;
    for (;;) {
      // Expositions shrink about fourfold or more; the buffer grows as
      // needed rather than starting at the worst case.
      if (out_.size() - produced_ < 4096) out_.resize(std::max<size_t>(out_.size() * 2, slice / 4 + 8192));
      const size_t room = std::min(out_.size() - produced_, kSlice);
      zs.next_out = reinterpret_cast<uint8_t*>(out_.data() + produced_);
      zs.avail_out = static_cast<uint32_t>(room);
      if (isal_deflate(&zs) != COMP_OK) {
        failed_ = true;
        return errors::Fail("gzip: compression failed");
      }
      produced_ += room - zs.avail_out;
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
  out_.resize(produced_);
  // The answer is held until it is sent: a buffer much larger than the
  // member would be kept that long.
  if (out_.capacity() > produced_ + produced_ / 8 + 4096) out_.shrink_to_fit();
  return std::move(out_);
}

errors::Result<std::string> Gzip(std::string_view data) {
  GzipWriter w;
  if (auto wrote = w.Write(data); !wrote) return errors::Fail(std::move(wrote.error()));
  return w.Finish();
}

}  // namespace corvath::prometheus
