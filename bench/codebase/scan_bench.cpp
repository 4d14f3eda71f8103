// Scans a directory as the goal pipeline does and reports how fast.
//
//   scan_bench DIR [--json] [--one-by-one] [--fresh] [--threads N] [--repeat N] [--compare]
//
// DIR is scanned under its own ".drovik/config.yaml" (every file when it has none).
// --json prints the tree; --one-by-one runs `file` once per file on one thread, as a scan
// without batching would; --fresh asks `file` about every file at every scan, as the first
// scan of a process does (a repeated scan otherwise reuses the answers for unchanged files);
// --compare also scans fresh one by one (or batched) and checks that the trees are equal.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/tree.h"
#include "codebase/tree_scan.h"
#include "silent_app.h"

namespace {

using drovik::Json;

using drovik::bench::SilentApp;

struct Timed {
  Json tree;
  double seconds;
};

Timed timed_scan(SilentApp& app, const drovik::ScanOptions& options) {
  auto start = std::chrono::steady_clock::now();
  Json tree = drovik::tree_scan(app, options);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {std::move(tree), elapsed.count()};
}

void report(const char* mode, const Timed& run) {
  std::size_t files = drovik::get_all_files(run.tree).size();
  std::printf("%-12s %8zu files  %8.3f s  %10.0f files/s\n", mode, files, run.seconds,
              run.seconds > 0 ? static_cast<double>(files) / run.seconds : 0.0);
}

int usage() {
  std::fprintf(stderr,
               "usage: scan_bench DIR [--json] [--one-by-one] [--fresh] [--threads N] [--repeat N] [--compare]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::filesystem::path dir;
  bool json = false, compare = false;
  int repeat = 1;
  drovik::ScanOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--json")
      json = true;
    else if (arg == "--one-by-one")
      options = {.threads = 1, .batch_mime = false, .reuse_mime = false};
    else if (arg == "--fresh")
      options.reuse_mime = false;
    else if (arg == "--compare")
      compare = true;
    else if (arg == "--threads" && i + 1 < argc)
      options.threads = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (arg == "--repeat" && i + 1 < argc)
      repeat = std::max(1, std::atoi(argv[++i]));
    else if (!arg.starts_with("--") && dir.empty())
      dir = arg;
    else
      return usage();
  }
  std::error_code error;
  dir = std::filesystem::canonical(dir, error);
  if (error || ::chdir(dir.c_str()) != 0) {
    std::fprintf(stderr, "scan_bench: cannot enter %s\n", argv[1]);
    return 1;
  }
  SilentApp app;
  app.project_root = dir;
  try {
    Timed last;
    for (int r = 0; r < repeat; ++r) {
      last = timed_scan(app, options);
      if (!json) report(options.batch_mime ? "batched" : "one-by-one", last);
    }
    if (compare) {
      Timed other = timed_scan(app, options.batch_mime
                                        ? drovik::ScanOptions{.threads = 1, .batch_mime = false, .reuse_mime = false}
                                        : drovik::ScanOptions{.reuse_mime = false});
      if (!json) report(options.batch_mime ? "one-by-one" : "batched", other);
      bool same = other.tree == last.tree;
      std::printf("trees %s\n", same ? "identical" : "DIFFER");
      if (!same) return 1;
    }
    if (json) std::cout << last.tree.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scan_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
