#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.h"

// Captures what a Logger writes: the entries themselves (so field types can
// be checked) and the lines the key=value formatter makes of them.
namespace corvath::testsupport {

class StringWriter : public logger::Writer {
 public:
  errors::Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    text.append(bytes);
    return bytes.size();
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

class RecordingFormatter : public logger::Formatter {
 public:
  std::string Format(const logger::Entry& entry) const override {
    std::lock_guard lock(mu);
    entries.push_back(entry);
    return logger::TextFormatter(true).Format(entry);
  }
  std::vector<logger::Entry> Entries() const {
    std::lock_guard lock(mu);
    return entries;
  }
  mutable std::mutex mu;
  mutable std::vector<logger::Entry> entries;
};

struct LogCapture {
  std::shared_ptr<StringWriter> writer = std::make_shared<StringWriter>();
  std::shared_ptr<RecordingFormatter> formatter = std::make_shared<RecordingFormatter>();

  // A fresh logger of its own.
  logger::Logger MakeLogger(logger::Level level = logger::Level::Debug) {
    return logger::Logger(writer, formatter, level);
  }
  // Points an existing logger (the process-wide one) here.
  void Attach(logger::Logger& log, logger::Level level = logger::Level::Debug) {
    log.SetOutput(writer);
    log.SetFormatter(formatter);
    log.SetLevel(level);
  }
  std::vector<logger::Entry> Entries() const { return formatter->Entries(); }
  std::string Lines() const { return writer->Text(); }
};

inline const logger::FieldValue* FindField(const logger::Entry& e, std::string_view key) {
  for (const auto& f : e.fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

}  // namespace corvath::testsupport
