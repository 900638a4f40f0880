// The container listing (`ps -a --format json`, or its text table).
#include "fuzz.h"
#include "internal/metrics/collectors/container/parser.h"

using namespace corvath;
using corvath::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto parser = metrics::container::NewParser();
  const std::string_view output = fuzz::Text(data, size);
  auto status = parser->Parse(output);
  // The text table is the fallback for anything else, so a listing never fails.
  Check(status.has_value(), "a listing always reads", output);
  fuzz::CheckListing(output, status->Containers, [](const auto& c) -> std::string_view { return c.ID; });
  for (const auto& c : status->Containers) {
    Check(c.State >= -1 && c.State <= 7, "a state number is -1..7", c.Status);
  }
  return 0;
}
