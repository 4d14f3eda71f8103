// The codebase description over 10,000 summaries: each form alone, and the budget ladder at
// its worst (every counted rung over the budget, so four renders and three counts).
#include <benchmark/benchmark.h>

#include <string>

#include "codebase/repo_brief.h"
#include "llm/tokens.h"

namespace {

using drovik::Json;

constexpr int kFiles = 10000;

std::string words(int seed, int count) {
  static const char* vocabulary[] = {"parses",  "the",  "request", "and",    "returns", "a",
                                     "list",    "of",   "records", "for",    "each",    "user",
                                     "session", "with", "cached",  "values", "from",    "store"};
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i) text += ' ';
    text += vocabulary[(seed * 7 + i * 13) % 18];
  }
  return text;
}

struct Project {
  Json tree;
  drovik::SummaryMap summaries;
};

const Project& project() {
  static const Project made = [] {
    Project p;
    Json root{{"name", ""}, {"type", "directory"}, {"children", Json::array()}};
    for (int d = 0; d < 100; ++d) {
      Json dir{{"name", "module" + std::to_string(d)}, {"type", "directory"}, {"children", Json::array()}};
      for (int f = 0; f < kFiles / 100; ++f) {
        std::string name = "file" + std::to_string(f) + ".py";
        dir["children"].push_back({{"name", name}, {"type", "file"}, {"mime", "text/x-python"}, {"tokens", 900}});
        int seed = d * 100 + f;
        Json functions = Json::array();
        for (int k = 0; k < 6; ++k)
          functions.push_back({{"name", "function_" + std::to_string(k)}, {"summary", words(seed + k, 14)}});
        Json deps = Json::array();
        for (int k = 0; k < 5; ++k) deps.push_back("package" + std::to_string((seed + k) % 50) + ".module");
        Json data{{"summary", words(seed, 70)},
                  {"short_summary", words(seed, 12)},
                  {"dependencies", deps},
                  {"functions", functions}};
        p.summaries.set("module" + std::to_string(d) + "/" + name, {"checksum", std::move(data)});
      }
      root["children"].push_back(std::move(dir));
    }
    p.tree = std::move(root);
    return p;
  }();
  return made;
}

void BM_RenderFullForm(benchmark::State& state) {
  const Project& p = project();
  for (auto _ : state) benchmark::DoNotOptimize(drovik::_build_description_string(p.tree, p.summaries));
}
BENCHMARK(BM_RenderFullForm)->Unit(benchmark::kMillisecond);

void BM_CountFullForm(benchmark::State& state) {
  const Project& p = project();
  std::string text = drovik::_build_description_string(p.tree, p.summaries);
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["tokens"] = static_cast<double>(drovik::count_tokens(text, "gpt-4o-mini"));
  for (auto _ : state) benchmark::DoNotOptimize(drovik::count_tokens(text, "gpt-4o-mini"));
}
BENCHMARK(BM_CountFullForm)->Unit(benchmark::kMillisecond);

void BM_RepoBriefMinimal(benchmark::State& state) {
  const Project& p = project();
  for (auto _ : state) benchmark::DoNotOptimize(drovik::repo_brief(p.tree, p.summaries, {.minimal = true}));
}
BENCHMARK(BM_RepoBriefMinimal)->Unit(benchmark::kMillisecond);

void BM_RepoBriefDefaultBudget(benchmark::State& state) {
  const Project& p = project();
  std::string text;
  for (auto _ : state) benchmark::DoNotOptimize(text = drovik::repo_brief(p.tree, p.summaries));
  state.counters["result_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_RepoBriefDefaultBudget)->Unit(benchmark::kMillisecond);

void BM_RepoBriefWholeLadder(benchmark::State& state) {
  const Project& p = project();
  for (auto _ : state) benchmark::DoNotOptimize(drovik::repo_brief(p.tree, p.summaries, {.max_tokens = 0}));
}
BENCHMARK(BM_RepoBriefWholeLadder)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
