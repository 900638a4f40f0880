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

// The shell every kind's collector shares: get the kind's reading from its
// source, send the samples of its records for every family of the kind's
// table. What differs between kinds is the table, how a good reading is sent
// (Send: its debug line and where its records are) and, for the container
// kind, how a failure is given back and logged.
template <typename Status, typename Record = Status>
class KindCollector {
 public:
  virtual ~KindCollector() = default;

  // The families in table order.
  void Describe(prometheus::DescSink& sink) const { families_.Describe(sink); }
  // Logs a failure instead of giving it back.
  void Collect(const ScrapeContext& ctx, prometheus::SampleSink& sink) const {
    if (auto result = CollectWithError(ctx, sink); !result) LogFailure(result.error());
  }
  // Reads the records within ctx.
  errors::Result<> CollectWithError(const ScrapeContext& ctx, prometheus::SampleSink& sink) const {
    return CollectFrom(Read(ctx), sink);
  }
  // The kind's records, as CollectFrom takes them.
  errors::Result<Status> Read(const ScrapeContext& ctx) const { return source_->Read(ctx); }
  // Turns records already read into samples; a failed reading is given back
  // through Failed.
  errors::Result<> CollectFrom(const errors::Result<Status>& records, prometheus::SampleSink& sink) const {
    if (!records) return errors::Fail(Failed(records.error()));
    Send(*records, sink);
    return {};
  }
  std::string Name() const { return fmt::format("podman_{}", subsystem_); }

 protected:
  KindCollector(std::string_view subsystem, logger::Logger& logger, std::shared_ptr<const Source<Status>> source,
                std::span<const Family<Record>> families, TableOptions<Record> options = {})
      : subsystem_(subsystem),
        logger_(&logger),
        source_(std::move(source)),
        families_(subsystem, families, std::move(options)) {}

  logger::Logger& Log() const { return *logger_; }
  const FamilyTable<Record>& Table() const { return families_; }
  // Every family's samples of records.
  void Emit(std::span<const Record> records, prometheus::SampleSink& sink) const {
    families_.Emit(sink, *logger_, records);
  }

  // Sends a good reading, through Emit.
  virtual void Send(const Status& status, prometheus::SampleSink& sink) const = 0;
  // A failed reading as given back: "failed to get <kind> status: ...".
  virtual errors::Error Failed(const errors::Error& reading) const {
    return errors::Wrap(reading, fmt::format("failed to get {} status", subsystem_));
  }
  // How Collect reports a failure it keeps.
  virtual void LogFailure(const errors::Error& error) const {
    logger_->Error(fmt::format("Failed to collect {} metrics", subsystem_), {{"error", error}});
  }

 private:
  std::string subsystem_;
  logger::Logger* logger_;
  std::shared_ptr<const Source<Status>> source_;
  FamilyTable<Record> families_;
};

}  // namespace corvath::metrics::core
