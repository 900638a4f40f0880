#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

// Typed reads of the engine's JSON shared by the listing, statistics and
// inspection readers. Every value's type is checked before it is used.
namespace corvath::metrics::container::json {

// Decodes output as a JSON array whose elements are objects or null (a null
// element is kept as nullopt); a top-level null is an empty array. The
// objects live until the next decode on the same thread.
errors::Result<std::vector<std::optional<simdjson::dom::object>>> DecodeObjectArray(std::string_view output);

// Any of the three kinds of JSON number, as a double.
std::optional<double> Number(simdjson::dom::element e);
std::optional<std::string_view> String(simdjson::dom::element e);

// The object or array e holds, by value, so that a loop over it never
// refers to a temporary; e's type must have been checked.
simdjson::dom::object Object(simdjson::dom::element e);
simdjson::dom::array Array(simdjson::dom::element e);

// Truncates toward zero; values beyond the range saturate rather than being
// undefined behaviour.
int64_t TruncateToInt64(double v);

}  // namespace corvath::metrics::container::json
