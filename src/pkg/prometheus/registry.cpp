#include "pkg/prometheus/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "pkg/format/format.h"
#include "pkg/prometheus/label_order.h"

namespace corvath::prometheus {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Names as every Prometheus version reads them without quoting; the text
// format cannot carry anything else unescaped.
bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (IsAlpha(c) || c == '_' || c == ':' || (i > 0 && IsDigit(c))) continue;
    return false;
  }
  return true;
}

// "__" names are reserved for Prometheus itself.
bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (IsAlpha(c) || c == '_' || (i > 0 && IsDigit(c))) continue;
    return false;
  }
  return true;
}

bool IsASCII(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// Why a descriptor cannot be used, if it cannot.
std::optional<std::string> DescProblem(const MetricDesc& desc) {
  if (!IsValidMetricName(desc.fqName)) {
    return fmt::format("{} is not a valid metric name", format::Quote(desc.fqName));
  }
  for (const auto& label : desc.variableLabels) {
    if (!IsValidLabelName(label)) {
      return fmt::format("{} is not a valid label name for metric {}", format::Quote(label),
                         format::Quote(desc.fqName));
    }
  }
  std::set<std::string_view> seen(desc.variableLabels.begin(), desc.variableLabels.end());
  if (seen.size() != desc.variableLabels.size()) {
    return fmt::format("duplicate label names in constant and variable labels for metric {}",
                       format::Quote(desc.fqName));
  }
  return std::nullopt;
}

// Same help and the same set of label names: two descriptors that describe
// the same family.
bool SameDimensions(const MetricDesc& a, const MetricDesc& b) {
  if (a.help != b.help || a.variableLabels.size() != b.variableLabels.size()) return false;
  auto x = a.variableLabels, y = b.variableLabels;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

// A string in the protobuf text form the reference client prints in its errors.
void AppendProtoString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Valid multi-byte sequences pass through; stray bytes are escaped.
      uint32_t rune;
      size_t n = format::DecodeRune(s, i, &rune);
      if (n > 1) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void AppendProtoFloat(std::string& out, double v) {
  if (v != v) {
    out += "nan";
  } else if (v == std::numeric_limits<double>::infinity()) {
    out += "inf";
  } else if (v == -std::numeric_limits<double>::infinity()) {
    out += "-inf";
  } else {
    format::AppendFloat(out, v);
  }
}

// `label:{name:"a" value:"x"} gauge:{value:1}`: the sample as the reference
// client shows it in gather errors. Labels in name order.
std::string SampleText(const MetricSample& s, const std::vector<uint32_t>& order) {
  std::string out;
  for (uint32_t i : order) {
    if (i >= s.labelValues.size()) break;
    out += "label:{name:";
    AppendProtoString(out, s.desc->variableLabels[i]);
    out += " value:";
    AppendProtoString(out, s.labelValues[i]);
    out += "} ";
  }
  out += s.type == ValueType::Counter ? "counter:{value:" : "gauge:{value:";
  AppendProtoFloat(out, s.value);
  out += '}';
  return out;
}

std::string GoStringSlice(const std::vector<std::string>& values) {
  std::string out = "[]string{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += format::Quote(values[i]);
  }
  out += '}';
  return out;
}

const char* KindName(ValueType t) { return t == ValueType::Counter ? "Counter" : "Gauge"; }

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
  };
  std::vector<Item> items;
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

// Label names, then values, in name order. Label count first, as samples of
// differently labelled descriptors may share a family.
int CompareLabels(const FamilyBuild::Item& a, const FamilyBuild::Item& b) {
  if (a.count != b.count) return a.count < b.count ? -1 : 1;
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

}  // namespace

std::string DescString(const MetricDesc& desc) {
  std::string labels;
  for (size_t i = 0; i < desc.variableLabels.size(); ++i) {
    if (i > 0) labels += ',';
    labels += desc.variableLabels[i];
  }
  return fmt::format("Desc{{fqName: {}, help: {}, constLabels: {{}}, variableLabels: {{{}}}}}",
                     format::Quote(desc.fqName), format::Quote(desc.help), labels);
}

