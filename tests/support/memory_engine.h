#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/metrics/collectors/container/parser.h"
#include "internal/metrics/collectors/image/image.h"
#include "internal/metrics/collectors/network/network.h"
#include "internal/metrics/collectors/pod/parser.h"
#include "internal/metrics/collectors/system/system.h"
#include "internal/metrics/collectors/volume/volume.h"
#include "internal/metrics/engine/engine.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"
#include "support/log_capture.h"

namespace corvath::testsupport {

// An engine held in memory: each kind answers with the reading set here, on
// every scrape. It goes through the same seam as the tool and the REST
// service (metrics::SourceEngine), so the collectors cannot tell it apart.
struct MemoryReadings {
  // Each field starts as a successful result with a default-constructed status, so a test sets
  // only the kinds it cares about.
  errors::Result<metrics::container::Status> containers = metrics::container::Status{};
  errors::Result<metrics::image::Status> images = metrics::image::Status{};
  errors::Result<metrics::pod::Status> pods = metrics::pod::Status{};
  errors::Result<metrics::network::Status> networks = metrics::network::Status{};
  errors::Result<metrics::volume::Status> volumes = metrics::volume::Status{};
  errors::Result<metrics::system::Status> system = metrics::system::Status{};
};

namespace memory_engine {
using Ctx = metrics::core::ScrapeContext;
// The reading of one kind, the field of MemoryReadings that holds it.
template <typename Status, errors::Result<Status> MemoryReadings::*field>
struct MemoryKind final : metrics::core::Source<Status> {
  explicit MemoryKind(std::shared_ptr<const MemoryReadings> r) : r(std::move(r)) {}
  errors::Result<Status> Read(const Ctx&) const override { return (*r).*field; }
  std::shared_ptr<const MemoryReadings> r;
};
}  // namespace memory_engine

// One kind's reading held in memory, handed straight to that kind's
// collector: the seam the engine hands collectors their sources through,
// without the engine around it.
template <typename Status>
struct MemorySource final : metrics::core::Source<Status> {
  explicit MemorySource(errors::Result<Status> reading) : reading(std::move(reading)) {}
  errors::Result<Status> Read(const metrics::core::ScrapeContext&) const override { return reading; }
  errors::Result<Status> reading;
};

// A collector of a kind (constructed from its source and a logger) that
// reads reading on every scrape.
template <typename Collector, typename Status>
std::unique_ptr<Collector> CollectorReading(errors::Result<Status> reading, logger::Logger& log) {
  return std::make_unique<Collector>(std::make_shared<MemorySource<Status>>(std::move(reading)), log);
}

// What one scrape of a kind's collector gave: the result, the samples sent,
// the lines logged at debug level, and the families the collector describes.
struct MemoryScrape {
  errors::Result<> result;
  std::vector<prometheus::MetricSample> samples;
  std::vector<std::string> log;
  std::vector<prometheus::DescPtr> described;
};

// The samples of scrape that are not a gauge of a family the collector
// describes, by family name; a registry checks samples against those.
inline std::vector<std::string> NotDescribedGauges(const MemoryScrape& scrape) {
  std::vector<std::string> wrong;
  for (const auto& sample : scrape.samples) {
    bool described = std::find(scrape.described.begin(), scrape.described.end(), sample.desc) != scrape.described.end();
    if (!described || sample.type != prometheus::ValueType::Gauge) wrong.push_back(sample.desc->fqName);
  }
  return wrong;
}

// One scrape of a fresh collector of a kind that reads reading.
template <typename Collector, typename Status>
MemoryScrape CollectInMemory(errors::Result<Status> reading) {
  LogCapture capture;
  logger::Logger log = capture.MakeLogger(logger::Level::Debug);
  auto collector = CollectorReading<Collector>(std::move(reading), log);
  prometheus::VectorSampleSink sink;
  MemoryScrape scrape;
  scrape.result = collector->CollectWithError({}, sink);
  scrape.samples = std::move(sink.samples);
  scrape.log = capture.Lines();
  prometheus::VectorDescSink descs;
  collector->Describe(descs);
  scrape.described = std::move(descs.descs);
  return scrape;
}

// readsAtOnce as the fast mode and the REST service read; false as the
// sequential mode does. The kinds named in disabledKinds are switched off.
inline std::shared_ptr<metrics::Engine> NewMemoryEngine(MemoryReadings readings, bool readsAtOnce,
                                                        const std::vector<std::string>& disabledKinds = {}) {
  auto r = std::make_shared<const MemoryReadings>(std::move(readings));
  using memory_engine::MemoryKind;
  metrics::EngineSources sources;
  auto put = [&]<typename Status>(std::string_view kind, std::shared_ptr<const metrics::core::Source<Status>> source) {
    if (std::find(disabledKinds.begin(), disabledKinds.end(), kind) == disabledKinds.end()) sources.Put(source);
  };
  put("container", metrics::SourceOf<metrics::container::Status>(
                       std::make_shared<MemoryKind<metrics::container::Status, &MemoryReadings::containers>>(r)));
  put("image", metrics::SourceOf<metrics::image::Status>(
                   std::make_shared<MemoryKind<metrics::image::Status, &MemoryReadings::images>>(r)));
  put("pod", metrics::SourceOf<metrics::pod::Status>(
                 std::make_shared<MemoryKind<metrics::pod::Status, &MemoryReadings::pods>>(r)));
  put("network", metrics::SourceOf<metrics::network::Status>(
                     std::make_shared<MemoryKind<metrics::network::Status, &MemoryReadings::networks>>(r)));
  put("volume", metrics::SourceOf<metrics::volume::Status>(
                    std::make_shared<MemoryKind<metrics::volume::Status, &MemoryReadings::volumes>>(r)));
  put("system", metrics::SourceOf<metrics::system::Status>(
                    std::make_shared<MemoryKind<metrics::system::Status, &MemoryReadings::system>>(r)));
  return std::make_shared<metrics::SourceEngine>(std::move(sources), readsAtOnce);
}

// How every kind's shell handles a failed reading: given back wrapped as
// "failed to get <kind> status: ...", with no sample and nothing logged.
template <typename Collector, typename Status>
void ExpectFailedReadingWrapped(const std::string& kind) {
  using ::testing::IsEmpty;
  const errors::Result<Status> failed = errors::Fail("no " + kind + " records for you");
  const std::string wrapped = "failed to get " + kind + " status: no " + kind + " records for you";
  auto scrape = CollectInMemory<Collector>(failed);
  ASSERT_FALSE(scrape.result);
  EXPECT_EQ(scrape.result.error().Text(), wrapped);
  EXPECT_THAT(scrape.samples, IsEmpty());
  EXPECT_THAT(scrape.log, IsEmpty());
}

}  // namespace corvath::testsupport
