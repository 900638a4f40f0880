#pragma once

#include <absl/time/time.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collectors/core/kind_collector.h"
#include "internal/metrics/collectors/core/listing_parser.h"
#include "internal/metrics/collectors/core/source.h"
#include "pkg/errors/errors.h"

// The engine's networks: one information sample each.
namespace corvath::metrics::network {

struct Network {
  std::string ID;  // whole, as the engine prints it
  std::string Name;
  std::string Driver;
  std::string Interface;  // host interface without a leading "cni-"
  std::string Labels;     // never read from the engine: always empty
  std::optional<absl::Time> Created;
  bool IPv6Enabled = false;
  bool Internal = false;
  bool DNSEnabled = false;
};

struct Status {
  std::vector<Network> Networks;
  absl::Time Timestamp;  // when the reading began
};

// One line of the text table: ID, name and driver, then ignored columns.
errors::Result<Network> parseNetworkLine(std::string_view line);

extern const core::ListingFormat<Status, Network> kFormat;
extern const core::KindDefinition<Status, Network> kKind;

using Parser = core::ListingParser<Status, Network, kFormat>;
using defaultParser = Parser;
using Source = core::Source<Status>;
using Collector = core::KindCollector<Status, Network, kKind>;

// The REST service's listing (libpod API): the tool's JSON, but an answer
// that is not JSON is an error, never a text table.
inline errors::Result<Status> ReadRestListing(std::string_view answer) { return Parser::ReadRestListing(answer); }

}  // namespace corvath::metrics::network
