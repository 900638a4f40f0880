#include "internal/metrics/tool/tool.h"

#include <chrono>

#include "internal/metrics/collectors/core/util.h"

namespace corvath::metrics::tool {

errors::Result<exec::Output> Tool::Run(const std::vector<std::string>& args, const ScrapeContext& ctx) const {
  const auto start = std::chrono::steady_clock::now();
  auto ran = exec::Run(path_, args,
                       exec::Options{.timeout = timeout_, .deadline = ctx.deadline, .maxOutput = maxOutput_,
                                     .budget = budget_.get(), .stop = ctx.stop, .nice = nice_});
  if (observe_) {
    observe_(ran && ran->exitStatus == 0,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return ran;
}

errors::Result<std::string> Tool::Output(const std::vector<std::string>& args, const ScrapeContext& ctx) const {
  auto ran = Run(args, ctx);
  if (!ran) return errors::Fail(ran.error());
  if (auto ok = ran->Status(); !ok) return errors::Fail(ok.error());
  return std::move(ran->text);
}

}  // namespace corvath::metrics::tool
