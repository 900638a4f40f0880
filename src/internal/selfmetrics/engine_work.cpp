/*
 * Tallies engine requests by kind and, when observations name an engine, by engine too, then turns
 * the tallies into a counter family and a histogram family at scrape time. Observe adds one
 * request under mu_; Collect copies the tallies under the same lock and passes the copies to Send,
 * which builds the samples without it. Both sides find a kind by its index in names_, which is
 * fixed at construction.
 */
#include "internal/selfmetrics/engine_work.h"

#include <algorithm>
#include <memory>
#include <string>

namespace corvath::selfmetrics {
namespace {

constexpr char kRequestsName[] = "corvath_engine_requests_total";
constexpr char kRequestsHelp[] = "Engine commands and REST requests corvath made, by kind read and result.";
constexpr char kDurationName[] = "corvath_engine_request_duration_seconds";
constexpr char kDurationHelp[] = "Duration of corvath's engine commands and REST requests, by kind read.";

}  // namespace

// unnamed_ is sized from names_ because kinds has been moved from by then; this needs names_ to
// stay declared before unnamed_.
EngineWork::EngineWork(std::vector<std::string> kinds)
    : requests_(prometheus::NewDesc(kRequestsName, kRequestsHelp, {"kind", "result"})),
      duration_(prometheus::NewDesc(kDurationName, kDurationHelp, {"kind"})),
      engineRequests_(prometheus::NewDesc(kRequestsName, kRequestsHelp, {"kind", "result", "engine"})),
      engineDuration_(prometheus::NewDesc(kDurationName, kDurationHelp, {"kind", "engine"})),
      names_(std::move(kinds)),
      unnamed_{"", std::vector<PerKind>(names_.size())} {}

// The pointer is good only while mu_ is held: adding another engine may move the vector's
// elements.
EngineWork::PerEngine* EngineWork::EngineNamed(std::string_view name) {
  for (PerEngine& e : engines_) {
    if (e.name == name) return &e;
  }
  try {
    return &engines_.emplace_back(PerEngine{std::string(name), std::vector<PerKind>(names_.size())});
  } catch (...) {
    return nullptr;  // out of memory: the observation is lost, not the process
  }
}

void EngineWork::Observe(std::string_view kind, bool ok, double seconds) noexcept {
  std::string_view engine;
  // Splits at the first separator: "a/pod" gives engine "a" and kind "pod", while plain "pod"
  // leaves the engine empty and counts under unnamed_.
  if (auto at = kind.find(kEngineSeparator); at != std::string_view::npos) {
    engine = kind.substr(0, at);
    kind.remove_prefix(at + 1);
  }
  const std::size_t k = std::find(names_.begin(), names_.end(), kind) - names_.begin();
  // Leaving before EngineNamed means that an unknown kind never adds an engine.
  if (k == names_.size()) return;
  // A bucket counts observations up to and including its bound.
  const std::size_t bucket = std::lower_bound(kBuckets.begin(), kBuckets.end(), seconds) - kBuckets.begin();
  std::lock_guard lock(mu_);
  PerEngine* e = engine.empty() ? &unnamed_ : EngineNamed(engine);
  if (e == nullptr) return;
  PerKind& p = e->kinds[k];
  ++(ok ? p.success : p.error);
  // For example 0.03 s and exactly 0.05 s both land at index 3 (bound 0.05), and 12 s at index 11,
  // past the last bound.
  ++p.inBucket[bucket];
  p.sum += seconds;
}

void EngineWork::Describe(prometheus::DescSink&) {}

void EngineWork::Collect(const prometheus::GatherContext&, prometheus::SampleSink& sink) {
  PerEngine unnamed;
  std::vector<PerEngine> engines;
  {
    // Copied so that the lock is not held while samples are built and sent, which would hold up
    // Observe.
    std::lock_guard lock(mu_);
    unnamed = unnamed_;
    engines = engines_;
  }
  // Read by engines, each reads zero from its first observation on; the
  // unnamed counts then stay zero and are not served.
  if (engines.empty()) return Send(unnamed, false, sink);
  for (const PerEngine& e : engines) Send(e, true, sink);
}

void EngineWork::Send(const PerEngine& engine, bool labelled, prometheus::SampleSink& sink) const {
  using prometheus::MetricSample;
  using prometheus::ValueType;
  const auto& requests = labelled ? engineRequests_ : requests_;
  const auto& duration = labelled ? engineDuration_ : duration_;
  // The engine goes last, matching the label order of the descriptors that carry it.
  const auto labels = [&](std::vector<std::string> values) {
    if (labelled) values.push_back(engine.name);
    return values;
  };
  for (std::size_t k = 0; k < names_.size(); ++k) {
    const PerKind& p = engine.kinds[k];
    sink.Send(MetricSample{requests, ValueType::Counter, static_cast<double>(p.success), labels({names_[k], "success"})});
    sink.Send(MetricSample{requests, ValueType::Counter, static_cast<double>(p.error), labels({names_[k], "error"})});
    auto h = std::make_shared<prometheus::HistogramValue>();
    h->buckets.reserve(kBuckets.size());
    uint64_t cumulative = 0;
    for (std::size_t b = 0; b < kBuckets.size(); ++b) {
      // Slots of 2, 0 and 1 are served as 2, 2 and 3.
      cumulative += p.inBucket[b];
      h->buckets.push_back({kBuckets[b], cumulative});
    }
    // Observations above every bound appear only in this total, not in a listed bucket.
    h->count = cumulative + p.inBucket.back();
    h->sum = p.sum;
    sink.Send(MetricSample{duration, ValueType::Histogram, 0, labels({names_[k]}), std::move(h)});
  }
}

}  // namespace corvath::selfmetrics
