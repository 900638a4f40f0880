/*
 * Keeps log output in memory in two forms, so a test can assert on either. The formatter stores a
 * copy of each entry it is given and returns the text for it; the writer appends the bytes it
 * receives to one string. LogCapture shares one such pair with the loggers it makes or attaches,
 * so their output ends up together. Reads return copies.
 */
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.h"

// Captures what a Logger writes: the entries themselves (so levels and field
// types can be checked) and the key=value lines, without time stamps, that
// the formatter makes of them.
namespace corvath::testsupport {

class StringWriter : public logger::Writer {
 public:
  errors::Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return bytes.size();
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class RecordingFormatter : public logger::Formatter {
 public:
  std::string Format(const logger::Entry& entry) const override {
    std::lock_guard lock(mu_);
    // Stored before the text is made, under a lock apart from the writer's, so during logging
    // Entries() can be ahead of Text().
    entries_.push_back(entry);
    return logger::TextFormatter(true).Format(entry);
  }
  std::vector<logger::Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  // Mutable because Format is const in the interface yet has to record.
  mutable std::mutex mu_;
  mutable std::vector<logger::Entry> entries_;
};

class LogCapture {
 public:
  // A fresh logger of its own.
  logger::Logger MakeLogger(logger::Level level = logger::Level::Debug) const {
    return logger::Logger(writer_, formatter_, level);
  }
  // Points an existing logger here.
  void Attach(logger::Logger& log, logger::Level level = logger::Level::Debug) const {
    log.SetOutput(writer_);
    log.SetFormatter(formatter_);
    log.SetReportCaller(false);
    log.SetLevel(level);
  }

  std::vector<logger::Entry> Entries() const { return formatter_->Entries(); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : Entries()) out.push_back(e.message);
    return out;
  }
  std::string Text() const { return writer_->Text(); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    // An entry whose text holds a newline counts as several lines here.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::shared_ptr<StringWriter> writer_ = std::make_shared<StringWriter>();
  std::shared_ptr<RecordingFormatter> formatter_ = std::make_shared<RecordingFormatter>();
};

// First match wins; null when the key is absent. The pointer reaches into e, so keep the entry in
// a variable: one taken from a temporary Entries() result dangles after that statement.
inline const logger::FieldValue* FindField(const logger::Entry& e, std::string_view key) {
  for (const auto& f : e.fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

}  // namespace corvath::testsupport
