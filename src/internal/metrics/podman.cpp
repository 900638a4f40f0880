#include "internal/metrics/podman.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>

#include <fmt/format.h>

#include "internal/exporter/config.h"
#include "internal/exporter/registry.h"
#include "internal/metrics/collectors/core/engine.h"
#include "internal/metrics/collectors/core/scrape_collector.h"

namespace corvath::metrics {
namespace {

constexpr char kFixedConfigPath[] = "/etc/mireval/corvath.yaml";

}  // namespace

errors::Result<> LoadConfigFromFile(const std::string& path) {
  auto text = exporter::ReadConfigFile(path);
  if (!text) return errors::Fail(text.error());
  YAML::Node doc;
  try {
    doc = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return errors::Fail(std::string(e.what()));
  }
  // Config has no fields: any mapping decodes into it, nothing else does.
  if (!doc.IsDefined() || doc.IsNull() || doc.IsMap()) return {};
  return errors::Fail(fmt::format("yaml: cannot decode a {} into the configuration mapping",
                                  doc.IsSequence() ? "sequence" : "scalar"));
}

std::shared_ptr<PodmanCollector> NewPodmanCollector(logger::Logger& logger) {
  auto set = std::make_shared<PodmanCollector>();
  set->containerCollector = container::NewCollector("/usr/bin/podman", true);
  set->imageCollector = image::NewCollector(logger, core::kEngineTimeout);
  set->podCollector = pod::NewCollector(logger, core::kEngineTimeout);
  set->networkCollector = network::NewCollector(logger, core::kEngineTimeout);
  set->volumeCollector = volume::NewCollector(logger, core::kEngineTimeout);
  set->systemCollector = system::NewCollector(logger, core::kEngineTimeout);
  return set;
}

void PodmanCollector::Collect(prometheus::SampleSink& sink) {
  containerCollector->Collect(sink);
  imageCollector->Collect(sink);
  podCollector->Collect(sink);
  networkCollector->Collect(sink);
  volumeCollector->Collect(sink);
  systemCollector->Collect(sink);
}

errors::Result<> PodmanCollector::CollectWithError(prometheus::SampleSink& sink) {
  if (auto r = containerCollector->CollectWithError(sink); !r) return r;
  if (auto r = imageCollector->CollectWithError(sink); !r) return r;
  if (auto r = podCollector->CollectWithError(sink); !r) return r;
  if (auto r = networkCollector->CollectWithError(sink); !r) return r;
  if (auto r = volumeCollector->CollectWithError(sink); !r) return r;
  return systemCollector->CollectWithError(sink);
}

void PodmanCollector::Describe(prometheus::DescSink& sink) {
  containerCollector->Describe(sink);
  imageCollector->Describe(sink);
  podCollector->Describe(sink);
  networkCollector->Describe(sink);
  volumeCollector->Describe(sink);
  systemCollector->Describe(sink);
}

void Init() {
  if (auto loaded = LoadConfigFromFile(kFixedConfigPath); !loaded) {
    logger::StandardLogger().Error(fmt::format("Error loading config file: {}", loaded.error().Text()));
    std::exit(1);
  }
  // The collectors' own logger: separate from the service's, untouched by
  // the logging configuration, alive until the process ends.
  static logger::Logger* collectorsLogger = new logger::Logger(
      std::make_shared<logger::FdWriter>(2), std::make_shared<logger::TextFormatter>(false), logger::Level::Info);
  auto set = NewPodmanCollector(*collectorsLogger);
  exporter::DefaultRegistry().Register(core::NewScrapeCollector(set, *collectorsLogger));
}

}  // namespace corvath::metrics
