#include "pkg/prometheus/gather.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "pkg/format/format.h"
#include "pkg/prometheus/error_texts.h"
#include "pkg/prometheus/label_order.h"
#include "pkg/prometheus/names.h"
#include "pkg/prometheus/size_estimate.h"

namespace corvath::prometheus::detail {
namespace {

// Label names, then values, in name order. Label count first, as samples of
// differently labelled descriptors may share a family. The sort of every
// family calls it some 10,000 times for 1,000 samples: it must be inlined.
[[gnu::always_inline]] inline int CompareLabels(const FamilyBuild::Item& a, const FamilyBuild::Item& b) {
  if (a.count != b.count) return a.count < b.count ? -1 : 1;
  if (a.key != b.key) return a.key < b.key ? -1 : 1;
  if (int c = a.first.compare(b.first); c != 0) return c;
  const auto& av = a.sample->labelValues;
  const auto& bv = b.sample->labelValues;
  for (size_t k = 1; k < av.size(); ++k) {
    int c = av[a.info->order[k]].compare(bv[b.info->order[k]]);
    if (c != 0) return c;
  }
  if (a.sample->desc == b.sample->desc) return 0;
  const auto& an = a.sample->desc->variableLabels;
  const auto& bn = b.sample->desc->variableLabels;
  for (size_t k = 0; k < an.size(); ++k) {
    int c = an[a.info->order[k]].compare(bn[b.info->order[k]]);
    if (c != 0) return c;
  }
  return 0;
}

// What the sort moves instead of the entries themselves: a quarter of
// their size, and enough to decide most comparisons. at is the entry's
// place in collection order.
struct SortKey {
  uint64_t key;
  uint32_t count;
  uint32_t at;
};

// Keys by label count and leading bytes, a byte at a time from the last:
// linear where comparing would take n log n, and stable, so keys that tie
// stay in collection order.
void RadixSort(std::vector<SortKey>& keys, std::vector<SortKey>& spare) {
  spare.resize(keys.size());
  auto pass = [&](auto digit) {
    size_t starts[256] = {};
    for (const auto& k : keys) ++starts[digit(k)];
    // A byte every key shares orders nothing.
    if (starts[digit(keys.front())] == keys.size()) return;
    size_t at = 0;
    for (size_t& start : starts) at += std::exchange(start, at);
    for (const auto& k : keys) spare[starts[digit(k)]++] = k;
    keys.swap(spare);
  };
  for (unsigned shift = 0; shift < 64; shift += 8) {
    pass([shift](const SortKey& k) { return static_cast<uint8_t>(k.key >> shift); });
  }
  for (unsigned shift = 0; shift < 32; shift += 8) {
    pass([shift](const SortKey& k) { return static_cast<uint8_t>(k.count >> shift); });
  }
}

// Below this many samples comparing is as quick.
constexpr size_t kRadixFrom = 256;

// Collection order breaks ties, so equal samples stay in the order they
// came in. The keys are sorted and the entries put in their order in one
// pass: an entry is read only when two keys tie. The comparison runs some
// 10,000 times a family: flattened, so that it is inline in every loop of
// the sort.
[[gnu::flatten]] void SortItems(std::vector<FamilyBuild::Item>& items, std::vector<SortKey>& keys,
                                std::vector<SortKey>& spare, std::vector<FamilyBuild::Item>& sorted) {
  auto byItem = [](const FamilyBuild::Item& a, const FamilyBuild::Item& b) {
    int c = CompareLabels(a, b);
    return c != 0 ? c < 0 : a.index < b.index;
  };
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  const bool fits = items.size() <= kMax && std::all_of(items.begin(), items.end(), [](const auto& item) {
                      return item.count <= kMax;
                    });
  if (!fits) {
    std::sort(items.begin(), items.end(), byItem);
    return;
  }
  keys.resize(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    keys[i] = {items[i].key, static_cast<uint32_t>(items[i].count), static_cast<uint32_t>(i)};
  }
  auto tied = [](const SortKey& a, const SortKey& b) { return a.count == b.count && a.key == b.key; };
  auto byEntry = [&](const SortKey& a, const SortKey& b) { return byItem(items[a.at], items[b.at]); };
  if (keys.size() < kRadixFrom) {
    std::sort(keys.begin(), keys.end(), [&](const SortKey& a, const SortKey& b) {
      if (a.count != b.count) return a.count < b.count;
      if (a.key != b.key) return a.key < b.key;
      return byEntry(a, b);
    });
  } else {
    RadixSort(keys, spare);
    for (size_t from = 0; from < keys.size();) {
      size_t to = from + 1;
      while (to < keys.size() && tied(keys[from], keys[to])) ++to;
      if (to - from > 1) std::sort(keys.begin() + from, keys.begin() + to, byEntry);
      from = to;
    }
  }
  sorted.resize(items.size());
  for (size_t i = 0; i < keys.size(); ++i) sorted[i] = items[keys[i].at];
  items.swap(sorted);
}

// Byte order of the leading 8 bytes: two values whose keys differ compare
// as their keys do (a value shorter than 8 bytes is padded with zeros,
// which sorts it before any longer one it begins).
uint64_t LeadingKey(std::string_view v) {
  unsigned char buf[8] = {};
  if (!v.empty()) std::memcpy(buf, v.data(), std::min<size_t>(v.size(), sizeof buf));
  uint64_t key = 0;
  for (unsigned char b : buf) key = key << 8 | b;
  return key;
}

}  // namespace

// Samples of one descriptor usually come in a row: the last look-up is kept.
// Once per sample, so inlined into CheckAndFileOne.
[[gnu::always_inline]] inline DescInfo& GatherRun::InfoFor(const DescPtr& descPtr, ValueType type) {
  const MetricDesc& desc = *descPtr;
  if (&desc == lastDesc_) return *lastInfo_;
  auto [it, inserted] = infos_.try_emplace(&desc);
  DescInfo& info = it->second;
  if (inserted) {
    info.problem = DescProblem(desc);
    SortedLabelOrder(desc, info.order);
    if (!info.problem) {
      auto [fam, isNew] = familyByName_.try_emplace(desc.fqName, families_.size());
      if (isNew) {
        families_.push_back(FamilyBuild{descPtr, type, {}, TextHeadSize(desc), ProtoHeadSize(desc)});
      }
      info.family = fam->second;
      info.helpMatchesFamily = families_[info.family].desc->help == desc.help;
    }
  }
  lastDesc_ = &desc;
  lastInfo_ = &info;
  return info;
}

// What is wrong with the sample on its own or beside its family. Once per
// sample, so inlined into CheckAndFileOne: only a sample with a problem
// leaves it for the texts.
[[gnu::always_inline]] inline std::optional<std::string> GatherRun::FormProblem(const MetricSample& s,
                                                                             const DescInfo& info) const {
  const MetricDesc& desc = *s.desc;
  if (info.problem) return fmt::format("error collecting metric {}: {}", DescString(desc), *info.problem);
  if (s.labelValues.size() != desc.variableLabels.size()) {
    return fmt::format("error collecting metric {}: inconsistent label cardinality: expected {} "
                       "label values but got {} in {}",
                       DescString(desc), desc.variableLabels.size(), s.labelValues.size(),
                       GoStringSlice(s.labelValues));
  }
  if (s.type == ValueType::Histogram && !s.histogram) {
    return fmt::format("collected metric {} {} is a histogram without buckets", desc.fqName, SampleText(s, info.order));
  }
  const FamilyBuild& family = families_[info.family];
  if (!info.helpMatchesFamily) {
    return fmt::format("collected metric {} {} has help {} but should have {}", desc.fqName, SampleText(s, info.order),
                       format::Quote(desc.help), format::Quote(family.desc->help));
  }
  if (s.type != family.type) {
    return fmt::format("collected metric {} {} should be a {}", desc.fqName, SampleText(s, info.order),
                       KindName(family.type));
  }
  for (uint32_t k : info.order) {
    if (!IsASCII(s.labelValues[k]) && !format::ValidUTF8(s.labelValues[k])) {
      return fmt::format("collected metric {} {{ {}}} has a label named {} whose value is not utf8: {}",
                         format::Quote(desc.fqName), SampleText(s, info.order),
                         format::Quote(desc.variableLabels[k]), format::Quote(s.labelValues[k]));
    }
  }
  return std::nullopt;
}

// What is wrong with a checked collector's sample against the descriptors
// it announced; decided once per descriptor.
std::optional<std::string> GatherRun::RegistrationProblem(const MetricSample& s, DescInfo& info) const {
  const MetricDesc& desc = *s.desc;
  using C = DescInfo::Checked;
  // The verdict depends on the descriptor alone, so it is stored in info and later samples skip
  // the look-up and comparison.
  if (info.checked == C::Unknown) {
    auto it = registered_->find(desc.fqName);
    if (it == registered_->end()) {
      info.checked = C::Unregistered;
    } else {
      info.registered = it->second;
      // Help is compared before labels, so a descriptor that differs in both is reported for its
      // help.
      info.checked = it->second->help != desc.help       ? C::OtherHelp
                     : !SameDimensions(*it->second, desc) ? C::OtherLabels
                                                          : C::Fine;
    }
  }
  switch (info.checked) {
    case C::Fine:
    // Cannot occur here, as the block above replaces Unknown.
    case C::Unknown:
      return std::nullopt;
    case C::Unregistered:
      return fmt::format("collected metric {} {} with unregistered descriptor {}", desc.fqName,
                         SampleText(s, info.order), DescString(desc));
    case C::OtherHelp:
      return fmt::format("collected metric {} {} has help {} but should have {}", desc.fqName,
                         SampleText(s, info.order), format::Quote(desc.help), format::Quote(info.registered->help));
    case C::OtherLabels:
      break;
  }
  return fmt::format("labels in collected metric {} {} are inconsistent with descriptor {}", desc.fqName,
                     SampleText(s, info.order), DescString(*info.registered));
}

// Once per sample, so inlined into CheckAndFile: what the gather knows of
// the sample's descriptor when the sample may be served, else nothing.
[[gnu::always_inline]] inline const DescInfo* GatherRun::CheckOne(size_t i, bool checked) {
  MetricSample& s = samples_[i];
  if (!s.desc) {
    problems_.push_back({i, "collected metric without a descriptor"});
    return nullptr;
  }
  DescInfo& info = InfoFor(s.desc, s.type);
  auto problem = FormProblem(s, info);
  if (!problem && checked) problem = RegistrationProblem(s, info);
  if (problem) {
    problems_.push_back({i, std::move(*problem)});
    return nullptr;
  }
  return &info;
}

// Checked first and filed afterwards, so that each family's entries are
// allocated once at their final size: grown one at a time, the entries of
// a family of 10,000 samples are copied, and their pages faulted in,
// several times over.
void GatherRun::CheckAndFile() {
  std::vector<const DescInfo*> accepted(samples_.size());
  std::vector<size_t> counts;
  size_t range = 0;
  for (size_t i = 0; i < samples_.size(); ++i) {
    while (range < checkedRanges_.size() && i >= checkedRanges_[range].second) ++range;
    const bool checked = range < checkedRanges_.size() && i >= checkedRanges_[range].first;
    const DescInfo* info = CheckOne(i, checked);
    accepted[i] = info;
    if (!info) continue;
    if (info->family >= counts.size()) counts.resize(families_.size());
    ++counts[info->family];
  }
  for (size_t f = 0; f < counts.size(); ++f) families_[f].items.reserve(counts[f]);
  for (size_t i = 0; i < samples_.size(); ++i) {
    const DescInfo* info = accepted[i];
    if (!info) continue;
    MetricSample& s = samples_[i];
    const std::string_view first =
        info->order.empty() ? std::string_view() : std::string_view(s.labelValues[info->order[0]]);
    FamilyBuild& family = families_[info->family];
    family.items.push_back({&s, info, i, s.labelValues.size(), first, LeadingKey(first), s.labelValues.data()});
    family.textSize += TextSampleSize(s, family.desc->fqName.size());
    family.protoSize += ProtoSampleSize(s);
  }
}

void GatherRun::SortAndFindDuplicates() {
  std::vector<SortKey> keys, spare;
  std::vector<FamilyBuild::Item> sorted;
  for (auto& family : families_) {
    auto& items = family.items;
    SortItems(items, keys, spare, sorted);
    // Equal neighbours are duplicates; the later-collected one is reported,
    // as it is the one that "was collected before".
    for (size_t k = 1; k < items.size(); ++k) {
      if (CompareLabels(items[k - 1], items[k]) != 0) continue;
      const auto& dup = items[k];
      problems_.push_back({dup.index, fmt::format("collected metric {} {{ {}}} was collected before with the same "
                                                  "name and label values",
                                                  format::Quote(family.desc->fqName),
                                                  SampleText(*dup.sample, dup.info->order))});
    }
  }
}

std::optional<errors::Error> GatherRun::Failure() {
  if (problems_.empty()) return std::nullopt;
  std::stable_sort(problems_.begin(), problems_.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  if (problems_.size() == 1) return errors::Error::New(std::move(problems_.front().text));
  std::string text = fmt::format("{} error(s) occurred:", problems_.size());
  for (const auto& p : problems_) {
    text += "\n* ";
    text += p.text;
  }
  return errors::Error::New(std::move(text));
}

const std::vector<FamilyBuild>& GatherRun::SortedFamilies() {
  std::sort(families_.begin(), families_.end(),
            [](const auto& a, const auto& b) { return a.desc->fqName < b.desc->fqName; });
  return families_;
}

errors::Result<std::vector<MetricFamily>> GatherRun::Result() && {
  if (auto failure = Failure()) return errors::Fail(std::move(*failure));
  std::vector<MetricFamily> out;
  out.reserve(families_.size());
  SortedFamilies();
  for (auto& family : families_) {
    MetricFamily& mf = out.emplace_back(MetricFamily{std::move(family.desc), family.type, {}});
    mf.samples.reserve(family.items.size());
    for (const auto& item : family.items) mf.samples.push_back(std::move(*item.sample));
  }
  return out;
}

}  // namespace corvath::prometheus::detail
