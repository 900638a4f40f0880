// Placeholder until the configuration readers land.
#include "internal/exporter/config.h"

namespace corvath::exporter {
namespace {
std::string g_configPath = "/etc/mireval/corvath.yaml";
}
void InitFlags() {}
const std::string& ConfigPath() { return g_configPath; }
errors::Result<> Unpack(config::Settings&) { return {}; }
}  // namespace corvath::exporter
