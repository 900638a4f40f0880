// Placeholder until the logging set-up lands.
#include "pkg/logger/setup.h"

namespace corvath::logger {
void InitDefaultLog() { StandardLogger().SetFormatter(std::make_shared<TextFormatter>(true)); }
void Init(std::shared_ptr<FileRotator>, std::string_view) {}
void LogOutput(std::string_view) {}
errors::Result<uint64_t> ParseSize(std::string_view) { return 0; }
}  // namespace corvath::logger
