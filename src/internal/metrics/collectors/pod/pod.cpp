/*
 * Describes in constant tables how one Pod turns into gauge samples: a label set gives label names
 * and values, and each family adds a function that computes the sample's value. kKind binds these
 * families to Status::Pods, the list the records come from.
 */
#include "internal/metrics/collectors/pod/pod.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::pod {
namespace {

using Value = std::optional<double>;
constexpr prometheus::ValueType kGauge = prometheus::ValueType::Gauge;

constexpr std::string_view kIDNames[] = {"id"};
constexpr std::string_view kInfoNames[] = {"id", "infra_id", "name"};
// TruncateID is applied here and in kInfo alike, so the id label on a pod's state matches the one
// on its info sample.
constexpr core::LabelSet<Pod> kByID{kIDNames, [](const Pod& p) { return core::LabelValues(core::TruncateID(p.ID)); }};
// Values pair with kInfoNames by position, so the two must be reordered together.
constexpr core::LabelSet<Pod> kInfo{kInfoNames, [](const Pod& p) {
  return core::LabelValues(core::TruncateID(p.ID), core::TruncateID(p.InfraID), p.Name);
}};

// The kind's families, in the order Describe hands them out.
constexpr core::Family<Pod> kFamilies[] = {
    {"state", "Pods current state (-1=unknown,0=created,1=error,2=exited,3=paused,4=running,5=degraded,6=stopped)", kGauge,
     kByID, 0, [](const Pod& p) -> Value { return static_cast<double>(p.StateValue); }},
    {"info", "Pod information", kGauge, kInfo, 1, core::One<Pod>},
    {"containers", "Number of containers in a pod", kGauge, kByID, 2,
     [](const Pod& p) -> Value { return static_cast<double>(p.Containers); }},
    {"created_seconds", "Pods creation time in unixtime", kGauge, kByID, 3,
     [](const Pod& p) -> Value { return core::UnixSeconds(p.Created); }},
};

}  // namespace

const core::KindDefinition<Status, Pod> kKind{
    .subsystem = "pod",
    .families = kFamilies,
    .records = &Status::Pods,
    .countField = "pods_count",
    .parsedLine = "Successfully parsed pod data",
};

}  // namespace corvath::metrics::pod
