// Cost of one service log line: formatting it, and writing it through the
// logger into the rotating file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "pkg/logger/filerotator.h"
#include "pkg/logger/formatter.h"
#include "pkg/logger/logger.h"

namespace {

using namespace corvath::logger;

// The location is captured here, so entries report this function as their caller. The fields mix a
// string, a fraction and an integer to cover different value types.
Entry SampleEntry() {
  return Entry{Level::Info,
               std::chrono::system_clock::now(),
               "collector scrape failed",
               {{"subsystem", "podman"}, {"duration", 0.25}, {"containers", 42}},
               std::source_location::current()};
}

void BM_ServiceFormat(benchmark::State& state) {
  ::setenv("TZ", "Europe/Berlin", 1);
  formatter::Formatter f;
  Entry entry = SampleEntry();
  // The entry and its timestamp are fixed before the loop, so reading the clock isn't measured.
  for (auto _ : state) benchmark::DoNotOptimize(f.Format(entry));
}
BENCHMARK(BM_ServiceFormat);

void BM_KeyValueFormat(benchmark::State& state) {
  ::setenv("TZ", "Europe/Berlin", 1);
  TextFormatter f(false);
  Entry entry = SampleEntry();
  // Without a caller the line has no source location to print.
  entry.caller.reset();
  for (auto _ : state) benchmark::DoNotOptimize(f.Format(entry));
}
BENCHMARK(BM_KeyValueFormat);

// A whole Info call into a FileRotator that rotates every 10 MB.
void BM_LogToRotatingFile(benchmark::State& state) {
  ::setenv("TZ", "Europe/Berlin", 1);
  char tmpl[] = "/tmp/corvath-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto rotator = std::make_shared<FileRotator>(dir + "/bench.log", 10'000'000, std::chrono::hours(1));
  Logger log(rotator, std::make_shared<formatter::Formatter>(), Level::Info);
  log.SetReportCaller(true);
  // The field list is built anew for every call, so its cost counts as part of the log call.
  for (auto _ : state) log.Info("Server is running", {{"address", "127.0.0.1:8080"}});
  // The logger still holds the rotator here; POSIX allows a file to be unlinked even while it is
  // open.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogToRotatingFile);

}  // namespace

BENCHMARK_MAIN();
