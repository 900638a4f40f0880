#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collectors/container/parser.h"
#include "internal/metrics/collectors/container/source.h"
#include "internal/metrics/collectors/core/collector.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics::container {

// One family of the container kind: what it is called and means, which
// labels it carries and how a container's record gives its value (nullopt:
// no sample for that container). Families of one group are sent container
// by container, the groups one after another.
struct Family {
  enum class Labels { Info, Container };  // id image name pod_id pod_name ports; id pod_id pod_name

  std::string_view name;
  std::string_view help;
  prometheus::ValueType type;
  Labels labels;
  int group;
  std::optional<double> (*value)(const Container&);
  bool extra = false;  // only with Options::extraFamilies
};

// What the collector adds to the documented families, fixed at start-up.
struct Options {
  enum class Label { Name, Image };
  // Appended, in this order, after the documented labels of every family
  // but podman_container_info, which has them already.
  std::vector<Label> labelsOnEveryFamily;
  // Container labels (exact keys) copied onto podman_container_info as
  // label_<key with every character outside [a-zA-Z0-9_] made "_">.
  std::vector<std::string> engineLabels;
  bool allEngineLabels = false;  // every label the container has
  bool extraFamilies = false;    // the families marked extra
};

// "label_" and key with every code point outside [a-zA-Z0-9_] made "_".
std::string EngineLabelName(std::string_view key);

// Every family of the kind, in the order Describe hands them out.
std::span<const Family> Families();

// Reports every container the engine knows, with the records its source
// gives. Read-only after NewCollector; concurrent scrapes share nothing else.
// Its messages go to the logger it is given (the service's).
class ContainerCollector : public core::ScrapeCollectorInterface {
 public:
  // Logs a failure at warning level and swallows it.
  void Collect(const core::ScrapeContext& ctx, prometheus::SampleSink& sink) override;
  // Reads the records within ctx; fails only when the listing cannot be had.
  errors::Result<> CollectWithError(const core::ScrapeContext& ctx, prometheus::SampleSink& sink) override;
  // Turns records already read into samples; a failed reading is given
  // back as it is.
  errors::Result<> CollectFrom(const errors::Result<Status>& records, prometheus::SampleSink& sink) const;
  void Describe(prometheus::DescSink& sink) override;
  std::string GetSubsystem() const override { return DefaultCollector.GetSubsystem(); }

  // See container::parseInspectOutput and container::parseHealthStatus.
  static errors::Result<> parseInspectOutput(core::JSONParser& parser, std::string_view output, Container& container);
  static int64_t parseHealthStatus(std::string_view text);

  core::DefaultCollector DefaultCollector;
  std::shared_ptr<const Source> source;
  logger::Logger* logger = nullptr;
  Options options;
  // One per entry of Families(), in the same order; an extra family's is
  // null unless options.extraFamilies.
  std::vector<prometheus::DescPtr> descs;
  // The label names options.engineLabels give, each with the keys that
  // sanitise to it in byte order: the first a container has gives the value.
  std::vector<std::pair<std::string, std::vector<std::string>>> engineLabelKeys;
};

// A collector reading the records from source.
std::shared_ptr<ContainerCollector> NewCollector(std::shared_ptr<const Source> source, logger::Logger& logger,
                                                 Options options = {});
// A collector running the engine tool containerTool, one command at a time.
std::shared_ptr<ContainerCollector> NewCollector(std::string containerTool, logger::Logger& logger);

}  // namespace corvath::metrics::container
