#pragma once

// One gather's work for GatherRegistry::Gather; not part of the library's
// interface.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/prometheus/metric.h"
#include "pkg/prometheus/pieces.h"
#include "pkg/prometheus/registry.h"

namespace corvath::prometheus::detail {

// What a gather learns once per descriptor instead of once per sample.
struct DescInfo {
  std::optional<std::string> problem;
  std::vector<uint32_t> order;
  size_t family = 0;
  bool helpMatchesFamily = true;
  // For samples of checked collectors, computed on first use.
  enum class Checked { Unknown, Fine, Unregistered, OtherHelp, OtherLabels } checked = Checked::Unknown;
  DescPtr registered;
};

struct FamilyBuild {
  DescPtr desc;
  ValueType type;
  struct Item {
    MetricSample* sample;
    const DescInfo* info;
    size_t index;            // position in collection order
    size_t count;            // number of labels
    std::string_view first;  // first label value in name order: decides most comparisons
    // first's leading 8 bytes (zero-padded) as a big-endian number, so that
    // most comparisons read neither first's bytes nor the sample, which lie
    // scattered once the samples outgrow the cache.
    uint64_t key;
    // The sample's label values, so that an encoder can ask for them ahead
    // without waiting for the sample first.
    const std::string* values;
  };
  std::vector<Item> items;
  // What each encoder reserves for the family, added up as it is filed.
  size_t textSize = 0;
  size_t protoSize = 0;
};

// Appends every sample it is sent to one vector; the caller notes which
// ranges came from checked collectors.
class GatherSink : public SampleSink {
 public:
  explicit GatherSink(std::vector<MetricSample>& out) : out_(out) {}
  void Send(MetricSample sample) override { out_.push_back(std::move(sample)); }

 private:
  std::vector<MetricSample>& out_;
};

using DescMap = std::map<std::string, DescPtr, std::less<>>;

// One gather's work, step by step: collect, check each sample and file it
// under its family, sort and find duplicates, then report or hand out.
class GatherRun {
 public:
  GatherRun(std::size_t expectedSamples, std::shared_ptr<const DescMap> registered)
      : registered_(std::move(registered)) {
    samples_.reserve(expectedSamples);
  }

  // Collect first, check afterwards: the samples must stay where they are
  // while the families point at them.
  template <typename Entries>
  void CollectAll(const Entries& collectors, const GatherContext& ctx) {
    GatherSink sink(samples_);
    for (const auto& entry : collectors) {
      size_t before = samples_.size();
      entry.collector->Collect(ctx, sink);
      if (entry.checked) checkedRanges_.emplace_back(before, samples_.size());
    }
  }

  std::size_t SampleCount() const { return samples_.size(); }
  const std::vector<MetricSample>& Samples() const { return samples_; }

  void CheckAndFile();

  void SortAndFindDuplicates();

  // Every problem found, as one error; none when the gather may be served.
  std::optional<errors::Error> Failure();

  // The families in name order, their items in sample order; they point at
  // the collected samples, which live as long as this run.
  const std::vector<FamilyBuild>& SortedFamilies();

  errors::Result<std::vector<MetricFamily>> Result() &&;

 private:
  DescInfo& InfoFor(const DescPtr& desc, ValueType type);
  std::optional<std::string> FormProblem(const MetricSample& s, const DescInfo& info) const;
  std::optional<std::string> RegistrationProblem(const MetricSample& s, DescInfo& info) const;
  const DescInfo* CheckOne(size_t i, bool checked);

  struct Problem {
    size_t index;
    std::string text;
  };

  std::shared_ptr<const DescMap> registered_;
  std::vector<MetricSample> samples_;
  std::vector<std::pair<size_t, size_t>> checkedRanges_;  // [from, to) of checked collectors
  std::vector<Problem> problems_;
  std::vector<FamilyBuild> families_;
  std::unordered_map<std::string_view, size_t> familyByName_;
  std::unordered_map<const MetricDesc*, DescInfo> infos_;
  const MetricDesc* lastDesc_ = nullptr;
  DescInfo* lastInfo_ = nullptr;
};

// Families as Gather returns them, or as the gather holds them before that:
// the same samples in the same order, the latter reached through its items.
inline const std::vector<MetricSample>& SamplesOf(const MetricFamily& mf) { return mf.samples; }
inline const std::vector<FamilyBuild::Item>& SamplesOf(const FamilyBuild& mf) { return mf.items; }
inline const MetricSample& SampleOf(const MetricSample& s) { return s; }
inline const MetricSample& SampleOf(const FamilyBuild::Item& item) { return *item.sample; }

// An encoder visits a family's samples in label order, which at some
// hundred thousand samples is no order in memory: it asks for the memory of
// the sample a few places on while it writes this one. Families as Gather
// returns them hold their samples in order, and need nothing. Always
// inlined: GCC takes a function that only prefetches for one without
// effects, and drops every call to it.
inline void AskAhead(const std::vector<MetricSample>&, size_t) {}
[[gnu::always_inline]] inline void AskAhead(const std::vector<FamilyBuild::Item>& items, size_t at) {
  constexpr size_t kAhead = 8;
  if (at + kAhead >= items.size()) return;
  const FamilyBuild::Item& item = items[at + kAhead];
  const char* sample = reinterpret_cast<const char*>(item.sample);
  __builtin_prefetch(sample);
  __builtin_prefetch(sample + sizeof(MetricSample) - 1);
  if (item.count == 0) return;
  const char* values = reinterpret_cast<const char*>(item.values);
  __builtin_prefetch(values);
  __builtin_prefetch(values + item.count * sizeof(std::string) - 1);
}

// Text exposition 0.0.4 of a gather's sorted families, the same bytes as
// AppendText writes for the families Gather returns.
void AppendText(std::string& out, const std::vector<FamilyBuild>& families);
// The same bytes in pieces of about kStreamPiece, in order.
void StreamText(const std::vector<FamilyBuild>& families, const PieceSink& piece);
// The same bytes as EncodeProtoDelimited and StreamProtoDelimited give for
// the families Gather returns.
std::string EncodeProtoDelimited(const std::vector<FamilyBuild>& families);
void StreamProtoDelimited(const std::vector<FamilyBuild>& families, const PieceSink& piece);

}  // namespace corvath::prometheus::detail
