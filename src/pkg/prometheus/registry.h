#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/prometheus/metric.h"

namespace corvath::prometheus {

namespace detail {
struct FamilyBuild;
}

// A gathered family: samples of one name, sorted by label values.
struct MetricFamily {
  DescPtr desc;  // name and help of the family
  ValueType type = ValueType::Gauge;
  std::vector<MetricSample> samples;
};

// The metrics platform's registry. Collectors that announce descriptors are
// checked against them; unchecked ones (Describe sends nothing) are accepted
// as they are. Gather collects each collector once and checks consistency.
// Register and Gather may be called from several threads at once.
class GatherRegistry {
 public:
  // Fails for a checked collector whose descriptors are invalid, clash with
  // descriptors of an already registered collector, or that is registered
  // twice. Unchecked collectors are always accepted.
  errors::Result<> Register(std::shared_ptr<Collector> collector);

  // Families sorted by name, samples by label values. Fails on two samples
  // with the same name and label values, or one name with two help texts or
  // kinds, or samples that do not match their descriptor; the error lists
  // every offending sample. Every collector gets ctx.
  errors::Result<std::vector<MetricFamily>> Gather(const GatherContext& ctx = {}) const;

  // Gathers as Gather does and, when that succeeds, hands encode the
  // families in the same order while they still point at the collected
  // samples: an encoder needs no copy of them. For the exposition handler.
  errors::Result<> GatherThen(const GatherContext& ctx,
                              const std::function<void(const std::vector<detail::FamilyBuild>&)>& encode) const;

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    bool checked = false;
    std::vector<std::string> descNames;  // sorted; identifies a checked collector
  };

  using DescMap = std::map<std::string, DescPtr, std::less<>>;

  template <typename Finish>
  auto Run(const GatherContext& ctx, Finish&& finish) const;

  mutable std::shared_mutex mu_;
  std::vector<Entry> collectors_;
  // Descriptors announced by checked collectors, by name. Replaced, never
  // changed in place, so a gather can keep the one it started with.
  std::shared_ptr<const DescMap> registeredDescs_ = std::make_shared<const DescMap>();
  // Size of the previous gather, to reserve the next one in one step.
  mutable std::atomic<std::size_t> lastSampleCount_{0};
};

// Desc{fqName: "...", help: "...", constLabels: {}, variableLabels: {a,b}},
// the descriptor text used in error messages.
std::string DescString(const MetricDesc& desc);

}  // namespace corvath::prometheus
