// The image listing (`images --format json`, or its text table; the REST
// service's `images/json`).
#include <algorithm>
#include <set>
#include <string>

#include "fuzz.h"
#include "internal/metrics/collectors/image/image.h"

using namespace corvath;
using corvath::fuzz::Check;

namespace {

// The images a JSON listing names, an image listed again under the same ID
// counted once; nullopt when output is not such a listing.
std::optional<size_t> DistinctImages(std::string_view output) {
  metrics::core::JSONParser json;
  auto items = metrics::core::DecodeObjectArray(json, output);
  if (!items) return std::nullopt;
  std::set<std::string> ids;
  size_t n = 0;
  for (const auto& obj : *items) {
    std::string id;
    if (obj) metrics::core::ReadString(*obj, "Id", id);
    n += id.empty() || ids.insert(id).second;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto parser = metrics::image::NewParser();
  const std::string_view output = fuzz::Text(data, size);
  auto status = parser->Parse(output);
  Check(status.has_value(), "a listing always reads", output);
  const auto distinct = DistinctImages(output);
  if (distinct) {
    Check(status->Images.size() == *distinct, "one record per image of the listing", output);
  } else {
    // Text tables start with the repository column.
    fuzz::CheckListing(output, status->Images, [](const auto& i) -> std::string_view { return i.Repository; });
    for (const auto& i : status->Images) {
      Check(!i.ID.empty() && !fuzz::HasSpace(i.ID), "the ID column is one field", i.ID);
    }
  }

  auto rest = metrics::image::ReadRestListing(output);
  Check(rest.has_value() == distinct.has_value(), "the REST reader takes exactly the JSON listings", output);
  if (!rest) {
    Check(rest.error().Text().find("image listing") != std::string::npos, "a refused REST listing names its kind",
          rest.error().Text());
    return 0;
  }
  Check(rest->Images.size() == *distinct, "one REST record per image of the listing", output);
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
