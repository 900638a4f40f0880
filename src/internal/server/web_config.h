#pragma once

#include <string>

#include "pkg/errors/errors.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/logger/logger.h"

namespace corvath::server {

// Reads the web configuration file at path and sets options to serve as it
// asks: TLS with certificates re-read when they change, basic auth on every
// path, the extra headers. Re-reads and refused credentials are logged on
// log, which must outlive the serving. The error names the file and the
// reason.
[[nodiscard]] errors::Result<> ApplyWebConfig(const std::string& path, httpserver::ServerOptions& options,
                                              logger::Logger& log);

}  // namespace corvath::server
