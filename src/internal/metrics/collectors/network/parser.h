#pragma once

#include <absl/time/time.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collectors/core/listing_parser.h"
#include "pkg/errors/errors.h"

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

using Parser = core::ListingParser<Status>;

class defaultParser : public Parser {
 public:
  errors::Result<Status> Parse(std::string_view output) const override;
  errors::Result<Status> ReadJSONListing(std::string_view output) const override;
};

// One line of the text table: ID, name and driver, then ignored columns.
errors::Result<Network> parseNetworkLine(std::string_view line);

}  // namespace corvath::metrics::network
