#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/metrics/collectors/container/parser.h"
#include "internal/metrics/collectors/core/inspection.h"
#include "internal/metrics/collectors/core/parser_pool.h"
#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/source.h"
#include "internal/metrics/collectors/core/util.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"

namespace corvath::metrics::container {

// Where the container collector gets its records from: every container the
// engine knows, in listing order, with its statistics and inspection merged
// in. A reading fails only when the listing cannot be had.
using Source = core::Source<Status>;

// A source that can also read some containers alone and the statistics
// apart, for a reading that keeps its records between scrapes.
class PartialSource : public Source {
 public:
  // The containers the engine knows and keep accepts, listed and inspected
  // as Read does but without statistics; with ids, only those among
  // them (whole IDs). The IDs whose inspection did not succeed are added to
  // failed.
  [[nodiscard]] virtual errors::Result<Status> Listed(const core::ScrapeContext& ctx,
                                                      const std::vector<std::string>* ids,
                                                      std::vector<std::string>& failed) const = 0;
  // Reads the statistics of status's containers into them; a failure is
  // logged and leaves them unset, as in Containers.
  virtual void Stats(Status& status, const core::ScrapeContext& ctx) const = 0;
};

// Which containers to report, by name; empty: every one.
using NameFilter = std::function<bool(std::string_view name)>;

// Logs a container's failed inspection at warning level; its health
// becomes unknown.
void ReportInspection(logger::Logger& log, Container& container, const core::Inspection& inspection);

// The failed inspections of one reading. One by one, each is logged as it
// comes (ReportInspection). Summed, those that share a cause (a batch that
// failed, the scrape's time-out) are one warning with their count when the
// reading's inspections are done, so a slow engine does not write a line per
// container; a cause of one container still names it.
class InspectionReport {
 public:
  InspectionReport(logger::Logger& log, bool summed) : log_(&log), summed_(summed) {}
  void Add(Container& container, const core::Inspection& inspection);
  void Log() const;

 private:
  struct Cause {
    std::string text;
    errors::Error error;
    std::string firstID;
    std::size_t containers = 0;
  };
  logger::Logger* log_;
  bool summed_;
  std::vector<Cause> causes_;  // in the order first met
};

// A container reading for the tool and the REST service alike: the listing
// list() gives, without what keep refuses; then the statistics read with
// stats(status) and the inspections with inspect(containers) ->
// inspections, side by side when together, and the containers gone left
// out. The IDs of those whose inspection failed otherwise are added to
// failed, when given; summed: their warnings as InspectionReport sums them.
template <typename List, typename Stats, typename Inspect>
errors::Result<Status> ReadInspected(List&& list, const NameFilter& keep, bool together, bool summed,
                                     logger::Logger& log, Stats&& stats, Inspect&& inspect,
                                     std::vector<std::string>* failed = nullptr) {
  InspectionReport report(log, summed);
  auto status = core::ListThenInspect(
      [&] {
        errors::Result<Status> status = list();
        if (status && keep) std::erase_if(status->Containers, [&](const Container& c) { return !keep(c.Name); });
        return status;
      },
      &Status::Containers,
      [&](Status& status) -> std::vector<core::Inspection> {
        if (status.Containers.empty()) return {};
        if (!together) {
          stats(status);
          return inspect(status.Containers);
        }
        // The two touch different fields of the records.
        std::jthread side([&] { stats(status); });
        return inspect(status.Containers);
      },
      [&](Container& c, const core::Inspection& i) {
        report.Add(c, i);
        if (failed && i.outcome != core::Inspected::Gone) failed->push_back(c.ID);
      },
      true);
  report.Log();
  return status;
}

// A PartialSource's Listed for the tool and the REST service alike: every
// container (readAll()) or those among ids, asked in chunks with
// readSome(chunk); then kept and inspected as ReadInspected does, without
// statistics.
template <typename ReadAll, typename ReadSome, typename Inspect>
errors::Result<Status> ReadListed(const std::vector<std::string>* ids, ReadAll&& readAll, ReadSome&& readSome,
                                  const NameFilter& keep, logger::Logger& log, Inspect&& inspect,
                                  std::vector<std::string>& failed) {
  auto list = [&]() -> errors::Result<Status> {
    if (!ids) return readAll();
    Status status{.Timestamp = std::chrono::system_clock::now()};
    for (const auto& chunk : core::InspectChunks(*ids, core::kChunkIDs, core::kChunkBytes)) {
      auto some = readSome(chunk);
      if (!some) return some;
      std::move(some->Containers.begin(), some->Containers.end(), std::back_inserter(status.Containers));
    }
    return status;
  };
  // Kept readings are of the modes beyond the documented one: failures summed.
  return ReadInspected(list, keep, false, true, log, [](Status&) {}, inspect, &failed);
}

}  // namespace corvath::metrics::container
