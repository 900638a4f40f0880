#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/metrics/collectors/core/util.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

// A kind's families as a table: each row says what a family is called and
// means, which labels it carries and how a record gives its value. The
// descriptors and the samples are made from the table, so a family is added
// to a kind as one row.
namespace corvath::metrics::core {

// The label names of a family and how a record gives their values. Families
// with the same values function share one list per record.
template <typename Record>
struct LabelSet {
  std::span<const std::string_view> names;
  std::vector<std::string> (*values)(const Record&);
};

// A record's label values, each text copied (or moved) once: a braced list
// would copy every text twice, through the list it makes first.
template <typename... Texts>
std::vector<std::string> LabelValues(Texts&&... texts) {
  std::vector<std::string> values;
  values.reserve(sizeof...(texts));
  (values.emplace_back(std::forward<Texts>(texts)), ...);
  return values;
}

// One family of a kind; value gives nullopt where a record has no sample.
// Consecutive families of one group are sent record by record, the groups
// one after another, so a table whose groups differ row by row is sent
// family by family.
template <typename Record>
struct Family {
  std::string_view name;  // after "podman_<subsystem>_"
  std::string_view help;
  prometheus::ValueType type;
  LabelSet<Record> labels;
  int group;
  std::optional<double> (*value)(const Record&);
  // Set: a record may carry labels of its own beyond the family's, and
  // gives the descriptor naming them (null: the family's).
  const prometheus::DescPtr* (*descOf)(const Record&) = nullptr;
};

// What a kind settles about its table at start-up, beyond the rows; read
// only while the table is made.
template <typename Record>
struct TableOptions {
  // The warning line of a sample left out for its label values.
  std::string_view dropped = kSkippedSample;
  // Set: label names appended to a set's own (the set's values function
  // gives their values too).
  std::function<std::vector<std::string>(const LabelSet<Record>&)> namesAfter = {};
};

// The value of an information family: 1 for every record.
template <typename Record>
constexpr std::optional<double> One(const Record&) noexcept {
  return 1;
}

// A kind's family table made ready: the descriptors, in table order, and
// the samples of records. Read-only after construction.
template <typename Record>
class FamilyTable {
 public:
  // The rows are copied: a kind may make them at start-up.
  FamilyTable(std::string_view subsystem, std::span<const Family<Record>> rows, TableOptions<Record> options = {})
      : families_(rows.begin(), rows.end()), dropped_(options.dropped) {
    descs_.reserve(families_.size());
    setOf_.reserve(families_.size());
    for (std::size_t f = 0; f < families_.size(); ++f) {
      const LabelSet<Record>& labels = families_[f].labels;
      std::vector<std::string> names(labels.names.begin(), labels.names.end());
      if (options.namesAfter) std::ranges::move(options.namesAfter(labels), std::back_inserter(names));
      descs_.push_back(prometheus::NewDesc(prometheus::BuildFQName("podman", subsystem, families_[f].name),
                                           std::string(families_[f].help), std::move(names)));
      std::size_t set = 0;
      while (set < sets_.size() && sets_[set].values != labels.values) ++set;
      if (set == sets_.size()) {
        sets_.push_back({labels.values, f, kAlone});
      } else if (sets_[set].slot == kAlone) {
        sets_[set].slot = shared_++;
      }
      sets_[set].lastFamily = f;
      setOf_.push_back(set);
    }
  }

  const std::vector<prometheus::DescPtr>& Descs() const noexcept { return descs_; }

  void Describe(prometheus::DescSink& sink) const {
    for (const auto& desc : descs_) sink.Send(desc);
  }

  // Every family's samples of records, through SendSample.
  void Emit(prometheus::SampleSink& sink, logger::Logger& log, std::span<const Record> records) const {
    // A list that several families carry is built once per record, kept
    // until the last of them takes it and copied for the others.
    std::vector<std::vector<std::string>> kept(records.size() * shared_);
    std::vector<char> built(kept.size(), 0);
    for (std::size_t first = 0; first < families_.size();) {
      std::size_t end = first + 1;
      while (end < families_.size() && families_[end].group == families_[first].group) ++end;
      for (std::size_t r = 0; r < records.size(); ++r) {
        for (std::size_t f = first; f < end; ++f) {
          const Family<Record>& family = families_[f];
          auto value = family.value(records[r]);
          if (!value) continue;
          const prometheus::DescPtr* desc = family.descOf ? family.descOf(records[r]) : nullptr;
          if (!desc) desc = &descs_[f];
          const Set& set = sets_[setOf_[f]];
          if (set.slot == kAlone) {
            SendSample(sink, log, *desc, family.type, *value, set.values(records[r]), dropped_);
            continue;
          }
          const std::size_t k = r * shared_ + set.slot;
          if (!built[k]) {
            kept[k] = set.values(records[r]);
            built[k] = 1;
          }
          SendSample(sink, log, *desc, family.type, *value, set.lastFamily == f ? std::move(kept[k]) : kept[k],
                     dropped_);
        }
      }
      first = end;
    }
  }

 private:
  static constexpr std::size_t kAlone = static_cast<std::size_t>(-1);
  struct Set {
    std::vector<std::string> (*values)(const Record&);
    std::size_t lastFamily;  // the last family in the table that carries it
    std::size_t slot;        // among the lists kept per record; kAlone: one family carries it
  };

  std::vector<Family<Record>> families_;
  std::string_view dropped_;
  std::vector<prometheus::DescPtr> descs_;
  std::vector<Set> sets_;
  std::vector<std::size_t> setOf_;  // per family, its entry of sets_
  std::size_t shared_ = 0;          // sets that several families carry
};

}  // namespace corvath::metrics::core
