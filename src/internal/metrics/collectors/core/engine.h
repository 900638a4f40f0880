#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace corvath::metrics::core {

// Every engine command gets this deadline.
inline constexpr std::chrono::seconds kEngineTimeout{30};

// Names the engine tool every collector runs instead of its default. Called
// at most once during start-up, before anything scrapes.
void SetPodmanPath(std::string path);

// The tool a collector whose default is defaultTool runs.
const std::string& PodmanPath(const std::string& defaultTool);

// Runs the engine tool with args and gives back its standard output.
errors::Result<std::string> RunEngine(const std::string& defaultTool, const std::vector<std::string>& args,
                                      std::optional<std::chrono::nanoseconds> timeout);

}  // namespace corvath::metrics::core
