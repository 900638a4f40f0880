// The image listing (`images --format json`, or its text table).
#include "fuzz.h"
#include "internal/metrics/collectors/image/parser.h"

using namespace corvath;
using corvath::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto parser = metrics::image::NewParser();
  const std::string_view output = fuzz::Text(data, size);
  auto status = parser->Parse(output);
  Check(status.has_value(), "a listing always reads", output);
  if (fuzz::ListingLength(output)) {
    fuzz::CheckListing(output, status->Images, [](const auto& i) -> std::string_view { return i.ID; });
  } else {
    // Text tables start with the repository column.
    fuzz::CheckListing(output, status->Images, [](const auto& i) -> std::string_view { return i.Repository; });
    for (const auto& i : status->Images) {
      Check(!i.ID.empty() && !fuzz::HasSpace(i.ID), "the ID column is one field", i.ID);
    }
  }
  return 0;
}
