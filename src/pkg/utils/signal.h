#pragma once

#include <functional>

namespace corvath::logger {
class Logger;
}

namespace corvath::utils {

// Blocks SIGINT and SIGTERM in the calling thread and every thread started
// after it, so that only HandleSignals receives them. Called first in main.
void BlockStopSignals();

// Waits for the first SIGINT or SIGTERM, logs it on log, calls callback once
// and returns.
void HandleSignals(const std::function<void()>& callback, logger::Logger& log);

}  // namespace corvath::utils
