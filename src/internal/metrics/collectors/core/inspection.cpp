/*
 * Packs IDs into chunks greedily and in order, so InspectInChunks can match them back to its
 * records by position.
 */
#include "internal/metrics/collectors/core/inspection.h"

namespace corvath::metrics::core {

std::vector<std::vector<std::string>> InspectChunks(const std::vector<std::string>& ids, std::size_t maxIDs,
                                                    std::size_t maxBytes) {
  std::vector<std::vector<std::string>> chunks;
  std::size_t bytes = 0;
  for (const auto& id : ids) {
    const std::size_t cost = id.size() + 1;
    // With maxBytes 10, IDs of 4 bytes cost 5 each: two fill a chunk, the third opens another.
    if (chunks.empty() || chunks.back().size() >= maxIDs || (bytes + cost > maxBytes && !chunks.back().empty())) {
      chunks.emplace_back();
      bytes = 0;
    }
    chunks.back().push_back(id);
    bytes += cost;
  }
  return chunks;
}

}  // namespace corvath::metrics::core
