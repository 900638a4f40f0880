/*
 * Decides whether a descriptor can be used and whether two of them describe the same family. The
 * character tests are plain ASCII ranges, independent of the locale, and both name checks build on
 * them. DescProblem applies those checks to the metric name and then to the labels, and reports
 * the first fault it meets as text.
 */
#include "pkg/prometheus/names.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "pkg/format/format.h"

namespace corvath::prometheus::detail {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A digit is accepted anywhere but in first place: "a1" passes, "1a" does not.
    if (IsAlpha(c) || c == '_' || c == ':' || (i > 0 && IsDigit(c))) continue;
    return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (IsAlpha(c) || c == '_' || (i > 0 && IsDigit(c))) continue;
    return false;
  }
  return true;
}

std::optional<std::string> DescProblem(const MetricDesc& desc) {
  if (!IsValidMetricName(desc.fqName)) {
    return fmt::format("{} is not a valid metric name", format::Quote(desc.fqName));
  }
  for (const auto& label : desc.variableLabels) {
    if (!IsValidLabelName(label)) {
      return fmt::format("{} is not a valid label name for metric {}", format::Quote(label),
                         format::Quote(desc.fqName));
    }
  }
  // The set drops repeats, so labels a, b, a leave 2 entries against 3 names.
  std::set<std::string_view> seen(desc.variableLabels.begin(), desc.variableLabels.end());
  if (seen.size() != desc.variableLabels.size()) {
    return fmt::format("duplicate label names in constant and variable labels for metric {}",
                       format::Quote(desc.fqName));
  }
  return std::nullopt;
}

bool SameDimensions(const MetricDesc& a, const MetricDesc& b) {
  if (a.help != b.help || a.variableLabels.size() != b.variableLabels.size()) return false;
  // Sorted copies make the announced order irrelevant: labels {a, b} match {b, a}.
  auto x = a.variableLabels, y = b.variableLabels;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

}  // namespace corvath::prometheus::detail
