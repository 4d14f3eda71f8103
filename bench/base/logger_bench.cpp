// Lines written to the process log per second: info lines (buffered or not, as the file sink
// decides) and warnings (flushed at once). A log line costs next to nothing beside the work it
// reports; each should stay within a few microseconds.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <spdlog/spdlog.h>

#include "base/env.h"
#include "base/logger.h"

namespace {

// One log for the whole run, in a fresh directory removed at the end.
class BenchLog {
 public:
  BenchLog() {
    std::string pattern = (std::filesystem::temp_directory_path() / "drovik-log-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    drovik::Settings s = drovik::read_settings_from_environment();
    s.LOG_FILE = (dir_ / "drovik.log").string();
    drovik::replace_settings_for_testing(s);
    drovik::setup_logging("info");
  }
  ~BenchLog() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  BenchLog(const BenchLog&) = delete;
  BenchLog& operator=(const BenchLog&) = delete;

 private:
  std::filesystem::path dir_;
};

const BenchLog& bench_log() {
  static const BenchLog log;
  return log;
}

// Info and warning lines both: a warning used to be flushed at once, an info line buffered.
void BM_Lines(benchmark::State& state) {
  bench_log();
  auto logger = drovik::get_logger("bench");
  const auto level = static_cast<spdlog::level::level_enum>(state.range(0));
  int i = 0;
  for (auto _ : state) {
    ++i;
    logger->log(level, "request {} of group {} failed: src/some/path/file.cpp", i, i % 7);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lines)->Arg(spdlog::level::info)->Arg(spdlog::level::warn);

}  // namespace
