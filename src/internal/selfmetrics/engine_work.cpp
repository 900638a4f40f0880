#include "internal/selfmetrics/engine_work.h"

#include <algorithm>
#include <memory>
#include <string>

namespace corvath::selfmetrics {
EngineWork::EngineWork(std::vector<std::string> kinds)
    : requests_(prometheus::NewDesc("corvath_engine_requests_total",
                                    "Engine commands and REST requests corvath made, by kind read and result.",
                                    {"kind", "result"})),
      duration_(prometheus::NewDesc("corvath_engine_request_duration_seconds",
                                    "Duration of corvath's engine commands and REST requests, by kind read.",
                                    {"kind"})),
      names_(std::move(kinds)),
      kinds_(names_.size()) {}

void EngineWork::Observe(std::string_view kind, bool ok, double seconds) noexcept {
  const std::size_t k = std::find(names_.begin(), names_.end(), kind) - names_.begin();
  if (k == names_.size()) return;
  // A bucket counts observations up to and including its bound.
  const std::size_t bucket = std::lower_bound(kBuckets.begin(), kBuckets.end(), seconds) - kBuckets.begin();
  std::lock_guard lock(mu_);
  PerKind& p = kinds_[k];
  ++(ok ? p.success : p.error);
  ++p.inBucket[bucket];
  p.sum += seconds;
}

void EngineWork::Describe(prometheus::DescSink& sink) {
  sink.Send(requests_);
  sink.Send(duration_);
}

void EngineWork::Collect(const prometheus::GatherContext&, prometheus::SampleSink& sink) {
  std::vector<PerKind> now;
  {
    std::lock_guard lock(mu_);
    now = kinds_;
  }
  using prometheus::MetricSample;
  using prometheus::ValueType;
  for (std::size_t k = 0; k < names_.size(); ++k) {
    const PerKind& p = now[k];
    sink.Send(MetricSample{requests_, ValueType::Counter, static_cast<double>(p.success), {names_[k], "success"}});
    sink.Send(MetricSample{requests_, ValueType::Counter, static_cast<double>(p.error), {names_[k], "error"}});
    auto h = std::make_shared<prometheus::HistogramValue>();
    h->buckets.reserve(kBuckets.size());
    uint64_t cumulative = 0;
    for (std::size_t b = 0; b < kBuckets.size(); ++b) {
      cumulative += p.inBucket[b];
      h->buckets.push_back({kBuckets[b], cumulative});
    }
    h->count = cumulative + p.inBucket.back();
    h->sum = p.sum;
    sink.Send(MetricSample{duration_, ValueType::Histogram, 0, {names_[k]}, std::move(h)});
  }
}

}  // namespace corvath::selfmetrics
