#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collectors/core/listing_parser.h"
#include "pkg/errors/errors.h"

namespace corvath::metrics::volume {

struct Volume {
  std::string Name;
  std::string Driver;
  std::string MountPoint;
  std::optional<absl::Time> Created;  // unset when unreadable
  std::string Scope;
  bool Anonymous = false;
  int64_t MountCount = 0;
  bool NeedsCopyUp = false;
  int64_t LockNumber = 0;
};

struct Status {
  std::vector<Volume> Volumes;
  absl::Time Timestamp;  // when the reading began
};

using Parser = core::ListingParser<Status>;

class defaultParser : public Parser {
 public:
  errors::Result<Status> Parse(std::string_view output) const override;
  errors::Result<Status> ReadJSONListing(std::string_view output) const override;
};

// One line of the text table: driver and name, then ignored columns.
errors::Result<Volume> parseVolumeLine(std::string_view line);

}  // namespace corvath::metrics::volume
