/*
 * Builds metric names, descriptors and constant samples. NewConstMetric checks label values
 * against the descriptor from NewDesc, and the sample it returns shares that descriptor rather
 * than copying it.
 */
#include "pkg/prometheus/metric.h"

#include <fmt/format.h>

#include "pkg/format/format.h"
#include "pkg/prometheus/names.h"

namespace corvath::prometheus {

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    // The separator depends on what is already written, not on the part's position: "a", "" and
    // "b" give "a_b", with no doubled or leading underscore.
    if (!out.empty()) out += '_';
    out.append(part);
  }
  return out;
}

DescPtr NewDesc(std::string fqName, std::string help, std::vector<std::string> variableLabels) {
  return std::make_shared<const MetricDesc>(
      MetricDesc{std::move(fqName), std::move(help), std::move(variableLabels)});
}

errors::Result<MetricSample> NewConstMetric(const DescPtr& desc, ValueType type, double value,
                                            std::vector<std::string> labelValues) {
  if (!desc) return errors::Fail("cannot build a metric without a descriptor");
  // Values are matched to label names by position alone, so a differing count would leave a name
  // without a value or the reverse.
  if (labelValues.size() != desc->variableLabels.size()) {
    std::string values = "[]string{";
    for (size_t i = 0; i < labelValues.size(); ++i) {
      if (i > 0) values += ", ";
      values += format::Quote(labelValues[i]);
    }
    values += '}';
    return errors::Fail(fmt::format("inconsistent label cardinality: expected {} label values but got {} in {}",
                                    desc->variableLabels.size(), labelValues.size(), values));
  }
  // Nearly every value is plain ASCII; the rune-by-rune check is for the rest.
  for (const auto& v : labelValues) {
    if (!detail::IsASCII(v) && !format::ValidUTF8(v)) {
      return errors::Fail(fmt::format("label value {} is not valid UTF-8", format::Quote(v)));
    }
  }
  // The histogram pointer stays null here, whatever type is passed.
  return MetricSample{desc, type, value, std::move(labelValues)};
}

}  // namespace corvath::prometheus
