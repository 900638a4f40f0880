#pragma once

#include <string>
#include <string_view>

#include "pkg/prometheus/registry.h"

namespace corvath::prometheus {

// What the metrics route answers; the HTTP layer copies it into its response.
struct ExpositionResult {
  unsigned status = 200;
  std::string contentType;
  std::string contentEncoding;  // empty: identity
  std::string body;
};

// Gathers reg once and encodes the result as the Accept and Accept-Encoding
// headers ask (text 0.0.4 unless protobuf is asked for; identity or gzip).
// A gather error answers 500 "An error has occurred while serving metrics:".
ExpositionResult ServeExposition(const GatherRegistry& reg, std::string_view accept,
                                 std::string_view acceptEncoding);

}  // namespace corvath::prometheus
