#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"

namespace corvath::logger {

// Number of files a FileRotator keeps, the current one included.
inline constexpr int kKeepFiles = 5;

// Appends log lines to one file and, before a write, replaces it by a fresh
// one when it holds more than maxSize bytes or is older than maxAge. Replaced
// files are kept as "<path>.1" (newest) up to "<path>.4"; the oldest goes.
// Not thread-safe: the logger calls it under its own lock.
class FileRotator : public Writer {
 public:
  // Creates the directory of path (mode 0755) when it is missing; a failure
  // shows up at the first write. The file itself is opened on first write.
  FileRotator(std::string path, int64_t maxSize, std::chrono::nanoseconds maxAge);
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  errors::Result<size_t> Write(std::string_view bytes) override;
  errors::Result<> Close();

  // "<path>.<i>".
  std::string getLogPath(int i) const;

 private:
  errors::Result<> setupCurrent();
  bool shouldRotate() const;
  errors::Result<> rotate();
  errors::Result<> createCurrent();

  std::string basePath;
  int64_t maxSize;
  std::chrono::nanoseconds maxAge;
  int current = -1;
  int64_t size = 0;
  std::chrono::system_clock::time_point startTime;
  int keepFiles = kKeepFiles;
};

}  // namespace corvath::logger
