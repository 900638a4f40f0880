#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "pkg/errors/errors.h"

namespace corvath::logger {

// Most severe first; an entry is written when its level is at most the
// logger's minimum level in this order.
enum class Level : int { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "PANIC" ... "TRACE"; "UNKNOWN" for anything else.
std::string_view LevelName(Level level);
// "panic" ... "trace", as the key=value form prints it.
std::string_view LevelText(Level level);

using TimePoint = std::chrono::system_clock::time_point;
using FieldValue = std::variant<std::string, int64_t, bool, double, TimePoint, errors::Error>;

// A named value attached to an entry.
struct Field {
  std::string key;
  FieldValue value;

  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Field(std::string k, T v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  template <typename T>
    requires std::is_floating_point_v<T>
  Field(std::string k, T v) : key(std::move(k)), value(static_cast<double>(v)) {}
  Field(std::string k, TimePoint v) : key(std::move(k)), value(v) {}
  Field(std::string k, errors::Error v) : key(std::move(k)), value(std::move(v)) {}
};
using Fields = std::vector<Field>;

struct Entry {
  Level level = Level::Info;
  TimePoint time;
  std::string message;
  Fields fields;
  // Set only when the logger reports callers.
  std::optional<std::source_location> caller;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const Entry& entry) const = 0;
};

// Where formatted lines go. Called under the logger's lock only.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Result<size_t> Write(std::string_view bytes) = 0;
};

// Writes to a file descriptor the logger does not own (stderr by default).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd = 2) : fd_(fd) {}
  errors::Result<size_t> Write(std::string_view bytes) override;

 private:
  int fd_;
};

// The key=value line form: time (RFC 3339, optional), level, msg, then the
// fields sorted by key; values quoted when they hold anything but ASCII
// letters, digits and - . / @ ^ _ +.
class TextFormatter : public Formatter {
 public:
  explicit TextFormatter(bool disableTimestamp = false) : disableTimestamp_(disableTimestamp) {}
  std::string Format(const Entry& entry) const override;

 private:
  bool disableTimestamp_;
};

// Texts of time values as the log lines print them.
std::string RFC3339(TimePoint t);     // 2024-05-01T10:20:30+02:00, Z for UTC
std::string TimeString(TimePoint t);  // 2024-05-01 10:20:30.5 +0200 CEST

// A levelled logger; formats and writes each entry under one lock.
class Logger {
 public:
  Logger(std::shared_ptr<Writer> out, std::shared_ptr<Formatter> formatter, Level level);

  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool IsLevelEnabled(Level level) const { return static_cast<int>(level) <= static_cast<int>(GetLevel()); }

  void SetOutput(std::shared_ptr<Writer> out);
  void SetFormatter(std::shared_ptr<Formatter> formatter);
  void SetReportCaller(bool on);

  void Log(Level level, std::string_view message, Fields fields = {},
           std::source_location loc = std::source_location::current());
  void Error(std::string_view message, Fields fields = {}, std::source_location loc = std::source_location::current()) {
    Log(Level::Error, message, std::move(fields), loc);
  }
  void Warn(std::string_view message, Fields fields = {}, std::source_location loc = std::source_location::current()) {
    Log(Level::Warning, message, std::move(fields), loc);
  }
  void Info(std::string_view message, Fields fields = {}, std::source_location loc = std::source_location::current()) {
    Log(Level::Info, message, std::move(fields), loc);
  }
  void Debug(std::string_view message, Fields fields = {}, std::source_location loc = std::source_location::current()) {
    Log(Level::Debug, message, std::move(fields), loc);
  }

 private:
  std::atomic<Level> level_;
  std::mutex mu_;
  std::shared_ptr<Writer> out_;
  std::shared_ptr<Formatter> formatter_;
  bool reportCaller_ = false;
};

// The form a process logs in until it is configured: key=value with time
// stamps on standard error at level info.
std::unique_ptr<Logger> NewStartupLogger();

}  // namespace corvath::logger
