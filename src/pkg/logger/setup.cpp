#include "pkg/logger/setup.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>

#include "pkg/logger/filerotator.h"
#include "pkg/logger/formatter.h"

namespace corvath::logger {

void InitDefaultLog(Logger& log) {
  Init(log, nullptr, "info");
  log.SetFormatter(std::make_shared<TextFormatter>(true));
}

void Init(Logger& log, std::shared_ptr<FileRotator> rotator, std::string_view levelText) {
  if (rotator) {
    log.SetReportCaller(true);
    log.SetFormatter(std::make_shared<formatter::Formatter>());
    log.SetOutput(std::move(rotator));
  }
  std::string level(levelText);
  for (char& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (level == "debug") {
    log.SetLevel(Level::Debug);
  } else if (level == "info") {
    log.SetLevel(Level::Info);
  } else if (level == "warn") {
    log.SetLevel(Level::Warning);
  } else {
    log.SetLevel(Level::Warning);
    log.Warn(fmt::format("unknown log level: {}, use default level: warn", level));
    log.Warn("support level is [debug,info,warn]");
  }
}

void LogOutput(Logger& log, std::string_view text, std::source_location loc) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  log.Log(Level::Info, text, {}, loc);
}

namespace {

struct SizeUnit {
  std::string_view name;
  double bytes;
};

constexpr double kK = 1000.0, kKi = 1024.0;
constexpr SizeUnit kSizeUnits[] = {
    {"", 1},
    {"b", 1},
    {"k", kK},
    {"kb", kK},
    {"ki", kKi},
    {"kib", kKi},
    {"m", kK * kK},
    {"mb", kK * kK},
    {"mi", kKi * kKi},
    {"mib", kKi * kKi},
    {"g", kK * kK * kK},
    {"gb", kK * kK * kK},
    {"gi", kKi * kKi * kKi},
    {"gib", kKi * kKi * kKi},
    {"t", kK * kK * kK * kK},
    {"tb", kK * kK * kK * kK},
    {"ti", kKi * kKi * kKi * kKi},
    {"tib", kKi * kKi * kKi * kKi},
    {"p", kK * kK * kK * kK * kK},
    {"pb", kK * kK * kK * kK * kK},
    {"pi", kKi * kKi * kKi * kKi * kKi},
    {"pib", kKi * kKi * kKi * kKi * kKi},
    {"e", kK * kK * kK * kK * kK * kK},
    {"eb", kK * kK * kK * kK * kK * kK},
    {"ei", kKi * kKi * kKi * kKi * kKi * kKi},
    {"eib", kKi * kKi * kKi * kKi * kKi * kKi},
};

// A decimal number with an optional fraction: "10", "1.5", "1.", ".5".
std::optional<double> ReadNumber(const std::string& s) {
  size_t digits = 0, dots = 0;
  for (char c : s) {
    if (c == '.') ++dots;
    else ++digits;
  }
  if (digits == 0 || dots > 1) return std::nullopt;
  return std::strtod(s.c_str(), nullptr);
}

}  // namespace

errors::Result<uint64_t> ParseSize(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.' || text[end] == ',')) {
    ++end;
  }
  std::string number;
  for (char c : text.substr(0, end)) {
    if (c != ',') number += c;
  }
  auto value = ReadNumber(number);
  if (!value) return errors::Fail(fmt::format("parsing size number \"{}\": invalid syntax", number));

  std::string_view rest = text.substr(end);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
  std::string unit(rest);
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  for (const auto& u : kSizeUnits) {
    if (u.name != unit) continue;
    double bytes = *value * u.bytes;
    if (bytes >= 18446744073709551616.0) return errors::Fail(fmt::format("too large: {}", text));
    return static_cast<uint64_t>(bytes);
  }
  return errors::Fail(fmt::format("unhandled size name: {}", unit));
}

}  // namespace corvath::logger
