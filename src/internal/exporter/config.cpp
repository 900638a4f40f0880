/*
 * Reads the configuration file whole through the shared file helper, with nonBlocking set.
 */
#include "internal/exporter/config.h"

#include "pkg/files/files.h"

namespace corvath::exporter {

errors::Result<std::string> ReadConfigFile(const std::string& path) {
  return files::ReadWholeFile(path, {.nonBlocking = true});
}

}  // namespace corvath::exporter
