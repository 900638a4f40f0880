// The image listing (`images --format json`, or its text table; the REST
// service's `images/json`).
#include <algorithm>

#include "fuzz.h"
#include "internal/metrics/collectors/image/parser.h"
#include "internal/metrics/collectors/image/rest.h"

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

  auto rest = metrics::image::ReadRestListing(output);
  fuzz::CheckRestListing(output, rest, "image listing", [](const auto& s) -> auto& { return s.Images; });
  if (!rest) return 0;
  for (const auto& i : rest->Images) {
    fuzz::CheckFrom(output, i.ID, "a REST image ID comes from the answer");
    fuzz::CheckFrom(output, i.Digest, "a REST digest comes from the answer");
    // Repository and tag split one of the image's names, or the repository is the whole name.
    if (i.Repository.empty()) continue;
    const bool split = std::ranges::any_of(i.Names, [&](const std::string& n) {
      return (n == i.Repository && i.Tag == "<none>") || n.find(i.Repository + ":" + i.Tag) != std::string::npos;
    });
    Check(split, "repository and tag come from a name", i.Repository + " " + i.Tag);
  }
  return 0;
}
