#pragma once

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/metrics/collectors/core/util.h"
#include "pkg/errors/errors.h"

namespace corvath::metrics::core {

// How a kind that is one listing of records is written: a JSON array of
// objects, or the tool's text table.
template <typename Status, typename Record>
struct ListingFormat {
  std::vector<Record> Status::*records;
  Record (*readObject)(simdjson::dom::object);
  std::string_view tableHeader;  // the heading of the table's first column
  errors::Result<Record> (*readLine)(std::string_view line);
  std::string_view kind;  // "network", as errors name the listing
};

// The reader of such a listing.
template <typename Status, typename Record, const ListingFormat<Status, Record>& Format>
class ListingParser {
 public:
  // JSON first, the text table when it is not JSON.
  errors::Result<Status> Parse(std::string_view output) const {
    return ReadJSONOrTable<Status>(
        output, [this](std::string_view json) { return ReadJSONListing(json); },
        [](std::string_view text, Status& status) {
          ReadTableLines(text, Format.tableHeader, status.*(Format.records), Format.readLine);
        });
  }
  // JSON only; anything else is an error.
  errors::Result<Status> ReadJSONListing(std::string_view output) const {
    JSONParser parser;
    return ReadObjectListing(parser, output, Format.records, Format.readObject);
  }
  // The REST service's listing: the tool's JSON, never a text table.
  static errors::Result<Status> ReadRestListing(std::string_view answer) {
    auto status = ListingParser().ReadJSONListing(answer);
    if (!status) return errors::Fail(errors::Wrap(status.error(), fmt::format("failed to parse {} listing", Format.kind)));
    return status;
  }
};

}  // namespace corvath::metrics::core
