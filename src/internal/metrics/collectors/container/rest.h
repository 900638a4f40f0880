#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collectors/container/parser.h"
#include "pkg/errors/errors.h"

// Containers as the engine's REST service (libpod API) describes them: the
// same records the tool's outputs give, with the statistics' exact numbers.
namespace corvath::metrics::container {


// Readers without a parser argument parse with one of their own.

// Reads the listing (the labels only withLabels). Unlike the tool's output
// there is no text table to fall back to: an answer that is not a JSON array
// of objects is an error.
errors::Result<Status> ReadRestListing(std::string_view answer);
errors::Result<Status> ReadRestListing(core::JSONParser& parser, std::string_view answer, bool withLabels = true);

// Merges {"Stats": [...]} into status's records (matched by whole ID): memory,
// network and block I/O in bytes, CPU and CPU system time from nanoseconds,
// and per-interface packet, drop and error counts where the service gives them.
errors::Result<> MergeRestStats(std::string_view answer, Status& status);
errors::Result<> MergeRestStats(core::JSONParser& parser, std::string_view answer, Status& status);

// Reads one container's inspection (a single JSON object) as the tool's
// inspection is read (ReadInspection).
errors::Result<> ReadRestInspection(core::JSONParser& parser, std::string_view answer, Container& container);

}  // namespace corvath::metrics::container
