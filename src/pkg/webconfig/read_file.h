#pragma once

#include <string>

#include "pkg/errors/errors.h"

namespace corvath::webconfig {

// The whole file (16 MiB at most), or "open PATH: reason" / "read PATH: reason".
[[nodiscard]] errors::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace corvath::webconfig
