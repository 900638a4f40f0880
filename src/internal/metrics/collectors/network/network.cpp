#include "internal/metrics/collectors/network/network.h"

#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::network {
namespace {

constexpr std::string_view kInfoNames[] = {"driver", "id", "interface", "labels", "name"};
constexpr core::LabelSet<Network> kInfo{kInfoNames, [](const Network& n) {
  return core::LabelValues(n.Driver, core::TruncateID(n.ID), n.Interface, n.Labels, n.Name);
}};

// The kind's families, in the order Describe hands them out.
constexpr core::Family<Network> kFamilies[] = {
    {"info", "Network information", prometheus::ValueType::Gauge, kInfo, 0, core::One<Network>},
};

}  // namespace

Collector::Collector(std::shared_ptr<const Source> source, logger::Logger& logger)
    : KindCollector("network", logger, std::move(source), kFamilies) {}

void Collector::Send(const Status& status, prometheus::SampleSink& sink) const {
  Log().Debug("Successfully parsed network data", {{"networks_count", status.Networks.size()}});
  Emit(status.Networks, sink);
}

}  // namespace corvath::metrics::network
