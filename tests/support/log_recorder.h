#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/logger/logger.h"

namespace corvath::testsupport {

// One entry as a logger was asked to write it.
struct LoggedEntry {
  logger::Level level;
  std::string message;
};

// Points the process-wide logger at a recorder (minimum level debug) for the
// life of the object, then puts back the start-up form on standard error.
class StandardLogRecorder {
 public:
  StandardLogRecorder() {
    auto& log = logger::StandardLogger();
    log.SetOutput(std::make_shared<Discard>());
    log.SetFormatter(recorder_);
    log.SetReportCaller(false);
    log.SetLevel(logger::Level::Debug);
  }
  ~StandardLogRecorder() {
    auto& log = logger::StandardLogger();
    log.SetOutput(std::make_shared<logger::FdWriter>(2));
    log.SetFormatter(std::make_shared<logger::TextFormatter>(false));
    log.SetReportCaller(false);
    log.SetLevel(logger::Level::Info);
  }

  std::vector<LoggedEntry> Entries() const {
    std::lock_guard lock(recorder_->mu);
    return recorder_->entries;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : Entries()) out.push_back(e.message);
    return out;
  }

 private:
  struct Discard : logger::Writer {
    errors::Result<size_t> Write(std::string_view bytes) override { return bytes.size(); }
  };
  struct Recorder : logger::Formatter {
    std::string Format(const logger::Entry& entry) const override {
      std::lock_guard lock(mu);
      entries.push_back({entry.level, entry.message});
      return {};
    }
    mutable std::mutex mu;
    mutable std::vector<LoggedEntry> entries;
  };
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

}  // namespace corvath::testsupport
