#pragma once

#include <memory>
#include <source_location>
#include <string_view>

#include "pkg/logger/logger.h"

namespace corvath::logger {

// The entry's first step for its logger: key=value form without time
// stamps, level info.
void InitDefaultLog(Logger& log);

// With an output (the rotating file, or standard error): service line form,
// caller reporting, the output as log's only output. Then sets the minimum level from levelText ("debug", "info",
// "warn" in any case; anything else means warning, with two warnings logged).
void Init(Logger& log, std::shared_ptr<Writer> output, std::string_view levelText);

// Writes text to standard output as it is, then logs it at info on log.
void LogOutput(Logger& log, std::string_view text, std::source_location loc = std::source_location::current());

}  // namespace corvath::logger
