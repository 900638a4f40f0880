#include "internal/metrics/collectors/system/system.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvath::metrics::system {
namespace {

constexpr prometheus::ValueType G = prometheus::ValueType::Gauge;

constexpr std::string_view kVersionNames[] = {"version"};

// A version the engine did not report has no sample.
std::optional<double> Reported(const std::string& version) {
  return version.empty() ? std::nullopt : std::optional<double>(1);
}

// The kind's families, in the order Describe hands them out.
constexpr core::Family<Status> kFamilies[] = {
    {"api_version", "Podman system api version", G,
     {kVersionNames, [](const Status& s) { return core::LabelValues(s.APIVersion); }}, 0,
     [](const Status& s) { return Reported(s.APIVersion); }},
    {"buildah_version", "Podman system buildahVer version", G,
     {kVersionNames, [](const Status& s) { return core::LabelValues(s.BuildahVersion); }}, 1,
     [](const Status& s) { return Reported(s.BuildahVersion); }},
    {"conmon_version", "Podman system conmon version", G,
     {kVersionNames, [](const Status& s) { return core::LabelValues(extractConmonVersion(s.ConmonVersion)); }}, 2,
     [](const Status& s) { return Reported(s.ConmonVersion); }},
    {"runtime_version", "Podman system runtime version", G,
     {kVersionNames, [](const Status& s) { return core::LabelValues(extractRuntimeVersion(s.RuntimeVersion)); }}, 3,
     [](const Status& s) { return Reported(s.RuntimeVersion); }},
};

}  // namespace

Collector::Collector(std::shared_ptr<const Source> source, logger::Logger& logger)
    : KindCollector("system", logger, std::move(source), kFamilies) {}

void Collector::Send(const Status& status, prometheus::SampleSink& sink) const {
  Log().Debug("Successfully parsed system data");
  Emit({&status, 1}, sink);
}

}  // namespace corvath::metrics::system
