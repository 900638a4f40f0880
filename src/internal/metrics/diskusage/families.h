#pragma once

#include <optional>

#include "internal/metrics/collectors/container/parser.h"
#include "internal/metrics/collectors/core/family.h"
#include "internal/metrics/diskusage/runner.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics::diskusage {

// What a scrape serves of the latest disk-usage reading, in three parts
// that go with the kinds a scrape asks for: the volumes' sizes, the images'
// sizes, and the reading's own duration and last success (the engine's, as
// the system kind). Read-only after construction.
class Families {
 public:
  enum class Part { Volumes, Images, Times };
  explicit Families(Part part);

  void Describe(prometheus::DescSink& sink) const;
  void Send(const Latest& latest, prometheus::SampleSink& sink, logger::Logger& log) const;


 // The reading's own times as their families give them.
  struct Times {
    std::optional<double> duration, lastSuccess;
  };

 private:
  std::optional<core::FamilyTable<Volume>> volumes_;
  std::optional<core::FamilyTable<Image>> images_;
  std::optional<core::FamilyTable<Times>> times_;
};

// The sizes of status's containers that their inspection left unknown, from
// usage: matched by whole ID, or by the first twelve characters where usage
// has no more (the tool's table). Sizes the inspection gave are kept.
void FillSizes(container::Status& status, const Usage& usage);

}  // namespace corvath::metrics::diskusage