errors::Result<> GatherRegistry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return errors::Fail("cannot register a nil collector");

  VectorDescSink sink;
  collector->Describe(sink);

  std::unique_lock lock(mu_);
  if (sink.descs.empty()) {
    collectors_.push_back(Entry{std::move(collector), false, {}});
    return {};
  }

  std::map<std::string, DescPtr, std::less<>> fresh;
  std::optional<std::string> duplicate;
  for (const auto& desc : sink.descs) {
    if (!desc) return errors::Fail("collector announced an empty descriptor");
    if (auto problem = DescProblem(*desc)) {
      return errors::Fail(fmt::format("descriptor {} is invalid: {}", DescString(*desc), *problem));
    }
    if (auto it = registeredDescs_->find(desc->fqName); it != registeredDescs_->end()) {
      if (!SameDimensions(*it->second, *desc)) {
        return errors::Fail(fmt::format(
            "a previously registered descriptor with the same fully-qualified name as {} has different "
            "label names or a different help string",
            DescString(*desc)));
      }
      duplicate = fmt::format("descriptor {} already exists with the same fully-qualified name and const label values",
                              DescString(*desc));
    }
    // The same descriptor twice from one collector is harmless.
    if (auto it = fresh.find(desc->fqName); it != fresh.end()) {
      if (!SameDimensions(*it->second, *desc)) {
        return errors::Fail(fmt::format(
            "descriptors reported by collector have inconsistent label names or help strings for the same "
            "fully-qualified name, offending descriptor: {}",
            DescString(*desc)));
      }
      continue;
    }
    fresh.emplace(desc->fqName, desc);
  }

  std::vector<std::string> names;
  for (const auto& [name, _] : fresh) names.push_back(name);
  for (const auto& entry : collectors_) {
    if (entry.checked && entry.descNames == names) {
      return errors::Fail("duplicate metrics collector registration attempted");
    }
  }
  if (duplicate) return errors::Fail(*duplicate);

  auto merged = std::make_shared<DescMap>(*registeredDescs_);
  merged->merge(fresh);
  registeredDescs_ = std::move(merged);
  collectors_.push_back(Entry{std::move(collector), true, std::move(names)});
  return {};
}

namespace {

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

  void CheckAndFile() {
    size_t range = 0;
    for (size_t i = 0; i < samples_.size(); ++i) {
      while (range < checkedRanges_.size() && i >= checkedRanges_[range].second) ++range;
      const bool checked = range < checkedRanges_.size() && i >= checkedRanges_[range].first;
      CheckAndFileOne(i, checked);
    }
  }

  void SortAndFindDuplicates();

  errors::Result<std::vector<MetricFamily>> Result() &&;

