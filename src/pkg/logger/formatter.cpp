#include "pkg/logger/formatter.h"

#include <absl/time/time.h>

#include <variant>

namespace corvath::logger::formatter {
namespace {

void ReplaceFirst(std::string& s, std::string_view placeholder, std::string_view with) {
  auto pos = s.find(placeholder);
  if (pos != std::string::npos) s.replace(pos, placeholder.size(), with);
}

// The field's text, or nothing for kinds the line leaves out.
std::optional<std::string> FieldText(const FieldValue& value) {
  struct Visitor {
    std::optional<std::string> operator()(const std::string& s) const { return s; }
    std::optional<std::string> operator()(int64_t i) const { return std::to_string(i); }
    std::optional<std::string> operator()(bool b) const { return b ? "true" : "false"; }
    std::optional<std::string> operator()(TimePoint t) const { return TimeString(t); }
    std::optional<std::string> operator()(double) const { return std::nullopt; }
    std::optional<std::string> operator()(const errors::Error&) const { return std::nullopt; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace

std::string RFC3339Nano(TimePoint t) {
  std::string s = absl::FormatTime("%Y-%m-%dT%H:%M:%E*S%Ez", absl::FromChrono(t), absl::LocalTimeZone());
  if (s.ends_with("+00:00")) s.replace(s.size() - 6, 6, "Z");
  return s;
}

std::string Formatter::Format(const Entry& entry) const {
  std::string line = LogFormat.empty() ? std::string(kDefaultLogFormat) : LogFormat;
  std::string time = TimestampFormat.empty()
                         ? RFC3339Nano(entry.time)
                         : absl::FormatTime(TimestampFormat, absl::FromChrono(entry.time), absl::LocalTimeZone());
  ReplaceFirst(line, "%time%", time);
  ReplaceFirst(line, "%message%", entry.message);
  ReplaceFirst(line, "%levelname%", LevelName(entry.level));
  if (entry.caller) {
    ReplaceFirst(line, "%lineno%", std::to_string(entry.caller->line()));
    ReplaceFirst(line, "%filename%", entry.caller->file_name());
  } else {
    ReplaceFirst(line, "[%filename%:%lineno%]", "");
  }
  // All fields go in at once, so a value that happens to contain a
  // placeholder is never expanded itself.
  std::string extends;
  for (const auto& field : entry.fields) {
    if (auto text = FieldText(field.value)) extends += field.key + "=" + *text + " ";
  }
  ReplaceFirst(line, "%extends%", extends);
  return line;
}

}  // namespace corvath::logger::formatter
