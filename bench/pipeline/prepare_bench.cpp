// Preparing a goal on a 20,000-file project that has not changed since the last goal: the
// tree scan, the summary refresh that finds nothing to do, the issue record, and the full
// codebase description the first step puts in its prompt.
//
//   prepare_bench [--benchmark_repetitions=N]
//
// The counters split the wall time: scan_ms, refresh_ms, record_ms and description_ms.
// first_scan_ms is the scan of the last goal, the first of the process: `file` is asked about
// every file there, where the scans timed after it reuse its answers for the unchanged files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "codebase/repo_brief.h"
#include "codebase/tree_scan.h"
#include "llm/tokens.h"
#include "pipeline/brief_builder.h"
#include "silent_app.h"
#include "summaries/source_digests.h"
#include "summaries/summary_store.h"

namespace {

namespace fs = std::filesystem;
using drovik::Json;

using drovik::bench::SilentApp;

// A record of the size a real one has, in prose as a model writes it: a summary of about 200
// words, a short one, two dependencies and five functions.
Json record_for(const std::string& path) {
  static const std::string sentence =
      "This module reads the configuration of the service, checks each value against its schema and hands "
      "the result to the scheduler, which starts the workers in order. ";
  std::string summary;
  while (summary.size() < 1200) summary += sentence;
  Json functions = Json::array();
  for (int i = 0; i < 5; ++i) {
    functions.push_back(Json{
        {"name", "function_" + std::to_string(i)},
        {"summary", "Returns the parsed value of option " + std::to_string(i) + " or raises when it is missing."}});
  }
  return Json{{"summary", summary},
              {"short_summary", "Reads and checks the configuration of " + path + "."},
              {"dependencies", Json::array({"src/config.py", "src/schema.py"})},
              {"functions", functions},
              {"filepath", path}};
}

// 20,000 small Python files in directories of 100, initialised, every file summarised.
struct Project {
  fs::path root;
  SilentApp app;

  explicit Project(int count) {
    char pattern[] = "/tmp/drovik-prepare-bench-XXXXXX";
    root = mkdtemp(pattern);
    fs::current_path(root);
    fs::create_directories(root / ".drovik");
    std::ofstream(root / ".drovik" / "config.yaml") << "extensions:\n  - .py\nignore:\n  - .drovik/\n";
    std::vector<std::pair<std::string, drovik::SummaryEntry>> entries;
    for (int d = 0; d * 100 < count; ++d) {
      const std::string dir = "pkg" + std::to_string(d);
      fs::create_directory(root / dir);
      for (int f = 0; f < 100 && d * 100 + f < count; ++f) {
        const std::string path = dir + "/module" + std::to_string(f) + ".py";
        std::ofstream(root / path) << "def f" << f << "():\n    return " << d * 100 + f << "\n"
                                   << std::string(150, '#') << "\n";
        entries.emplace_back(path,
                             drovik::SummaryEntry{*drovik::gen_checksum((root / path).string()), record_for(path)});
      }
    }
    drovik::SummaryStore(drovik::summary_store_path(root), drovik::SummaryStore::Mode::READ_WRITE).put(entries);
    // A real project's files were written well before the last goal; a scan does not reuse
    // what `file` said of a file changed in the seconds before it.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    app.project_root = root;
    drovik::set_app(&app);
    // Nothing should be asked for; were it, the request would find a closed loopback port.
    setenv("OPENAI_API_KEY", "sk-bench", 1);
    drovik::Settings s = drovik::read_settings_from_environment();
    s.OPENAI_BASE_URL = "http://127.0.0.1:9";
    drovik::replace_settings_for_testing(s);
    drovik::count_tokens("warm up", "gpt-4o-mini");  // the tokenizer's tables load once per process
  }
  ~Project() {
    drovik::set_app(nullptr);
    fs::current_path("/");
    fs::remove_all(root);
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void UnchangedProject(benchmark::State& state) {
  Project project(20000);
  SilentApp& app = project.app;
  auto first = std::chrono::steady_clock::now();
  app.codebase_structure = drovik::tree_scan(app);
  const double first_scan_s = seconds_since(first);
  drovik::source_digests(app);  // the store and the map as the last goal left them
  double scan_s = 0, refresh_s = 0, record_s = 0, description_s = 0;
  std::size_t description_chars = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    app.codebase_structure = drovik::tree_scan(app);
    scan_s += seconds_since(t);
    t = std::chrono::steady_clock::now();
    app.codebase_summaries = drovik::source_digests(app);
    refresh_s += seconds_since(t);
    t = std::chrono::steady_clock::now();
    app.issue = drovik::brief_builder(app, "Add type hints #focus(pkg1/) #ignore(pkg2/)");
    record_s += seconds_since(t);
    t = std::chrono::steady_clock::now();
    description_chars = drovik::repo_brief(app.codebase_structure, app.codebase_summaries).size();
    description_s += seconds_since(t);
    if (app.codebase_summaries.size() != 20000) state.SkipWithError("the refresh lost entries");
  }
  using benchmark::Counter;
  state.counters["first_scan_ms"] = first_scan_s * 1000;
  state.counters["scan_ms"] = Counter(scan_s * 1000, Counter::kAvgIterations);
  state.counters["refresh_ms"] = Counter(refresh_s * 1000, Counter::kAvgIterations);
  state.counters["record_ms"] = Counter(record_s * 1000, Counter::kAvgIterations);
  state.counters["description_ms"] = Counter(description_s * 1000, Counter::kAvgIterations);
  state.counters["description_MB"] = static_cast<double>(description_chars) / 1e6;
}
BENCHMARK(UnchangedProject)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
