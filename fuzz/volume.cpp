// The volume listing (`volume ls --format json`, or its text table).
#include "fuzz.h"
#include "internal/metrics/collectors/volume/parser.h"

using namespace corvath;
using corvath::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const metrics::volume::defaultParser parser;
  const std::string_view output = fuzz::Text(data, size);
  auto status = parser.Parse(output);
  Check(status.has_value(), "a listing always reads", output);
  if (fuzz::ListingLength(output)) {
    Check(status->Volumes.size() == *fuzz::ListingLength(output), "one record per listing element", output);
  } else {
    // Text tables start with the driver column, then the name.
    fuzz::CheckListing(output, status->Volumes, [](const auto& v) -> std::string_view { return v.Driver; });
    for (const auto& v : status->Volumes) {
      Check(!v.Name.empty() && !fuzz::HasSpace(v.Name), "the name column is one field", v.Name);
    }
  }
  return 0;
}
