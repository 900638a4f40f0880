#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/metrics/collectors/core/family.h"
#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/source.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics::core {

// The shell the image, pod, network, volume and system collectors share:
// get the kind's reading from its source, log it, send the samples of its
// records for every family of the kind's table. What differs between kinds
// is the table, where a reading keeps its records and the debug line of a
// good reading.
template <typename Status, typename Record = Status>
class KindCollector {
 public:
  virtual ~KindCollector() = default;

  // The families in table order.
  void Describe(prometheus::DescSink& sink) const { families_.Describe(sink); }
  // Logs a failure instead of giving it back.
  void Collect(const ScrapeContext& ctx, prometheus::SampleSink& sink) const {
    if (auto result = CollectWithError(ctx, sink); !result) {
      logger_->Error(fmt::format("Failed to collect {} metrics", subsystem_), {{"error", result.error()}});
    }
  }
  // Reads the records within ctx.
  errors::Result<> CollectWithError(const ScrapeContext& ctx, prometheus::SampleSink& sink) const {
    return CollectFrom(Read(ctx), sink);
  }
  // The kind's records, as CollectFrom takes them.
  errors::Result<Status> Read(const ScrapeContext& ctx) const { return source_->Read(ctx); }
  // Turns records already read into samples; a failed reading is given back
  // as "failed to get <kind> status: ...".
  errors::Result<> CollectFrom(const errors::Result<Status>& records, prometheus::SampleSink& sink) const {
    if (!records) return errors::Fail(errors::Wrap(records.error(), fmt::format("failed to get {} status", subsystem_)));
    LogReading(*records);
    families_.Emit(sink, *logger_, Records(*records));
    return {};
  }
  std::string Name() const { return fmt::format("podman_{}", subsystem_); }

 protected:
  KindCollector(std::string_view subsystem, logger::Logger& logger, std::shared_ptr<const Source<Status>> source,
                std::span<const Family<Record>> families)
      : subsystem_(subsystem), logger_(&logger), source_(std::move(source)), families_(subsystem, families) {}

  logger::Logger& Log() const { return *logger_; }

  // The records of a reading, each reported in every family.
  virtual std::span<const Record> Records(const Status& status) const = 0;
  virtual void LogReading(const Status& status) const = 0;

 private:
  std::string subsystem_;
  logger::Logger* logger_;
  std::shared_ptr<const Source<Status>> source_;
  FamilyTable<Record> families_;
};

}  // namespace corvath::metrics::core
