// The network listing (`network ls --format json`, or its text table; the
// REST service's `networks/json`).
#include "fuzz.h"
#include "internal/metrics/collectors/network/network.h"

using namespace corvath;
using corvath::fuzz::Check;

// Feeds one input to both readers of the listing, first the command-line one, then the REST one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const metrics::network::defaultParser parser;
  const std::string_view output = fuzz::Text(data, size);
  auto status = parser.Parse(output);
  // Any bytes must give a status here, JSON or not, since the next line dereferences it without
  // asking again.
  Check(status.has_value(), "a listing always reads", output);
  fuzz::CheckListing(output, status->Networks, [](const auto& n) -> std::string_view { return n.ID; });
  for (const auto& n : status->Networks) Check(n.Labels.empty(), "labels are never read from the engine", n.Labels);

  auto rest = metrics::network::ReadRestListing(output);
  fuzz::CheckRestListing(output, rest, "network listing", [](const auto& s) -> auto& { return s.Networks; });
  // A refused answer ends the input here: rest then holds an error, and the loop below reads
  // rest->Networks.
  if (!rest) return 0;
  for (const auto& n : rest->Networks) {
    Check(n.Labels.empty(), "labels are never read from the engine", n.Labels);
    // The braces copy the four fields into a temporary list that lives until the loop ends.
    for (const std::string& text : {n.ID, n.Name, n.Driver, n.Interface}) {
      fuzz::CheckFrom(output, text, "a REST network's texts come from the answer");
    }
  }
  return 0;
}
