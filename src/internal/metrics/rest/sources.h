#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/metrics/collectors/container/source.h"
#include "internal/metrics/collectors/core/parser_pool.h"
#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/source.h"
#include "internal/metrics/collectors/core/work.h"
#include "internal/metrics/collectors/pod/source.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"

namespace corvath::restclient {
class Client;
}

namespace corvath::metrics {

// Connections an engine keeps to its REST service.
inline constexpr std::size_t kRestConnections = 6;

// The service as one kind reads it: every request is told to the kind's
// observer, when there is one.
class Requests {
 public:
  Requests(std::shared_ptr<restclient::Client> client, core::WorkObserver observe)
      : client_(std::move(client)), observe_(std::move(observe)) {}

  [[nodiscard]] errors::Result<std::string> Get(std::string_view target, const core::ScrapeContext& ctx) const;

 private:
  std::shared_ptr<restclient::Client> client_;
  core::WorkObserver observe_;
};

// One listing: GET target, then read. A failed request is wrapped as
// "failed to get <kind> list", an unreadable answer as "failed to parse <kind> output".
template <typename Read>
auto ReadList(const Requests& requests, const std::string& target, const core::ScrapeContext& ctx, std::string_view kind,
              Read&& read) -> decltype(read(std::string_view())) {
  auto answer = requests.Get(target, ctx);
  if (!answer) return errors::Fail(errors::Wrap(answer.error(), fmt::format("failed to get {} list", kind)));
  auto status = read(*answer);
  if (!status) return errors::Fail(errors::Wrap(status.error(), fmt::format("failed to parse {} output", kind)));
  return status;
}

// A kind that is one listing, read from the service: GET target, then read.
template <typename Status>
class RestListing final : public core::Source<Status> {
 public:
  using Reader = errors::Result<Status> (*)(std::string_view answer);
  RestListing(Requests requests, std::string target, std::string_view kind, Reader read)
      : requests_(std::move(requests)), target_(std::move(target)), kind_(kind), read_(read) {}
  errors::Result<Status> Read(const core::ScrapeContext& ctx) const override {
    return ReadList(requests_, target_, ctx, kind_, read_);
  }

 private:
  Requests requests_;
  std::string target_;
  std::string_view kind_;
  Reader read_;
};

// The service's containers: the listing, the statistics of all in one
// request and the inspections several in flight, beside the statistics.
// Logs to log; parses with parsers lent by parsers.
std::shared_ptr<const container::PartialSource> NewRestContainers(Requests requests, logger::Logger& log,
                                                                  std::shared_ptr<core::ParserPool> parsers,
                                                                  container::NameFilter keep, bool withLabels);
// The service's pods: the listing, then the inspections several in flight.
std::shared_ptr<const pod::Source> NewRestPods(Requests requests, logger::Logger& log,
                                               std::shared_ptr<core::ParserPool> parsers);

}  // namespace corvath::metrics
