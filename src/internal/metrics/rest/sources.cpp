/*
 * Reads containers and pods from the engine's REST service: one GET for the listing, one per
 * record to inspect it, and for containers one more for the statistics of all. Each request goes
 * through Requests::Get, which bounds it by the scrape's deadline and stop and reports how long it
 * took. ForEachInFlight spreads the inspections over a few threads, and their outcomes come back
 * by record index. The functions at the end hand out both sources behind their interfaces.
 */
#include "internal/metrics/rest/sources.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/metrics/collectors/container/rest.h"
#include "internal/metrics/collectors/core/util.h"
#include "internal/metrics/collectors/pod/rest.h"
#include "internal/metrics/rest/paths.h"
#include "pkg/restclient/client.h"

namespace corvath::metrics {
namespace {

using restclient::Client;

// Inspections in flight at once per scrape, one connection left for the
// statistics beside them.
constexpr size_t kInspectionsInFlight = kRestConnections - 1;

// Calls work(parser, i) for every i below n on up to width threads, this one
// included; each thread parses with a parser lent by parsers.
template <typename Work>
void ForEachInFlight(core::ParserPool& parsers, size_t n, size_t width, Work&& work) {
  // The shared counter hands out each index once, whichever thread asks. helpers is declared after
  // it and after worker, so the jthreads are joined before either is destroyed.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // Each thread keeps its parser for its whole run, so no two parse with the same one at once.
    auto parser = parsers.Acquire();
    for (size_t i = next++; i < n; i = next++) work(*parser, i);
  };
  std::vector<std::jthread> helpers;
  // Starts at 1 because the calling thread works too: with width 5, 3 records start 2 helpers and
  // 20 start 4; none or one starts no thread.
  for (size_t t = 1; t < std::min(width, n); ++t) helpers.emplace_back(worker);
  worker();
}

// Inspects every record, several at once: GET target(ID), then read(parser,
// answer, record). A record the service no longer knows went away, as when
// the tool's batched inspection lacks it.
template <typename Record, typename Target, typename Read>
std::vector<core::Inspection> InspectInFlight(const Requests& requests, core::ParserPool& parsers,
                                              std::vector<Record>& records, const core::ScrapeContext& ctx,
                                              Target&& target, Read&& read) {
  // Sized before a thread starts, so that each call writes only to its own inspections[i] and
  // records[i] and needs no lock.
  std::vector<core::Inspection> inspections(records.size());
  ForEachInFlight(parsers, records.size(), kInspectionsInFlight, [&](core::JSONParser& parser, size_t i) {
    auto answer = requests.Get(target(records[i].ID), ctx);
    if (!answer) {
      const bool gone = errors::Is(answer.error(), restclient::ErrNotFound());
      // Only a not-found answer means that the record went away; any other failed request says
      // nothing about it and counts as Failed.
      inspections[i] = {gone ? core::Inspected::Gone : core::Inspected::Failed, answer.error()};
    } else if (auto r = read(parser, *answer, records[i]); !r) {
      // The answer came but could not be read, which is kept apart from a failed request. A record
      // that reads well keeps its default entry.
      inspections[i] = {core::Inspected::Unreadable, r.error()};
    }
  });
  return inspections;
}

// Supplies the REST requests as callbacks; ReadInspected and ReadListed, which the command-line
// source uses too, decide when each runs. log is held by address and must outlive this object.
class RestContainers final : public container::PartialSource {
 public:
  RestContainers(Requests requests, logger::Logger& log, std::shared_ptr<core::ParserPool> parsers,
                 container::NameFilter keep, bool withLabels)
      : requests_(std::move(requests)),
        log_(&log),
        parsers_(std::move(parsers)),
        keep_(std::move(keep)),
        withLabels_(withLabels) {}

  errors::Result<container::Status> Read(const core::ScrapeContext& ctx) const override {
    log_->Debug("Collecting container metrics...");
    return container::ReadInspected(
        [&] { return readListing(ContainersTarget(), ctx); }, keep_, true, true, *log_,
        [&](container::Status& status) { readStats(status, ctx); },
        [&](std::vector<container::Container>& containers) { return inspect(containers, ctx); });
  }

  // ids is passed on as it comes, null included; one callback lists every container, the other
  // only those of a chunk of IDs.
  errors::Result<container::Status> Listed(const core::ScrapeContext& ctx, const std::vector<std::string>* ids,
                                           std::vector<std::string>& failed) const override {
    return container::ReadListed(
        ids, [&] { return readListing(ContainersTarget(), ctx); },
        [&](const std::vector<std::string>& chunk) { return readListing(ContainersTarget(chunk), ctx); },
        keep_, *log_, [&](std::vector<container::Container>& containers) { return inspect(containers, ctx); },
        failed);
  }

