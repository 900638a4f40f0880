#pragma once

#include <absl/time/time.h>

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace corvath::metrics::system {

// Version texts of the engine and its helpers; empty when not reported.
struct Status {
  std::string APIVersion;
  std::string BuildahVersion;
  std::string ConmonVersion;
  std::string RuntimeVersion;
  absl::Time Timestamp;  // when the reading began
};

class Parser {
 public:
  virtual ~Parser() = default;
  // Reads "system info" JSON output; there is no text form to fall back to.
  virtual errors::Result<Status> Parse(std::string_view output) const = 0;
};

class defaultParser : public Parser {
 public:
  errors::Result<Status> Parse(std::string_view output) const override;
};

// "conmon version 2.1.10, commit: abc" -> "2.1.10"; other texts unchanged.
std::string extractConmonVersion(std::string_view text);
// The first line of the runtime's version text.
std::string extractRuntimeVersion(std::string_view text);

}  // namespace corvath::metrics::system
