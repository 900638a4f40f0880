#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collectors/core/kind_collector.h"
#include "internal/metrics/collectors/core/listing_parser.h"
#include "internal/metrics/collectors/core/source.h"
#include "pkg/errors/errors.h"

// The engine's volumes: information and creation time.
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

// One line of the text table: driver and name, then ignored columns.
errors::Result<Volume> parseVolumeLine(std::string_view line);

extern const core::ListingFormat<Status, Volume> kFormat;
extern const core::KindDefinition<Status, Volume> kKind;

using Parser = core::ListingParser<Status, Volume, kFormat>;
using defaultParser = Parser;
using Source = core::Source<Status>;
using Collector = core::KindCollector<Status, Volume, kKind>;

// The REST service's listing (libpod API): the tool's JSON, but an answer
// that is not JSON is an error, never a text table.
inline errors::Result<Status> ReadRestListing(std::string_view answer) { return Parser::ReadRestListing(answer); }

}  // namespace corvath::metrics::volume
