#include "internal/metrics/collectors/pod/pod.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::pod {
namespace {

using Value = std::optional<double>;
constexpr prometheus::ValueType G = prometheus::ValueType::Gauge;

constexpr std::string_view kIDNames[] = {"id"};
constexpr std::string_view kInfoNames[] = {"id", "infra_id", "name"};
constexpr core::LabelSet<Pod> kByID{kIDNames, [](const Pod& p) { return core::LabelValues(core::TruncateID(p.ID)); }};
constexpr core::LabelSet<Pod> kInfo{kInfoNames, [](const Pod& p) {
  return core::LabelValues(core::TruncateID(p.ID), core::TruncateID(p.InfraID), p.Name);
}};

// The kind's families, in the order Describe hands them out.
constexpr core::Family<Pod> kFamilies[] = {
    {"state", "Pods current state (-1=unknown,0=created,1=error,2=exited,3=paused,4=running,5=degraded,6=stopped)", G,
     kByID, 0, [](const Pod& p) -> Value { return static_cast<double>(p.StateValue); }},
    {"info", "Pod information", G, kInfo, 1, core::One<Pod>},
    {"containers", "Number of containers in a pod", G, kByID, 2,
     [](const Pod& p) -> Value { return static_cast<double>(p.Containers); }},
    {"created_seconds", "Pods creation time in unixtime", G, kByID, 3,
     [](const Pod& p) -> Value { return core::UnixSeconds(p.Created); }},
};

}  // namespace

Collector::Collector(std::shared_ptr<const Source> source, logger::Logger& logger)
    : KindCollector("pod", logger, std::move(source), kFamilies) {}

void Collector::Send(const Status& status, prometheus::SampleSink& sink) const {
  Log().Debug("Successfully parsed pod data", {{"pods_count", status.Pods.size()}});
  Emit(status.Pods, sink);
}

}  // namespace corvath::metrics::pod
