#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

// The bounds of the engine's work and who is told of it, for every source.
namespace corvath::metrics::core {

// Every engine command gets this deadline.
inline constexpr std::chrono::seconds kEngineTimeout{30};
// The largest answer accepted from one engine command unless configured.
inline constexpr std::size_t kDefaultMaxOutput = std::size_t{64} << 20;

// Told of every engine command or request as it ends: whether it succeeded
// and how long it took, in seconds. Called from any thread.
using WorkObserver = std::function<void(bool ok, double seconds)>;

}  // namespace corvath::metrics::core
