#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/httpserver/httpserver.h"

namespace corvath::server {

// The engine kinds a scrape may name with collect[] or exclude[].
struct ScrapeKinds {
  std::vector<std::string> all;  // in the order the collector set reads them
  std::vector<std::string> off;  // switched off with collectors.<kind>: false
};

// The kinds a request on the metrics route asks for, in kinds.all's order:
// those collect[] names, or every kind on but those exclude[] names; none
// when it names neither, so that the scrape reads everything as always.
// Both at once, an unknown kind or one switched off fail with one line
// naming it.
errors::Result<std::optional<std::vector<std::string>>> KindsAsked(const httpserver::Request& req,
                                                                   const ScrapeKinds& kinds);

}  // namespace corvath::server
