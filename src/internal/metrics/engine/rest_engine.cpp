#include "internal/metrics/engine/rest_engine.h"

#include <memory>
#include <string_view>

#include "internal/metrics/engine/kinds.h"
#include "internal/metrics/rest/sources.h"
#include "pkg/restclient/client.h"

namespace corvath::metrics {

using restclient::Client;

// Requests are cheap to have in flight together: the kinds are read at
// once, bounded by the scrape's time-out and shared between scrapes.
std::shared_ptr<Engine> NewRestEngine(const EngineSettings& settings, const Loggers& logs,
                                      std::shared_ptr<clock::Clock> clock) {
  auto budget = NewAnswerBudget(settings);
  // The client's deleter holds the budget, which must outlive the client.
  auto client = std::shared_ptr<Client>(
      new Client(settings.socket, restclient::Options{.timeout = settings.timeout,
                                                      .maxAnswer = settings.maxOutput,
                                                      .maxConnections = kRestConnections,
                                                      .service = "the engine's REST service",
                                                      .budget = budget.get(),
                                                      .peerUid = settings.socketOwner}),
      [budget](Client* c) { delete c; });
  const SourceInputs kit{
      .settings = settings,
      .logs = logs,
      .parsers = std::make_shared<core::ParserPool>(),
      .clock = std::move(clock),
      .requests = [&](std::string_view kind) { return Requests(client, ObserverOf(settings.observe, kind)); },
  };
  return std::make_shared<SourceEngine>(
      MakeSources(settings.disabledKinds, [&](const auto& kind) { return kind.rest.f(kind.name, kit); }), true);
}

}  // namespace corvath::metrics
