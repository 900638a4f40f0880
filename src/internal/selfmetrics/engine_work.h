#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/prometheus/metric.h"

namespace corvath::selfmetrics {

// The engine work this process did: corvath_engine_requests_total{kind,
// result} and corvath_engine_request_duration_seconds{kind}, one
// observation per command or REST request. With several engines the
// observations name their engine and both families carry an engine label
// after their own. Observe may be called from any thread while a scrape
// collects; it allocates nothing but for the first observation of an engine.
//
// Whether the families carry the engine label is known only once the first
// engine is observed, so the collector announces no descriptors.
class EngineWork final : public prometheus::Collector {
 public:
  // The bucket bounds the client libraries use by default.
  static constexpr std::array<double, 11> kBuckets{.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
  // Between an engine's name and the kind in an observation's kind.
  static constexpr char kEngineSeparator = '/';

  // kinds: the label values of what a request may read, each reported from the start.
  explicit EngineWork(std::vector<std::string> kinds);

  // One request that read kind: a kind's name, or an engine's name, "/" and
  // the kind's name when it is one engine of several. An unknown kind is ignored.
  void Observe(std::string_view kind, bool ok, double seconds) noexcept;

  void Describe(prometheus::DescSink& sink) override;
  void Collect(const prometheus::GatherContext& ctx, prometheus::SampleSink& sink) override;

 private:
  struct PerKind {
    uint64_t success = 0;
    uint64_t error = 0;
    std::array<uint64_t, kBuckets.size() + 1> inBucket{};  // not cumulative; the last is above every bound
    double sum = 0;
  };
  // One engine's kinds, by names_' index; the unnamed one without engines.
  struct PerEngine {
    std::string name;
    std::vector<PerKind> kinds;
  };

  PerEngine* EngineNamed(std::string_view name);  // under mu_
  void Send(const PerEngine& engine, bool labelled, prometheus::SampleSink& sink) const;

  prometheus::DescPtr requests_, duration_;
  prometheus::DescPtr engineRequests_, engineDuration_;
  // One lock: a scrape sees every kind's counts and buckets agree.
  std::mutex mu_;
  const std::vector<std::string> names_;
  PerEngine unnamed_;
  std::vector<PerEngine> engines_;  // in the order first observed
};

}  // namespace corvath::selfmetrics
