// The volume listing (`volume ls --format json`, or its text table; the
// REST service's `volumes/json`).
#include "fuzz.h"
#include "internal/metrics/collectors/volume/volume.h"

using namespace corvath;
using corvath::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const metrics::volume::defaultParser parser;
  const std::string_view output = fuzz::Text(data, size);
  auto status = parser.Parse(output);
  // Parse has no refusal for any input, whatever the bytes, which sets it apart from
  // ReadRestListing below.
  Check(status.has_value(), "a listing always reads", output);
  // A length means the output was recognised as a listing of elements, and each must give one
  // record, neither dropped nor doubled. Without one the output is judged as a text table.
  if (fuzz::ListingLength(output)) {
    Check(status->Volumes.size() == *fuzz::ListingLength(output), "one record per listing element", output);
  } else {
    // Text tables start with the driver column, then the name.
    fuzz::CheckListing(output, status->Volumes, [](const auto& v) -> std::string_view { return v.Driver; });
    for (const auto& v : status->Volumes) {
      Check(!v.Name.empty() && !fuzz::HasSpace(v.Name), "the name column is one field", v.Name);
    }
  }

  // The same bytes go through the REST reader. Here a refusal is allowed, so the fields are looked
  // at only when there is an answer.
  auto rest = metrics::volume::ReadRestListing(output);
  fuzz::CheckRestListing(output, rest, "volume listing", [](const auto& s) -> auto& { return s.Volumes; });
  if (!rest) return 0;
  for (const auto& v : rest->Volumes) {
    for (const std::string& text : {v.Name, v.Driver, v.MountPoint, v.Scope}) {
      fuzz::CheckFrom(output, text, "a REST volume's texts come from the answer");
    }
  }
  return 0;
}
