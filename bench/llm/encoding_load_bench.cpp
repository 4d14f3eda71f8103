// What an encoding costs before its first count: the start-up check of its file, and the
// build of its tables at the first count. Each reports the minor page faults it caused (fresh
// memory touched) per run beside its time.
//
//   encoding_load_bench [--benchmark_filter=...]    (files from the ENCODINGS_DIR setting)
#include <malloc.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/env.h"
#include "llm/bpe.h"

namespace {

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

std::filesystem::path encoding_file(const benchmark::State& state) {
  const char* name = state.range(0) == 0 ? "o200k_base" : "cl100k_base";
  return std::filesystem::path(drovik::settings().ENCODINGS_DIR) / (std::string(name) + ".json");
}

void BM_CheckEncodingFile(benchmark::State& state) {
  const std::filesystem::path file = encoding_file(state);
  const long before = minor_faults();
  std::size_t tokens = 0;
  for (auto _ : state) tokens = drovik::Encoding::check_file(file);
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["minor_faults"] =
      benchmark::Counter(static_cast<double>(minor_faults() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CheckEncodingFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BuildEncodingTables(benchmark::State& state) {
  const std::filesystem::path file = encoding_file(state);
  const long before = minor_faults();
  for (auto _ : state) benchmark::DoNotOptimize(drovik::Encoding::read_file(file));
  state.counters["minor_faults"] =
      benchmark::Counter(static_cast<double>(minor_faults() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BuildEncodingTables)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A fixed threshold: glibc would otherwise raise it once the first build's large blocks are
  // freed, and the later builds would reuse that memory instead of touching fresh pages as the
  // first build of a process does.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
