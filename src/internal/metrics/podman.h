#pragma once

#include <memory>
#include <string>

#include "internal/metrics/collectors/container/container.h"
#include "internal/metrics/collectors/core/collector.h"
#include "internal/metrics/collectors/image/image.h"
#include "internal/metrics/collectors/network/network.h"
#include "internal/metrics/collectors/pod/pod.h"
#include "internal/metrics/collectors/system/system.h"
#include "internal/metrics/collectors/volume/volume.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics {

// Target of the start-up read of the fixed configuration file: the read only
// proves the file is there and is YAML that decodes into a mapping.
struct Config {};

// Reads path and decodes it as YAML into a Config: an empty file, a null
// document or a mapping pass; a list, a scalar or a syntax error fail, as
// does a file that cannot be read.
errors::Result<> LoadConfigFromFile(const std::string& path);

// The six engine collectors as one, collected in a fixed order; the scrape
// wrapper times and reports on it as a whole.
class PodmanCollector : public core::ScrapeCollectorInterface {
 public:
  // Every collector's own Collect; each logs its own failure, so all run.
  void Collect(prometheus::SampleSink& sink) override;
  // Stops at the first collector that fails and gives back its error as is.
  errors::Result<> CollectWithError(prometheus::SampleSink& sink) override;
  void Describe(prometheus::DescSink& sink) override;
  std::string GetSubsystem() const override { return "podman"; }

  std::shared_ptr<container::ContainerCollector> containerCollector;
  std::unique_ptr<image::Collector> imageCollector;
  std::unique_ptr<pod::Collector> podCollector;
  std::unique_ptr<network::Collector> networkCollector;
  std::unique_ptr<volume::Collector> volumeCollector;
  std::unique_ptr<system::Collector> systemCollector;
};

std::shared_ptr<PodmanCollector> NewPodmanCollector(logger::Logger& logger);

// Start-up wiring of the engine collectors: insists that
// /etc/mireval/corvath.yaml can be read as YAML (else logs and exits 1),
// builds the collectors' logger and the collector set, wraps it in the
// scrape wrapper and registers that into the default registry.
void Init();

}  // namespace corvath::metrics
