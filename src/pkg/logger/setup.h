#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"

namespace corvath::logger {

class FileRotator;

// The entry's first step for its logger: key=value form without time
// stamps, level info.
void InitDefaultLog(Logger& log);

// With a rotator: service line form, caller reporting, the rotator as log's
// only output. Then sets the minimum level from levelText ("debug", "info",
// "warn" in any case; anything else means warning, with two warnings logged).
void Init(Logger& log, std::shared_ptr<FileRotator> rotator, std::string_view levelText);

// Writes text to standard output as it is, then logs it at info on log.
void LogOutput(Logger& log, std::string_view text, std::source_location loc = std::source_location::current());

// Byte count of a size text such as "10MB", "1.5 gb" or "10MiB": a number
// (digits, "." and "," as thousands separators) and a unit among b, k(b),
// ki(b), m(b), mi(b), ... e(b), ei(b) in any case, 1000- or 1024-based.
errors::Result<uint64_t> ParseSize(std::string_view text);

}  // namespace corvath::logger
