#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/metrics/collectors/core/scrape_context.h"
#include "internal/metrics/collectors/core/util.h"
#include "pkg/errors/errors.h"
#include "pkg/restclient/client.h"

// The engine's event stream: what one event says, and the two ways of
// following the stream (the tool's `events` command, the REST service's
// events endpoint).
namespace corvath::metrics {

// One engine event, as far as the kept state needs it.
struct EngineEvent {
  std::string type;    // "container", "pod", "image", "volume", ...
  std::string status;  // "create", "start", "remove", ...
  std::string id;      // whole; empty when the event has none (a volume's)
  std::string name;
  std::string podID;   // a container's pod, when it has one
  std::optional<absl::Time> time = std::nullopt;
};

// Reads one line of `podman events --format json` or of the REST service's
// stream; a line that is not an event object fails.
errors::Result<EngineEvent> ParseEvent(core::JSONParser& parser, std::string_view line);

// The `since` value that replays every event from just before t on: the
// engine reads times coarser than their nanoseconds, and an event seen twice
// does no harm where one missed would.
std::string SinceText(absl::Time t);

// GETs target on client as a stream of lines and hands on each one that is
// not empty, as Client::Stream does its pieces; a line longer than maxLine
// ends it, failing with "<what> line longer than the limit of N bytes".
errors::Result<> StreamLines(restclient::Client& client, std::string_view target, std::size_t maxLine,
                             std::string_view what, const std::stop_token& stop, const std::function<void()>& onUp,
                             const std::function<void(std::string_view line)>& onLine);

// A container as the cheap listing gives it.
struct ListedContainer {
  std::string id;  // whole
  std::string name;
};

// Where events come from.
class EventFeed {
 public:
  virtual ~EventFeed() = default;
  // Follows the engine's events after since until the stream ends (success)
  // or fails, or the stop is requested. onUp is called once the stream is
  // known to flow, onLine with every line.
  virtual errors::Result<> Follow(const std::string& since, const std::stop_token& stop,
                                  const std::function<void()>& onUp,
                                  const std::function<void(std::string_view line)>& onLine) = 0;
  // Every container the engine has, by whole ID and name, listed without
  // inspecting any, within ctx: events can be lost (a truncated event log),
  // and this is what the kept containers are checked against. A feed that
  // cannot list them fails.
  [[nodiscard]] virtual errors::Result<std::vector<ListedContainer>> ContainerIDs(const core::ScrapeContext& ctx);
};

// `program events --format json --since S`, a line longer than maxLine
// ending it. The child counts as flowing once it printed or ran quietly for
// a second. Container IDs: `program ps -a --no-trunc --format '{{.ID}} {{.Names}}'`.
std::unique_ptr<EventFeed> NewToolEventFeed(std::string program, std::size_t maxLine);
// GET events?stream=true&since=S on client, a line longer than maxLine
// ending it; flowing once the service answered. Container IDs: the "Id" and
// first of "Names" of each container of containers/json?all=true.
std::unique_ptr<EventFeed> NewRestEventFeed(std::shared_ptr<restclient::Client> client, std::size_t maxLine);

}  // namespace corvath::metrics
