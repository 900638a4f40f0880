// Pods: the listing (`pod ls --format json`, or its text table; the REST
// service's `pods/json`) and one pod's inspection (`pod inspect ID`, or
// `pods/{id}/json`).
#include "fuzz.h"
#include "internal/metrics/collectors/pod/parser.h"
#include "internal/metrics/collectors/pod/rest.h"

using namespace corvath;
using corvath::fuzz::Check;
using metrics::pod::Pod;

namespace {

void CheckPods(const std::vector<Pod>& pods) {
  for (const auto& p : pods) {
    // A pod listed without a status word keeps number 0; only words are checked.
    if (!p.State.empty()) {
      // The number is worked out again from the word the reader stored, so a reader that sets one
      // without the other is caught.
      Check(p.StateValue == metrics::pod::getPodStateValue(p.State), "the state number belongs to the state word", p.State);
    }
  }
}

void CheckListing(std::string_view output) {
  static const metrics::pod::defaultParser parser;
  auto status = parser.Parse(output);
  Check(status.has_value(), "a listing always reads", output);
  // The qualified name picks the shared check from fuzz.h; this function's own name hides it here.
  fuzz::CheckListing(output, status->Pods, [](const Pod& p) -> std::string_view { return p.ID; });
  CheckPods(status->Pods);

  auto rest = metrics::pod::ReadRestListing(output);
  fuzz::CheckRestListing(output, rest, "pod listing", [](const auto& s) -> auto& { return s.Pods; });
  if (!rest) return;
  CheckPods(rest->Pods);
  for (const auto& p : rest->Pods) {
    fuzz::CheckFrom(output, p.ID, "a REST pod ID comes from the answer");
    fuzz::CheckFrom(output, p.InfraID, "a REST infra ID comes from the answer");
  }
}

// Read fills the pod it is given in place and returns whether that worked. The same checks
// therefore serve the tool's reader and the REST one.
template <typename Read>
void CheckInspection(std::string_view output, Read&& read) {
  Pod before;
  // The listing's fields get values that differ from the defaults, so that clearing them is
  // noticed as well as overwriting them. InfraID and Created keep their defaults, so a failed
  // reader that sets either is caught below.
  before.ID = "8f3c1a2b4d5e";
  before.Name = "web";
  before.State = "running";
  before.StateValue = 4;
  before.Containers = 3;
  Pod pod = before;
  metrics::core::JSONParser json;
  auto r = read(json, output, pod);
  Check(pod.ID == before.ID && pod.Name == before.Name && pod.State == before.State,
        "an inspection keeps what the listing said", output);
  if (!r) {
    Check(pod.Containers == before.Containers && pod.InfraID == before.InfraID && pod.Created == before.Created,
          "a failed inspection changes nothing", output);
    return;
  }
  // The cut ID is still a prefix of the one in the answer, so the next check can search for it:
  // "0123456789ab" is found inside "0123456789abcdef".
  Check(pod.InfraID.size() <= 12, "the infra ID is cut to 12 bytes", pod.InfraID);
  fuzz::CheckFrom(output, pod.InfraID, "the infra ID comes from the answer");
  Check(pod.Containers >= 0, "a container count is not negative", output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output = fuzz::Text(data, size);
  CheckListing(output);
  CheckInspection(output, metrics::pod::parseInspectOutput);
  CheckInspection(output, metrics::pod::ReadRestInspection);
  return 0;
}
