#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/source.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics::core {

// The shell the image, pod, network, volume and system collectors share:
// get the kind's records from its source, log the reading, send the
// samples. What differs between kinds is their descriptors, the debug line
// of a good reading and the emitters.
template <typename Status>
class KindCollector {
 public:
  virtual ~KindCollector() = default;

  void Describe(prometheus::DescSink& sink) const {
    for (const auto& desc : descs_) sink.Send(desc);
  }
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
    Emit(sink, *records);
    return {};
  }
  std::string Name() const { return fmt::format("podman_{}", subsystem_); }

 protected:
  KindCollector(std::string_view subsystem, logger::Logger& logger, std::shared_ptr<const Source<Status>> source)
      : subsystem_(subsystem), logger_(&logger), source_(std::move(source)) {}

  // The kind's families in the order Describe hands them out.
  void SetDescs(std::vector<prometheus::DescPtr> descs) { descs_ = std::move(descs); }
  logger::Logger& Log() const { return *logger_; }

  virtual void LogReading(const Status& status) const = 0;
  virtual void Emit(prometheus::SampleSink& sink, const Status& status) const = 0;

 private:
  std::string subsystem_;
  logger::Logger* logger_;
  std::shared_ptr<const Source<Status>> source_;
  std::vector<prometheus::DescPtr> descs_;
};

}  // namespace corvath::metrics::core
