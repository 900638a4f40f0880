/*
 * Turns a snapshot of lifecycle counters into Prometheus counter samples, one for each series and
 * event. The constructor builds the descriptor once, with label names that depend on withUnit, and
 * Send builds the label values under the same flag.
 */
#include "internal/metrics/engine/kept_collectors.h"

#include <cstddef>
#include <string>
#include <utility>

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics {
namespace {

prometheus::DescPtr LifecycleDesc(bool withUnit) {
  std::vector<std::string> names = {"name", "event"};
  if (withUnit) names.emplace_back("systemd_unit");
  return prometheus::NewDesc("podman_container_lifecycle_events_total",
                             "Container lifecycle events seen on the engine's event stream, by container name.",
                             std::move(names));
}

}  // namespace

LifecycleCollector::LifecycleCollector(std::shared_ptr<lifecycle::Counters> counters, bool withUnit,
                                       logger::Logger& log)
    : counters_(std::move(counters)), withUnit_(withUnit), log_(&log), desc_(LifecycleDesc(withUnit)) {}

errors::Result<> LifecycleCollector::Send(const Reading& series, prometheus::SampleSink& sink) const {
  for (const lifecycle::Series& s : series) {
    for (std::size_t e = 0; e < lifecycle::kEvents; ++e) {
      const auto event = static_cast<lifecycle::Event>(e);
      std::vector<std::string> values = {s.name, std::string(lifecycle::EventName(event))};
      // Values are matched to label names by position, so this has to mirror LifecycleDesc: name,
      // event, then the unit as third value just when systemd_unit is the third name.
      if (withUnit_) values.push_back(s.unit);
      core::SendSample(sink, *log_, desc_, prometheus::ValueType::Counter, static_cast<double>(s.Count(event)),
                       std::move(values));
    }
  }
  return {};
}

}  // namespace corvath::metrics
