// The codebase description: each form alone and the budget ladder at its worst (every counted
// rung over the budget, so four renders and three counts) over 10,000 summaries of prose; and
// the default ladder over 20,000 summaries of prose and of long words, the summaries a
// misbehaving model writes (one word of 1,200 letters), whose long pieces are the tokenizer's
// slowest case.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>

#include "codebase/repo_brief.h"
#include "llm/tokens.h"

namespace {

using drovik::Json;

// Chooses the text of each file's main summary: many short vocabulary words, or one long word.
enum class Summaries { kProse, kLongWords };

// Word i is vocabulary[(seed * 7 + i * 13) % 18], so the same seed always gives the same text. For
// example, seed 0 begins "parses with records". Because 13 and 18 share no factor, every 18
// consecutive words use the whole vocabulary.
std::string words(int seed, int count) {
  static const char* vocabulary[] = {"parses",  "the",  "request", "and",    "returns", "a",
                                     "list",    "of",   "records", "for",    "each",    "user",
                                     "session", "with", "cached",  "values", "from",    "store"};
  std::string text;
  for (int i = 0; i < count; ++i) {
    // A space goes only between words, so the text has none at either end.
    if (i) text += ' ';
    text += vocabulary[(seed * 7 + i * 13) % 18];
  }
  return text;
}

// One word of `letters` pseudo-random lower-case letters, a different one per seed.
std::string long_word(int seed, int letters) {
  std::uint32_t state = 2166136261u ^ static_cast<std::uint32_t>(seed);
  std::string word;
  word.reserve(letters);
  for (int i = 0; i < letters; ++i) {
    // A linear congruential step; unsigned arithmetic wraps it modulo 2^32.
    state = state * 1103515245u + 12345u;
    // Only bits from 16 up pick the letter, since the low bits of such a generator repeat with
    // short periods.
    word += static_cast<char>('a' + (state >> 16) % 26);
  }
  return word;
}

// The tree and the summaries that repo_brief and _build_description_string take together.
struct Project {
  Json tree;
  drovik::SummaryMap summaries;
};

// Builds 100 "moduleD" directories of files / 100 Python files each, so a count that is not a
// multiple of 100 loses its remainder. Each file gets six function summaries, five dependencies
// and a tree node of 900 tokens.
Project make_project(int files, Summaries kind) {
  Project p;
  Json root{{"name", ""}, {"type", "directory"}, {"children", Json::array()}};
  for (int d = 0; d < 100; ++d) {
    Json dir{{"name", "module" + std::to_string(d)}, {"type", "directory"}, {"children", Json::array()}};
    for (int f = 0; f < files / 100; ++f) {
      std::string name = "file" + std::to_string(f) + ".py";
      dir["children"].push_back({{"name", name}, {"type", "file"}, {"mime", "text/x-python"}, {"tokens", 900}});
      // The seed is (d * files) / 100 + f. With 10,000 files, d = 3 and f = 5 give 305, a distinct
      // seed per file.
      int seed = d * files / 100 + f;
      Json functions = Json::array();
      for (int k = 0; k < 6; ++k)
        functions.push_back({{"name", "function_" + std::to_string(k)}, {"summary", words(seed + k, 14)}});
      Json deps = Json::array();
      // Dependency names cycle through 50 packages, so many files share them.
      for (int k = 0; k < 5; ++k) deps.push_back("package" + std::to_string((seed + k) % 50) + ".module");
      Json data{{"summary", kind == Summaries::kProse ? words(seed, 70) : long_word(seed, 1200)},
                {"short_summary", words(seed, 12)},
                {"dependencies", deps},
                {"functions", functions}};
      // The key joins the directory and file names with a slash, and every entry carries the same
      // checksum text.
      p.summaries.set("module" + std::to_string(d) + "/" + name, {"checksum", std::move(data)});
    }
    root["children"].push_back(std::move(dir));
  }
  p.tree = std::move(root);
  return p;
}

// Each (files, kind) project is built once per process, at its first call, before any timed loop.
// A std::map does not move its nodes, so the returned reference stays valid as other projects are
// added.
const Project& project(int files = 10000, Summaries kind = Summaries::kProse) {
  static std::map<std::pair<int, Summaries>, Project> made;
  auto [it, fresh] = made.try_emplace({files, kind});
  if (fresh) it->second = make_project(files, kind);
  return it->second;
}

void BM_RenderFullForm(benchmark::State& state) {
  const Project& p = project();
  for (auto _ : state) benchmark::DoNotOptimize(drovik::_build_description_string(p.tree, p.summaries));
}
BENCHMARK(BM_RenderFullForm)->Unit(benchmark::kMillisecond);

void BM_CountFullForm(benchmark::State& state) {
  const Project& p = project();
  // The text is rendered and counted once before timing to fill the counters; the loop then times
  // only the count.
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
  // The result is assigned to `text` so the size of the last one can be reported after the loop.
  for (auto _ : state) benchmark::DoNotOptimize(text = drovik::repo_brief(p.tree, p.summaries));
  state.counters["result_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_RepoBriefDefaultBudget)->Unit(benchmark::kMillisecond);

void BM_RepoBriefWholeLadder(benchmark::State& state) {
  const Project& p = project();
  for (auto _ : state) benchmark::DoNotOptimize(drovik::repo_brief(p.tree, p.summaries, {.max_tokens = 0}));
}
BENCHMARK(BM_RepoBriefWholeLadder)->Unit(benchmark::kMillisecond);

// 20,000 files: every counted form is far over the default budget, so the ladder ends in the
// compact form. Argument 0: prose summaries; 1: long words.
void BM_RepoBrief20000Files(benchmark::State& state) {
  // Argument 0 selects prose, and any other value selects long words.
  const Summaries kind = state.range(0) == 0 ? Summaries::kProse : Summaries::kLongWords;
  const Project& p = project(20000, kind);
  state.SetLabel(kind == Summaries::kProse ? "prose" : "long words");
  // The full form is rendered once, untimed, so its size can be set beside result_bytes.
  state.counters["full_form_bytes"] =
      static_cast<double>(drovik::_build_description_string(p.tree, p.summaries).size());
  std::string text;
  for (auto _ : state) benchmark::DoNotOptimize(text = drovik::repo_brief(p.tree, p.summaries));
  state.counters["result_bytes"] = static_cast<double>(text.size());
}
// A fixed three iterations, since each call on 20,000 files is slow.
BENCHMARK(BM_RepoBrief20000Files)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
