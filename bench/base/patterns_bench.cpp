// The directory scan tests every entry of the project against the ignore list, and the
// codebase description tests every summarised file against the ignore and focus lists.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/patterns.h"

namespace {

// Thirty patterns mixing the forms a list holds: directory names with a trailing slash, extension
// globs, a character class in "*.py[cod]", and "**" before, after or inside a path. Both
// benchmarks below match against this same list.
const std::vector<std::string> kIgnoreList{"node_modules/",
                                           ".git/",
                                           "__pycache__/",
                                           "*.py[cod]",
                                           "*.so",
                                           "*.egg-info/",
                                           "dist/",
                                           "build/",
                                           ".venv/",
                                           "venv/",
                                           "*.log",
                                           "*.tmp",
                                           ".DS_Store",
                                           "coverage/",
                                           ".idea/",
                                           ".vscode/",
                                           "*.min.js",
                                           "*.map",
                                           "target/",
                                           "**/*.irrelevant_ext",
                                           "vendor/**",
                                           "docs/_build/",
                                           "*.lock",
                                           ".drovik/",
                                           "src/generated/**/*.pb.*",
                                           "**/fixtures/*.json",
                                           "*.sqlite3",
                                           "tmp/",
                                           "out/",
                                           "*.bak"};

// Path i is dirs[i % 9] + "/m" + (i / 63) + "/" + names[i % 7]; since 63 = 9 × 7 and 9 and 7 share
// no factor, each block of 63 paths holds every directory and name pair once. For example, i = 64
// gives "src/app/m1/util.cpp".
std::vector<std::string> project_paths(std::size_t count) {
  const char* dirs[] = {"src",        "src/app",        "src/app/widgets",      "lib/core",
                        "tests/unit", "tests/fixtures", "web/components/forms", "tools",
                        "docs/guide"};
  const char* names[] = {"main.py", "util.cpp", "index.ts", "README.md", "data.json", "model.pyc", "style.css"};
  std::vector<std::string> paths;
  // The loop tests the vector's size, not i, so exactly `count` paths come back, and none when
  // count is zero.
  for (std::size_t i = 0; paths.size() < count; ++i)
    paths.push_back(std::string(dirs[i % 9]) + "/m" + std::to_string(i / 63) + "/" + names[i % 7]);
  return paths;
}

// The PatternSet is compiled once, outside the timed loop, so each iteration pays only for
// matching the 20,000 paths.
void BM_ScanOfTwentyThousandFiles(benchmark::State& state) {
  const auto paths = project_paths(20000);
  const drovik::PatternSet patterns(kIgnoreList);
  for (auto _ : state) {
    int matched = 0;
    // Each match result is added into an int, and DoNotOptimize on the sum keeps the calls from
    // being dropped.
    for (const std::string& path : paths) matched += patterns.match(path);
    benchmark::DoNotOptimize(matched);
  }
  // Items are the paths tested, so the reported rate is paths per second.
  state.SetItemsProcessed(state.iterations() * static_cast<long>(paths.size()));
}
BENCHMARK(BM_ScanOfTwentyThousandFiles)->Unit(benchmark::kMillisecond);

// The one-call form compiles the list again for every path.
void BM_ShouldIgnorePerPath(benchmark::State& state) {
  const auto paths = project_paths(20000);
  for (auto _ : state) {
    int matched = 0;
    // The paths and list are the same as in BM_ScanOfTwentyThousandFiles, so the gap between the
    // two paths-per-second figures is what the per-call form adds.
    for (const std::string& path : paths) matched += drovik::should_ignore(path, kIgnoreList);
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(paths.size()));
}
BENCHMARK(BM_ShouldIgnorePerPath)->Unit(benchmark::kMillisecond);

}  // namespace
