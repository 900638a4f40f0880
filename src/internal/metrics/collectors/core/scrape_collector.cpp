/*
 * Turns the outcome of one timed collection into a log entry and two gauge samples, its duration
 * and its success. TimedCollector::Collect takes the start from Clock, runs the wrapped collector
 * and then calls Report, which measures, logs and sends to the same sink. The wrapped collector's
 * error ends here: it becomes a success value of 0 and a field of the log entry.
 */
#include "internal/metrics/collectors/core/scrape_collector.h"

#include <chrono>
#include <string_view>

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::core {
namespace {

constexpr char kNamespace[] = "podman";
constexpr char kSubsystem[] = "scrape";

// Only a subsystem name that is not valid UTF-8 makes SendSample drop the
// sample; the rest of the scrape is still worth serving.
constexpr std::string_view kDropped = "dropping sample";

}  // namespace

// Keeps a pointer to logger, which must therefore outlive the collector.
ScrapeCollector::ScrapeCollector(logger::Logger& logger)
    : Clock(clock::NewSystemClock()),
      scrapeDurationDesc(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, "collector_duration_seconds"),
                                             "corvath: Duration of a collector scrape.", {"collector"})),
      scrapeSuccessDesc(prometheus::NewDesc(prometheus::BuildFQName(kNamespace, kSubsystem, "collector_success"),
                                            "corvath: Whether a collector succeeded.", {"collector"})),
      logger(&logger) {}

void ScrapeCollector::Report(const clock::TimePoint& start, const errors::Result<>& result,
                             const std::string& subsystem, prometheus::SampleSink& sink) const {
  // Taken first, so that the logging below is not counted; start must come from this same Clock.
  const std::chrono::nanoseconds elapsed = Clock->Since(start);
  // Whole seconds and the rest are converted apart: 2,500,000,000 ns gives whole = 2 and a rest of
  // 500,000,000 ns, so 2 + 0.5 = 2.5.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const double seconds =
      static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;

  double success = 0;
  logger::Fields fields{{"subsystem", subsystem}};
  if (!engine.empty()) fields.emplace_back("engine", engine);
  fields.emplace_back("duration", seconds);
  if (result) {
    success = 1;
    logger->Debug("collector succeeded", std::move(fields));
  } else {
    fields.emplace_back("error", result.error());
    // Having no data is logged at debug rather than as an error, yet success stays 0 as for other
    // failures.
    if (errors::Is(result.error(), ErrNoData())) logger->Debug("collector returned no data", std::move(fields));
    else logger->Error("collector scrape failed", std::move(fields));
  }

  SendSample(sink, *logger, scrapeDurationDesc, prometheus::ValueType::Gauge, seconds, {subsystem},
             kDropped);
  SendSample(sink, *logger, scrapeSuccessDesc, prometheus::ValueType::Gauge, success, {subsystem},
             kDropped);
}

void ScrapeCollector::DescribeOwn(prometheus::DescSink& sink) const {
  sink.Send(scrapeDurationDesc);
  sink.Send(scrapeSuccessDesc);
}

}  // namespace corvath::metrics::core
