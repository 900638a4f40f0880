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
};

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
  // One per entry of Families(), in the same order.
  std::vector<prometheus::DescPtr> descs;
};

// A collector reading the records from source.
std::shared_ptr<ContainerCollector> NewCollector(std::shared_ptr<const Source> source, logger::Logger& logger);
// A collector running the engine tool containerTool, one command at a time.
std::shared_ptr<ContainerCollector> NewCollector(std::string containerTool, logger::Logger& logger);

}  // namespace corvath::metrics::container
