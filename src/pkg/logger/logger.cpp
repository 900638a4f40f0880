/*
 * Turns log calls into single lines and writes them out. An entry that passes the level check is
 * stamped with the time, then formatted and written under the logger's mutex, so lines from
 * several threads never interleave within one logger. The key=value formatter builds its line pair
 * by pair, quoting values where needed. The formatter and writer can be swapped at run time under
 * that same mutex, while the level is an atomic read without it.
 */
#include "pkg/logger/logger.h"

#include <absl/time/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pkg/format/format.h"

namespace corvath::logger {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
    case Level::Error: return "ERROR";
    case Level::Warning: return "WARNING";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

errors::Result<size_t> FdWriter::Write(std::string_view bytes) {
  size_t done = 0;
  // write may accept only part of the buffer: if 60 of 100 bytes go out, the next round offers the
  // remaining 40 from offset 60. An empty input makes no call and returns 0.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      return errors::Fail(std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

std::string RFC3339(TimePoint t) {
  std::string s = absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", absl::FromChrono(t), absl::LocalTimeZone());
  // Any local zone whose offset is zero at t gets the Z, not just UTC itself; the six characters
  // replaced are "+00:00".
  if (s.ends_with("+00:00")) s.replace(s.size() - 6, 6, "Z");
  return s;
}

std::string TimeString(TimePoint t) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", absl::FromChrono(t), absl::LocalTimeZone());
}

namespace {

// An empty value needs no quotes and prints as a bare "key=". A colon does, so the time pair is
// always quoted.
bool NeedsQuoting(std::string_view s) {
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

std::string ValueText(const FieldValue& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return format::FormatFloat(d); }
    std::string operator()(TimePoint t) const { return TimeString(t); }
    std::string operator()(const errors::Error& e) const { return e.Text(); }
  };
  return std::visit(Visitor{}, v);
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  // The separator depends on out being empty, so whichever pair comes first, time or level, gets
  // no leading space.
  if (!out.empty()) out += ' ';
  out.append(key);
  out += '=';
  if (NeedsQuoting(value)) {
    out += format::Quote(value);
  } else {
    out.append(value);
  }
}

}  // namespace

std::string TextFormatter::Format(const Entry& entry) const {
  std::string out;
  if (!disableTimestamp_) AppendPair(out, "time", RFC3339(entry.time));
  AppendPair(out, "level", LevelText(entry.level));
  if (!entry.message.empty()) AppendPair(out, "msg", entry.message);
  std::vector<const Field*> sorted;
  sorted.reserve(entry.fields.size());
  for (const auto& f : entry.fields) sorted.push_back(&f);
  // Sorts pointers, as the entry is const and its fields stay in place. Stable, so fields sharing
  // a key are all printed, in the order they were given.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) { return a->key < b->key; });
  for (const Field* f : sorted) AppendPair(out, f->key, ValueText(f->value));
  out += '\n';
  return out;
}

Logger::Logger(std::shared_ptr<Writer> out, std::shared_ptr<Formatter> formatter, Level level)
    : level_(level), out_(std::move(out)), formatter_(std::move(formatter)) {}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void Logger::SetFormatter(std::shared_ptr<Formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

void Logger::SetReportCaller(bool on) {
  std::lock_guard lock(mu_);
  reportCaller_ = on;
}

void Logger::Log(Level level, std::string_view message, Fields fields, std::source_location loc) {
  // Checked before the lock and before the message is copied, so a disabled level costs little
  // more than an atomic load.
  if (!IsLevelEnabled(level)) return;
  Entry entry{level, std::chrono::system_clock::now(), std::string(message), std::move(fields), std::nullopt};
  std::lock_guard lock(mu_);
  if (reportCaller_) entry.caller = loc;
  std::string line = formatter_->Format(entry);
  auto written = out_->Write(line);
  if (!written) {
    // Reported straight to stderr: logging it through this logger would lock mu_ a second time on
    // the same thread.
    std::fprintf(stderr, "Failed to write to log, %s\n", written.error().what());
  }
}

std::unique_ptr<Logger> NewStartupLogger() {
  return std::make_unique<Logger>(std::make_shared<FdWriter>(2), std::make_shared<TextFormatter>(false), Level::Info);
}

}  // namespace corvath::logger
