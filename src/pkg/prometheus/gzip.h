#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace corvath::prometheus {

// One gzip member written piece by piece, so that a body can be compressed
// while it is being encoded and never exists whole uncompressed. Deflate is
// ISA-L's igzip at level 1: about four times zlib's fastest level on
// expositions, for a slightly smaller body (docs/performance.md).
class GzipWriter {
 public:
  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Compresses data onto the member. After a failure every call fails.
  errors::Result<> Write(std::string_view data);
  // Ends the member and hands it over in a string of its exact size; the
  // writer is spent.
  errors::Result<std::string> Finish();

 private:
  struct State;
  errors::Result<> Deflate(std::string_view data, bool last);
  std::unique_ptr<State> state_;
  // The member so far, in blocks that are never moved or zeroed: one copy
  // at the end rather than one per doubling.
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t lastUsed_ = 0;  // bytes of the last block written
  bool failed_ = false;
};

// A gzip member holding data.
errors::Result<std::string> Gzip(std::string_view data);

}  // namespace corvath::prometheus