 private:
  DescInfo& InfoFor(const DescPtr& desc, ValueType type);
  std::optional<std::string> FormProblem(const MetricSample& s, const DescInfo& info) const;
  std::optional<std::string> RegistrationProblem(const MetricSample& s, DescInfo& info) const;
  void CheckAndFileOne(size_t i, bool checked);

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

// Samples of one descriptor usually come in a row: the last look-up is kept.
DescInfo& GatherRun::InfoFor(const DescPtr& descPtr, ValueType type) {
  const MetricDesc& desc = *descPtr;
  if (&desc == lastDesc_) return *lastInfo_;
  auto [it, inserted] = infos_.try_emplace(&desc);
  DescInfo& info = it->second;
  if (inserted) {
    info.problem = DescProblem(desc);
    detail::SortedLabelOrder(desc, info.order);
    if (!info.problem) {
      auto [fam, isNew] = familyByName_.try_emplace(desc.fqName, families_.size());
      if (isNew) families_.push_back(FamilyBuild{descPtr, type, {}});
      info.family = fam->second;
      info.helpMatchesFamily = families_[info.family].desc->help == desc.help;
    }
  }
  lastDesc_ = &desc;
  lastInfo_ = &info;
  return info;
}

// What is wrong with the sample on its own or beside its family.
std::optional<std::string> GatherRun::FormProblem(const MetricSample& s, const DescInfo& info) const {
  const MetricDesc& desc = *s.desc;
  if (info.problem) return fmt::format("error collecting metric {}: {}", DescString(desc), *info.problem);
  if (s.labelValues.size() != desc.variableLabels.size()) {
    return fmt::format("error collecting metric {}: inconsistent label cardinality: expected {} "
                       "label values but got {} in {}",
                       DescString(desc), desc.variableLabels.size(), s.labelValues.size(),
                       GoStringSlice(s.labelValues));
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
  if (info.checked == C::Unknown) {
    auto it = registered_->find(desc.fqName);
    if (it == registered_->end()) {
      info.checked = C::Unregistered;
    } else {
      info.registered = it->second;
      info.checked = it->second->help != desc.help       ? C::OtherHelp
                     : !SameDimensions(*it->second, desc) ? C::OtherLabels
                                                          : C::Fine;
    }
  }
  switch (info.checked) {
    case C::Fine:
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

void GatherRun::CheckAndFileOne(size_t i, bool checked) {
  MetricSample& s = samples_[i];
  if (!s.desc) {
    problems_.push_back({i, "collected metric without a descriptor"});
    return;
  }
  DescInfo& info = InfoFor(s.desc, s.type);
  auto problem = FormProblem(s, info);
  if (!problem && checked) problem = RegistrationProblem(s, info);
  if (problem) {
    problems_.push_back({i, std::move(*problem)});
    return;
  }
  families_[info.family].items.push_back({&s, &info, i, s.labelValues.size(),
                                          info.order.empty() ? std::string_view()
                                                             : std::string_view(s.labelValues[info.order[0]])});
}

void GatherRun::SortAndFindDuplicates() {
  for (auto& family : families_) {
    auto& items = family.items;
    // Collection order breaks ties, so equal samples stay in the order
    // they came in.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      int c = CompareLabels(a, b);
      return c != 0 ? c < 0 : a.index < b.index;
    });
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

errors::Result<std::vector<MetricFamily>> GatherRun::Result() && {
  if (!problems_.empty()) {
    std::stable_sort(problems_.begin(), problems_.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    if (problems_.size() == 1) return errors::Fail(std::move(problems_.front().text));
    std::string text = fmt::format("{} error(s) occurred:", problems_.size());
    for (const auto& p : problems_) {
      text += "\n* ";
      text += p.text;
    }
    return errors::Fail(std::move(text));
  }
  std::sort(families_.begin(), families_.end(),
            [](const auto& a, const auto& b) { return a.desc->fqName < b.desc->fqName; });
  std::vector<MetricFamily> out;
  out.reserve(families_.size());
  for (auto& family : families_) {
    MetricFamily& mf = out.emplace_back(MetricFamily{std::move(family.desc), family.type, {}});
    mf.samples.reserve(family.items.size());
    for (const auto& item : family.items) mf.samples.push_back(std::move(*item.sample));
  }
  return out;
}

}  // namespace

errors::Result<std::vector<MetricFamily>> GatherRegistry::Gather(const GatherContext& ctx) const {
  std::vector<Entry> collectors;
  std::shared_ptr<const DescMap> registered;
  {
    std::shared_lock lock(mu_);
    collectors = collectors_;
    registered = registeredDescs_;
  }
  GatherRun run(lastSampleCount_.load(std::memory_order_relaxed), std::move(registered));
  run.CollectAll(collectors, ctx);
  lastSampleCount_.store(run.SampleCount(), std::memory_order_relaxed);
  run.CheckAndFile();
  run.SortAndFindDuplicates();
  return std::move(run).Result();
}

}  // namespace corvath::prometheus
