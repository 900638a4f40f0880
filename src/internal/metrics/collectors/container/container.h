#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/metrics/collectors/container/parser.h"
#include "internal/metrics/collectors/container/source.h"
#include "internal/metrics/collectors/core/collector.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics::container {

// One descriptor per family, in the order Describe hands them out.
struct containerMetrics {
  prometheus::DescPtr infoDesc;
  prometheus::DescPtr stateDesc;
  prometheus::DescPtr healthDesc;
  prometheus::DescPtr createdDesc;
  prometheus::DescPtr startedDesc;
  prometheus::DescPtr exitedDesc;
  prometheus::DescPtr exitCodeDesc;
  prometheus::DescPtr memUsageDesc;
  prometheus::DescPtr memLimitDesc;
  prometheus::DescPtr cpuSecondsDesc;
  prometheus::DescPtr cpuSystemDesc;
  prometheus::DescPtr pidsDesc;
  prometheus::DescPtr rootfsSizeDesc;
  prometheus::DescPtr rwSizeDesc;
  prometheus::DescPtr blockInputDesc;
  prometheus::DescPtr blockOutputDesc;
  prometheus::DescPtr netInputDesc;
  prometheus::DescPtr netOutputDesc;
  prometheus::DescPtr netInputPacketsDesc;
  prometheus::DescPtr netOutputPacketsDesc;
  prometheus::DescPtr netInputDroppedDesc;
  prometheus::DescPtr netOutputDroppedDesc;
  prometheus::DescPtr netInputErrorsDesc;
  prometheus::DescPtr netOutputErrorsDesc;
};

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
  containerMetrics metrics;

  // The eight emitters, in the order a scrape runs them; each walks the
  // containers in listing order.
  void collectContainerInfo(const Status& status, prometheus::SampleSink& sink) const;
  void collectContainerState(const Status& status, prometheus::SampleSink& sink) const;
  void collectContainerHealth(const Status& status, prometheus::SampleSink& sink) const;
  void collectContainerTimes(const Status& status, prometheus::SampleSink& sink) const;
  void collectContainerResources(const Status& status, prometheus::SampleSink& sink) const;
  void collectContainerStorage(const Status& status, prometheus::SampleSink& sink) const;
  void collectContainerBlockIO(const Status& status, prometheus::SampleSink& sink) const;
  void collectContainerNetwork(const Status& status, prometheus::SampleSink& sink) const;
};

// A collector reading the records from source.
std::shared_ptr<ContainerCollector> NewCollector(std::shared_ptr<const Source> source, logger::Logger& logger);
// A collector running the engine tool containerTool, one command at a time.
std::shared_ptr<ContainerCollector> NewCollector(std::string containerTool, logger::Logger& logger);

}  // namespace corvath::metrics::container
