// Parsing goal texts of the size a pasted log or listing gives: distinct #file directives
// (each pattern new, so every one is merged), the same few patterns repeated, and plain prose.
//
//   goal_text_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <string>

#include "pipeline/brief_builder.h"

namespace {

std::string distinct_directives(std::size_t size) {
  std::string text = "fix the build\n";
  for (int i = 0; text.size() < size; ++i) text += "#file(src/module_" + std::to_string(i) + ".cpp) ";
  return text;
}

std::string repeated_directives(std::size_t size) {
  std::string text = "fix the build\n";
  for (int i = 0; text.size() < size; ++i) text += "#file(src/module_" + std::to_string(i % 8) + ".cpp) ";
  return text;
}

std::string prose(std::size_t size) {
  std::string text;
  while (text.size() < size) text += "The service reads its configuration, checks it and starts the workers.\n";
  return text;
}

template <std::string (*make)(std::size_t)>
void parse(benchmark::State& state) {
  const std::string text = make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(drovik::parse_user_input(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

constexpr int kKiB = 1024;

BENCHMARK(parse<distinct_directives>)
    ->Name("distinct_directives")
    ->Arg(128 * kKiB)
    ->Arg(512 * kKiB)
    ->Arg(1024 * kKiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(parse<repeated_directives>)->Name("repeated_directives")->Arg(1024 * kKiB)->Unit(benchmark::kMillisecond);
BENCHMARK(parse<prose>)->Name("prose")->Arg(1024 * kKiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
