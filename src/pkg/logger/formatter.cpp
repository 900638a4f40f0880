#include "pkg/logger/formatter.h"

#include <absl/time/time.h>

#include <variant>

#include "pkg/format/escape.h"

namespace corvath::logger::formatter {
namespace {

// Control characters as escapes, so that logged text (engine names, IDs and
// error texts among it) cannot start a line of its own or steer a terminal;
// bytes that are not UTF-8 pass on as they are.
constexpr format::EscapePolicy kLogValue{.named = format::kNamedNewline | format::kNamedReturn | format::kNamedTab,
                                         .controls = format::ControlHex::kTwoDigits,
                                         .c1AsUnicode = true};
// A message keeps its folded lines: multi-line error texts indent their
// further lines, and an indented line cannot pass for an entry of its own.
constexpr format::EscapePolicy kLogMessage = [] {
  format::EscapePolicy p = kLogValue;
  p.keepFolds = true;
  return p;
}();

std::string Escaped(std::string_view s) { return format::Escaped<kLogValue>(s); }

// Line ends that close a message only add empty lines, which forge nothing;
// they stay as they are, and so do folded lines.
std::string EscapedMessage(std::string_view message) {
  size_t body = message.find_last_not_of('\n');
  body = body == std::string_view::npos ? 0 : body + 1;
  std::string out;
  out.reserve(message.size());
  format::AppendEscaped<kLogMessage>(out, message.substr(0, body));
  out.append(message.substr(body));
  return out;
}

void ReplaceFirst(std::string& s, std::string_view placeholder, std::string_view with) {
  auto pos = s.find(placeholder);
  if (pos != std::string::npos) s.replace(pos, placeholder.size(), with);
}

// The field's text, or nothing for kinds the line leaves out.
std::optional<std::string> FieldText(const FieldValue& value) {
  struct Visitor {
    std::optional<std::string> operator()(const std::string& s) const { return Escaped(s); }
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
  ReplaceFirst(line, "%message%", EscapedMessage(entry.message));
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
