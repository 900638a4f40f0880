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
// observation per command or REST request. Observe may be called from any
// thread while a scrape collects; it allocates nothing.
class EngineWork final : public prometheus::Collector {
 public:
  // The bucket bounds the client libraries use by default.
  static constexpr std::array<double, 11> kBuckets{.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};

  // kinds: the label values of what a request may read, each reported from the start.
  explicit EngineWork(std::vector<std::string> kinds);

  // One request that read kind; an unknown kind is ignored.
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

  prometheus::DescPtr requests_, duration_;
  // One lock: a scrape sees every kind's counts and buckets agree.
  std::mutex mu_;
  const std::vector<std::string> names_;
  std::vector<PerKind> kinds_;  // by names_' index
};

}  // namespace corvath::selfmetrics
