#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace corvath::exec {

// Runs program (a path, or a name looked up in PATH) with args and gives back
// its whole standard output. Standard error goes to /dev/null, standard input
// reads /dev/null, no other descriptor of ours reaches the child, and the
// child inherits the environment. With a timeout the child is killed with
// SIGKILL when it runs out; the child is always reaped.
// Failure texts: "exit status N", "signal: killed" (or the signal's name),
// and for a program that cannot start the platform's description.
errors::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args,
                                std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

// Kills every child Run is still waiting for. Called when the process ends so
// that no engine command outlives the service.
void KillAll();

}  // namespace corvath::exec
