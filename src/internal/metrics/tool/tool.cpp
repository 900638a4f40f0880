#include "internal/metrics/tool/tool.h"

#include <chrono>

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::tool {

exec::Options Tool::OptionsFor(const ScrapeContext& ctx) const {
  return exec::Options{.timeout = timeout_, .deadline = ctx.deadline, .maxOutput = maxOutput_,
                       .budget = budget_.get(), .stop = ctx.stop, .nice = nice_};
}

void Tool::Observe(const errors::Result<exec::Output>& ran, std::chrono::steady_clock::time_point start) const {
  if (observe_) {
    observe_(ran && ran->exitStatus == 0,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

errors::Result<exec::Output> Tool::Run(const std::vector<std::string>& args, const ScrapeContext& ctx) const {
  const auto start = std::chrono::steady_clock::now();
  auto ran = exec::Run(path_, args, OptionsFor(ctx));
  Observe(ran, start);
  return ran;
}

// Runs the command itself rather than through Run: a listing's path to the
// engine stays one call shorter.
errors::Result<std::string> Tool::Output(const std::vector<std::string>& args, const ScrapeContext& ctx) const {
  const auto start = std::chrono::steady_clock::now();
  auto ran = exec::Run(path_, args, OptionsFor(ctx));
  Observe(ran, start);
  if (!ran) return errors::Fail(ran.error());
  if (auto ok = ran->Status(); !ok) return errors::Fail(ok.error());
  return std::move(ran->text);
}

}  // namespace corvath::metrics::tool
