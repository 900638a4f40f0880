#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collectors/core/util.h"
#include "internal/metrics/collectors/core/util.h"
#include "pkg/errors/errors.h"

namespace corvath::metrics::pod {

struct Pod {
  std::string ID;       // whole, as the engine prints it
  std::string Name;
  std::string InfraID;  // whole as listed; first 12 bytes once inspected
  std::string State;    // the engine's status word, lower-cased
  int64_t StateValue = 0;
  int64_t Containers = 0;
  std::optional<absl::Time> Created;  // unset when unreadable
};

struct Status {
  std::vector<Pod> Pods;
  absl::Time Timestamp;  // when the reading began
};

// Reads the tool's listing: JSON first, the text table when it is not JSON.
class defaultParser {
 public:
  errors::Result<Status> Parse(std::string_view output) const;
  // JSON only; anything else is an error.
  errors::Result<Status> ReadJSONListing(std::string_view output) const;
  // The same with the JSON parsed by parser, lent by the reading.
  errors::Result<Status> Parse(core::JSONParser& parser, std::string_view output) const;
  errors::Result<Status> ReadJSONListing(core::JSONParser& parser, std::string_view output) const;
};

// The state number of a lower-case state word; -1 for words not known.
int64_t getPodStateValue(std::string_view state);

// One line of the text table: ID, name and status, then ignored columns.
errors::Result<Pod> parsePodLine(std::string_view line);

// Fills the infra container, container count and creation time of pod from
// a "pod inspect" output, which must be one JSON object.
errors::Result<> parseInspectOutput(core::JSONParser& parser, std::string_view output, Pod& pod);

// Fills pods from one "pod inspect ID…" output, which is one JSON object or
// an array of them (engines differ); each object goes to the pod with its
// "Id". Gives back which pods were found. The pods are given by address, so
// that those of other batches stay where they are.
errors::Result<std::vector<bool>> mergeInspectOutput(core::JSONParser& parser, std::string_view output,
                                                     std::span<Pod* const> pods);

using Parser = defaultParser;

}  // namespace corvath::metrics::pod
