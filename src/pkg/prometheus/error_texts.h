#pragma once

// The texts of gather errors, in the forms the reference client prints;
// not part of the library's interface.

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/prometheus/metric.h"

namespace corvath::prometheus::detail {

// `label:{name:"a" value:"x"} gauge:{value:1}`: the sample as the reference
// client shows it in gather errors. Labels in the given (name) order.
std::string SampleText(const MetricSample& s, const std::vector<uint32_t>& order);
// []string{"a", "b"}
std::string GoStringSlice(const std::vector<std::string>& values);
// "Counter", "Gauge" or "Histogram".
const char* KindName(ValueType t);

}  // namespace corvath::prometheus::detail
