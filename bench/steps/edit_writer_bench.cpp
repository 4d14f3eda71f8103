// Writing a change set of 4,000 new files, all in one directory or spread over 100. Every new
// name is checked against the names of its directory that are not UTF-8, so the two differ
// only by the size of the directory each check looks at.
//
//   edit_writer_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/env.h"
#include "silent_app.h"
#include "steps/edit_writer.h"

namespace {

namespace fs = std::filesystem;
using drovik::Json;

constexpr int kFiles = 4000;

void write_change_set(benchmark::State& state) {
  const int directories = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::string pattern = (fs::temp_directory_path() / "drovik-writer-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) state.SkipWithError("mkdtemp failed");
    drovik::bench::SilentApp app;
    app.project_root = pattern;
    app.issue = drovik::IssueRecord{};
    Json modified_files = Json::array();
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = "dir" + std::to_string(i % directories) + "/file" + std::to_string(i) + ".py";
      modified_files.push_back(Json{{"filepath", path}, {"contents", "print(" + std::to_string(i) + ")\n"}});
    }
    app.issue->deltas = Json{{"modified_files", modified_files}};
    state.ResumeTiming();

    benchmark::DoNotOptimize(drovik::edit_writer::edit_writer(app));

    state.PauseTiming();
    fs::remove_all(pattern);
    state.ResumeTiming();
  }
  state.counters["files"] = kFiles;
}
BENCHMARK(write_change_set)->ArgName("directories")->Arg(1)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
