// The container listing: the tool's (`ps -a --format json`, or its text
// table) and the REST service's (`containers/json?all=true`).
#include "fuzz.h"
#include "internal/metrics/collectors/container/parser.h"
#include "internal/metrics/collectors/container/rest.h"

using namespace corvath;
using corvath::fuzz::Check;
using metrics::container::Container;

namespace {

void CheckTimes(const Container& c, std::string_view output) {
  // The zero time the engine prints for "never" is left unset, never reported.
  for (const auto& t : {c.Created, c.Started, c.Exited}) {
    Check(t != metrics::container::kUnsetTime, "the zero time stays unset", output);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto parser = metrics::container::NewParser();
  const std::string_view output = fuzz::Text(data, size);
  auto status = parser->Parse(output);
  // The text table is the fallback for anything else, so a listing never fails.
  Check(status.has_value(), "a listing always reads", output);
  fuzz::CheckListing(output, status->Containers, [](const auto& c) -> std::string_view { return c.ID; });
  for (const auto& c : status->Containers) {
    Check(c.State >= -1 && c.State <= 7, "a state number is -1..7", c.Status);
    CheckTimes(c, output);
  }

  auto rest = metrics::container::ReadRestListing(output);
  fuzz::CheckRestListing(output, rest, "container listing", [](const auto& s) -> auto& { return s.Containers; });
  if (!rest) return 0;
  // The service's JSON is the tool's but for a creation time that may be
  // text, so both readers agree on everything else.
  for (size_t i = 0; i < rest->Containers.size(); ++i) {
    Container got = rest->Containers[i];
    CheckTimes(got, output);
    fuzz::CheckFrom(output, got.ID, "a REST container ID comes from the answer");
    got.Created = status->Containers[i].Created;
    Check(got == status->Containers[i], "the REST listing reads as the tool's JSON", output);
  }
  return 0;
}
