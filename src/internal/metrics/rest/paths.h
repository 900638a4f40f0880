#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/collectors/container/parser.h"

// Request targets of the engine's REST service: what the engine serves
// where, for every kind. The kinds' readers know only the answers, the
// client that sends them knows no engine.
namespace corvath::metrics {

// The versioned base of the engine's own API, served by Podman 4 and 5.
inline constexpr std::string_view kLibpodBase = "/v4.0.0/libpod";

// text with every byte but [A-Za-z0-9_-] percent-encoded, fit for one path
// segment or one query value: an engine-given ID can never change which
// endpoint is asked (no "/", "..", "?" or "&" get through).
std::string EscapeSegment(std::string_view text);

std::string ContainersTarget();  // containers/json?all=true
// The same, of the containers with these whole IDs alone.
std::string ContainersTarget(const std::vector<std::string>& ids);
// containers/stats?stream=false restricted to every container of status.
std::string ContainerStatsTarget(const container::Status& status);
// containers/stats?stream=true&interval=N: every container's, every interval.
std::string ContainerStatsStreamTarget(std::chrono::seconds interval);
std::string ContainerTarget(std::string_view id);  // containers/{id}/json
std::string PodsTarget();                          // pods/json
std::string PodTarget(std::string_view id);        // pods/{id}/json
// A fixed path of the API, such as "images/json" for a kind's listing.
std::string ApiTarget(std::string_view path);
std::string EventsTarget(std::string_view since);  // events?stream=true&since=S

}  // namespace corvath::metrics
