/*
 * Runs the engine tool, letting one path set at start-up replace whatever default the caller
 * names.
 */
#include "internal/metrics/collectors/core/engine.h"

#include "pkg/exec/exec.h"

namespace corvath::metrics::core {
namespace {
std::string g_podmanPath;
}

void SetPodmanPath(std::string path) { g_podmanPath = std::move(path); }

// The reference may be to defaultTool itself, so that argument must outlive its use.
const std::string& PodmanPath(const std::string& defaultTool) {
  return g_podmanPath.empty() ? defaultTool : g_podmanPath;
}

errors::Result<std::string> RunEngine(const std::string& defaultTool, const std::vector<std::string>& args,
                                      std::optional<std::chrono::nanoseconds> timeout) {
  return exec::Run(PodmanPath(defaultTool), args, timeout);
}

}  // namespace corvath::metrics::core
