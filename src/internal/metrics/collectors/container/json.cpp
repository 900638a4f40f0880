/*
 * Reads simdjson DOM values with their type checked first. DecodeObjectArray parses with a parser
 * kept per thread, and the objects it returns point into that parser, so they must be used up
 * before the same thread decodes again. The remaining helpers work on single elements and keep no
 * state.
 */
#include "internal/metrics/collectors/container/json.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace corvath::metrics::container::json {
namespace {

namespace dom = simdjson::dom;
using dom::element_type;

// One parser per thread: it keeps its buffers between calls.
dom::parser& JSONParser() {
  thread_local dom::parser parser;
  return parser;
}

const char* TypeName(element_type t) {
  switch (t) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "bool";
    case element_type::NULL_VALUE: return "null";
    default: return "number";
  }
}

}  // namespace

errors::Result<std::vector<std::optional<dom::object>>> DecodeObjectArray(std::string_view output) {
  dom::element root;
  // simdjson needs padding after the text and by default copies it into a padded buffer of its
  // own, so output can be any view.
  if (auto err = JSONParser().parse(output.data(), output.size()).get(root)) {
    return errors::Fail(simdjson::error_message(err));
  }
  std::vector<std::optional<dom::object>> items;
  if (root.type() == element_type::NULL_VALUE) return items;
  if (root.type() != element_type::ARRAY) {
    return errors::Fail(fmt::format("cannot read a JSON {} as an array of objects", TypeName(root.type())));
  }
  dom::array array = Array(root);
  items.reserve(array.size());
  for (dom::element e : array) {
    if (e.type() == element_type::NULL_VALUE) {
      items.emplace_back(std::nullopt);
    } else if (e.type() == element_type::OBJECT) {
      items.emplace_back(Object(e));
    } else {
      // One wrong element fails the whole decode, so callers get no partial list: [{}, null] gives
      // two items, the second nullopt, while [{}, 3] is an error.
      return errors::Fail(fmt::format("cannot read a JSON {} as an object", TypeName(e.type())));
    }
  }
  return items;
}

// Each case has settled the type, so value_unsafe does not meet an error result.
std::optional<double> Number(dom::element e) {
  switch (e.type()) {
    case element_type::INT64: return static_cast<double>(e.get_int64().value_unsafe());
    case element_type::UINT64: return static_cast<double>(e.get_uint64().value_unsafe());
    case element_type::DOUBLE: return e.get_double().value_unsafe();
    default: return std::nullopt;
  }
}

std::optional<std::string_view> String(dom::element e) {
  if (e.type() != element_type::STRING) return std::nullopt;
  return e.get_string().value_unsafe();
}

dom::object Object(dom::element e) {
  dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) return {};
  return obj;
}

dom::array Array(dom::element e) {
  dom::array array;
  if (e.get_array().get(array) != simdjson::SUCCESS) return {};
  return array;
}

int64_t TruncateToInt64(double v) {
  if (std::isnan(v)) return 0;
  // The test is >= because the int64 maximum has no double of its own; the nearest is 2^63,
  // already out of range. The lower bound is exact and may be cast, so only smaller values are
  // caught below.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace corvath::metrics::container::json