  void Stats(container::Status& status, const core::ScrapeContext& ctx) const override { readStats(status, ctx); }

 private:
  errors::Result<container::Status> readListing(const std::string& target, const core::ScrapeContext& ctx) const {
    auto listing = requests_.Get(target, ctx);
    if (!listing) {
      log_->Warn("Failed to get the container list from the REST service", {{"error", listing.error()}});
      return errors::Fail(errors::Wrap(listing.error(), "failed to get container list"));
    }
    // The parser is borrowed for this statement alone and goes back to the pool at its end.
    auto status = container::ReadRestListing(*parsers_->Acquire(), *listing, withLabels_);
    if (!status) return errors::Fail(errors::Wrap(status.error(), "container parser error"));
    return status;
  }

  std::vector<core::Inspection> inspect(std::vector<container::Container>& containers,
                                        const core::ScrapeContext& ctx) const {
    return InspectInFlight(requests_, *parsers_, containers, ctx, ContainerTarget,
                           container::ReadRestInspection);
  }

  // Returns nothing: a failed request or merge is logged and does not fail the read.
  void readStats(container::Status& status, const core::ScrapeContext& ctx) const {
    logger::Logger& log = *log_;
    // One request covers all containers, so the single connection left beside the inspections is
    // enough.
    auto stats = requests_.Get(ContainerStatsTarget(status), ctx);
    if (!stats) {
      log.Warn("Failed to get container stats from the REST service", {{"error", stats.error()}});
    } else if (auto merged = container::MergeRestStats(*parsers_->Acquire(), *stats, status); !merged) {
      log.Warn("Failed to parse container stats", {{"error", merged.error()}});
    }
  }

  Requests requests_;
  logger::Logger* log_;
  std::shared_ptr<core::ParserPool> parsers_;
  container::NameFilter keep_;
  bool withLabels_;
};

class RestPods final : public pod::Source {
 public:
  RestPods(Requests requests, logger::Logger& log, std::shared_ptr<core::ParserPool> parsers)
      : requests_(std::move(requests)), log_(&log), parsers_(std::move(parsers)) {}

  errors::Result<pod::Status> Read(const core::ScrapeContext& ctx) const override {
    return core::ListThenInspect(
        [&] {
          // ReadList wraps the errors here, with "pod" in their text, so the callback only has to
          // parse.
          return ReadList(requests_, PodsTarget(), ctx, "pod", [this](std::string_view answer) {
            return pod::ReadRestListing(*parsers_->Acquire(), answer);
          });
        },
        &pod::Status::Pods,
        [&](pod::Status& status) {
          return InspectInFlight(requests_, *parsers_, status.Pods, ctx, PodTarget, pod::ReadRestInspection);
        },
        [this](const pod::Pod& p, const core::Inspection& i) { pod::ReportInspection(*log_, p, i); }, false);
  }

 private:
  Requests requests_;
  logger::Logger* log_;
  std::shared_ptr<core::ParserPool> parsers_;
};

}  // namespace

// Inspection threads call this at the same time, so the client and the observer must bear
// concurrent calls.
errors::Result<std::string> Requests::Get(std::string_view target, const core::ScrapeContext& ctx) const {
  const auto start = std::chrono::steady_clock::now();
  // Both bounds come from the scrape, so its requests share one deadline instead of each starting
  // a time-out of its own.
  auto answer = client_->Get(target, {.deadline = ctx.deadline, .stop = ctx.stop});
  // Failed requests are observed too, with false and the time they took; a request of 250 ms
  // reports 0.25.
  if (observe_) {
    observe_(answer.has_value(), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return answer;
}

std::shared_ptr<const container::PartialSource> NewRestContainers(Requests requests, logger::Logger& log,
                                                                  std::shared_ptr<core::ParserPool> parsers,
                                                                  container::NameFilter keep, bool withLabels) {
  return std::make_shared<RestContainers>(std::move(requests), log, std::move(parsers), std::move(keep), withLabels);
}

std::shared_ptr<const pod::Source> NewRestPods(Requests requests, logger::Logger& log,
                                               std::shared_ptr<core::ParserPool> parsers) {
  return std::make_shared<RestPods>(std::move(requests), log, std::move(parsers));
}

}  // namespace corvath::metrics
