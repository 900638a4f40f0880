#pragma once

#include <string>

#include "pkg/logger/logger.h"

// The service's log-line form: one line per entry built from a template.
namespace corvath::logger::formatter {

inline constexpr const char* kDefaultLogFormat = "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

// Placeholders: %time%, %levelname%, %filename%, %lineno%, %message% and
// %extends% (the entry's string, integer, boolean and time fields as
// "key=value "; other kinds are left out). Each is replaced once. Control
// characters in the message and in field values are written as escapes
// (\n, \t, \x1b, \u0085); in the message, line ends that close it and
// line ends followed by a space or tab (indented further lines) stay.
struct Formatter : public logger::Formatter {
  // strftime-style layout (absl::FormatTime) of the entry's local time;
  // empty: RFC 3339 with nanoseconds, trailing zeros trimmed, "Z" for UTC.
  std::string TimestampFormat;
  // The line template; empty: kDefaultLogFormat.
  std::string LogFormat;

  std::string Format(const Entry& entry) const override;
};

// RFC 3339 with the fraction of a second trimmed of trailing zeros
// ("2024-05-01T10:20:30.5+02:00", "2024-05-01T08:20:30Z").
std::string RFC3339Nano(TimePoint t);

}  // namespace corvath::logger::formatter
