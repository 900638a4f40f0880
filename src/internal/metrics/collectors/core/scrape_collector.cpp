// Placeholder until the scrape wrapper lands.
#include "internal/metrics/collectors/core/scrape_collector.h"
namespace corvath::metrics::core {
void ScrapeCollector::Collect(prometheus::SampleSink&) {}
void ScrapeCollector::Describe(prometheus::DescSink&) {}
std::string ScrapeCollector::GetSubsystem() const { return "podman"; }
std::shared_ptr<ScrapeCollector> NewScrapeCollector(std::shared_ptr<ScrapeCollectorInterface> collector,
                                                    logger::Logger& logger) {
  auto s = std::make_shared<ScrapeCollector>();
  s->collector = std::move(collector);
  s->logger = &logger;
  return s;
}
}  // namespace corvath::metrics::core
