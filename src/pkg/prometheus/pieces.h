#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace corvath::prometheus {

// Where an encoder in pieces puts each piece; the piece is valid only
// during the call.
using PieceSink = std::function<void(std::string_view)>;
// About the size of each piece: small enough to stay in the cache between
// being encoded and being compressed.
inline constexpr std::size_t kStreamPiece = 64 * 1024;

}  // namespace corvath::prometheus
