#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "internal/metrics/collectors/core/family.h"
#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/source.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/prometheus/metric.h"

namespace corvath::metrics::core {

// What a kind says of itself to the one collector shell: its name, its
// family table, where a reading keeps its records and the debug line a good
// reading logs.
template <typename Status, typename Record = Status>
struct KindDefinition {
  std::string_view subsystem;
  std::span<const Family<Record>> families;
  // The records of a reading, and the field of the debug line that counts
  // them (e.g. "images_count"); none when the reading is its one record.
  std::vector<Record> Status::*records = nullptr;
  std::string_view countField;
  std::string_view parsedLine;  // e.g. "Successfully parsed image data"
};

// The collector of a kind: reads its records from the source the engine
// hands it and sends one sample per family and record. A failed reading is
// given back as "failed to get <kind> status: ...". Read-only after
// construction.
template <typename Status, typename Record, const KindDefinition<Status, Record>& Definition>
class KindCollector final {
 public:
  using Reading = errors::Result<Status>;

  KindCollector(std::shared_ptr<const Source<Status>> source, logger::Logger& logger)
      : logger_(&logger), source_(std::move(source)), families_(Definition.subsystem, Definition.families) {}

  // The families in table order.
  void Describe(prometheus::DescSink& sink) const { families_.Describe(sink); }
  // The kind's records, read within ctx.
  Reading Read(const ScrapeContext& ctx) const { return source_->Read(ctx); }
  // The samples of a reading; a failed one is given back.
  errors::Result<> Send(const Reading& reading, prometheus::SampleSink& sink) const {
    if (!reading) return errors::Fail(errors::Wrap(reading.error(), fmt::format("failed to get {} status", Definition.subsystem)));
    if constexpr (std::is_same_v<Status, Record>) {
      logger_->Debug(std::string(Definition.parsedLine));
      families_.Emit(sink, *logger_, std::span<const Record>(&*reading, 1));
    } else {
      const std::vector<Record>& records = (*reading).*(Definition.records);
      logger_->Debug(std::string(Definition.parsedLine), {{std::string(Definition.countField), records.size()}});
      families_.Emit(sink, *logger_, records);
    }
    return {};
  }
  errors::Result<> CollectWithError(const ScrapeContext& ctx, prometheus::SampleSink& sink) const {
    return Send(Read(ctx), sink);
  }

 private:
  logger::Logger* logger_;
  std::shared_ptr<const Source<Status>> source_;
  FamilyTable<Record> families_;
};

}  // namespace corvath::metrics::core
