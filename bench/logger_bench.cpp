// bench-deps: q9_logger q9_utils
// Lines per second through a component logger into the rotating log file, next to plain write()
// calls of the same finished lines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "logger/logger.h"
#include "support/temp_data_folder.h"
#include "utils/config.h"

namespace {

// Compares the cost per line of the component logger with that of a bare write call, and
// separately times repeated lookups of one configuration value. All three benchmarks keep their
// files in this one temporary folder, created on first use and kept until the program exits.
q9::testing::TempDataFolder& Folder() {
  static q9::testing::TempDataFolder folder;
  return folder;
}

void BM_ComponentLogger(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; the
  // static reference makes the logger once.
  static q9::logger::CLogger& log = q9::logger::NewWithPath("lib_bench", "");
  q9::logger::ResetLogPathAndLogLevel(Folder().path("log/service.log").string(), "");
  int i = 0;
  for (auto _ : state) {
    LOG_INFO(log, "Sync user '{}' finished with status {}", "alice", ++i);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComponentLogger);

void BM_PlainWrite(benchmark::State& state) {
  std::string path = Folder().path("log/plain.log").string();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Formatted once before the loop, so the loop times the system call alone.
  std::string line = q9::logger::FormatLine("2026-12-16T10:00:00+00:00", q9::logger::Level::Info,
                                            "Sync user 'alice' finished with status 1", "BM_PlainWrite",
                                            "logger_bench.cpp", 40) +
                     "\r\n";
  for (auto _ : state) {
    if (write(fd, line.data(), line.size()) < 0) state.SkipWithError("write failed");
  }
  close(fd);
  // Removed so that a repeated run starts with an empty file.
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainWrite);

void BM_CachedGetConfig(benchmark::State& state) {
  // The value is written and looked up once before timing, which keeps the first lookup out of the
  // figure.
  Folder().Write("report_status_period", "3600");
  (void)q9::utils::GetConfig("report_status_period");
  for (auto _ : state) benchmark::DoNotOptimize(q9::utils::GetConfig("report_status_period"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedGetConfig);

}  // namespace
