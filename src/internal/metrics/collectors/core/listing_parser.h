#pragma once

#include <string_view>

#include "pkg/errors/errors.h"

namespace corvath::metrics::core {

// How a kind that is one listing reads the tool's output into Status.
template <typename Status>
class ListingParser {
 public:
  virtual ~ListingParser() = default;
  // Reads a listing: JSON first, the text table when it is not JSON.
  virtual errors::Result<Status> Parse(std::string_view output) const = 0;
  // Reads a JSON listing only; anything else is an error.
  virtual errors::Result<Status> ReadJSONListing(std::string_view output) const = 0;
};

}  // namespace corvath::metrics::core
