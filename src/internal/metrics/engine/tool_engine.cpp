/*
 * Assembles an engine whose sources run the command-line tool, one for each kind that is not
 * disabled, all drawing on one answer budget.
 */
#include "internal/metrics/engine/tool_engine.h"

#include <memory>
#include <string_view>

#include "internal/metrics/engine/kinds.h"

namespace corvath::metrics {

// Fast mode batches and overlaps the tool's commands.
std::shared_ptr<Engine> NewToolEngine(const EngineSettings& settings, const Loggers& logs,
                                      std::shared_ptr<clock::Clock> clock) {
  const bool fast = settings.mode == EngineMode::Fast;
  auto budget = NewAnswerBudget(settings);
  // kit refers to settings and logs, and its tool lambda captures locals by reference, so neither
  // may be kept beyond this function. That holds because MakeSources calls each row's piece before
  // returning, and each Tool is handed over by value.
  const SourceInputs kit{
      .settings = settings,
      .logs = logs,
      .parsers = std::make_shared<core::ParserPool>(),
      .clock = std::move(clock),
      .fast = fast,
      .tool =
          [&](std::string_view kind, const char* fallback) {
            tool::Tool t(ToolPath(settings, fallback), settings.timeout, settings.maxOutput, settings.nice, budget);
            t.ObserveWith(ObserverOf(settings.observe, kind));
            return t;
          },
  };
  return std::make_shared<SourceEngine>(
      MakeSources(settings.disabledKinds, [&](const auto& kind) { return kind.tool.f(kind.name, kit); }), fast);
}

}  // namespace corvath::metrics
