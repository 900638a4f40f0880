#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"

namespace corvath::settings {

// Decodes the engine-scrape keys (scrape_uri, insecure) of the first YAML
// document of text into settings, as DecodeConfig does for the rest.
errors::Result<> DecodeSettings(std::string_view text, config::Settings& settings);

// Decodes the first YAML document of the file at path (the --config file)
// into record; a missing file is logged on log and leaves record as it is. A file without
// any document gives the error "EOF". On any error record is left as it was.
errors::Result<> Unpack(const std::string& path, config::Settings& record, logger::Logger& log);

}  // namespace corvath::settings
