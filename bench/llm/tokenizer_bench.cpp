// Single-threaded token counting over the files named on the command line: prints the time to
// load the encoding's tables, the total token count and the throughput.
//
//   tokenizer_bench [--encoding o200k_base] [--dir ENCODINGS_DIR] [--repeat N] [--encode] FILE...

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/read_file.h"
#include "llm/bpe.h"

namespace {

using Clock = std::chrono::steady_clock;

// The time elapsed since `start`, in seconds, as a double.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Bad usage exits with 2, unlike the 1 that the handler below returns on errors.
int usage() {
  std::fprintf(stderr,
               "usage: tokenizer_bench [--encoding NAME] [--dir ENCODINGS_DIR] [--repeat N] [--encode] FILE...\n");
  return 2;
}

}  // namespace

// The function-try-block catches exceptions thrown by reading the encoding or the files; it prints
// them and exits with 1.
int main(int argc, char** argv) try {
  std::string encoding_name = "o200k_base";
  std::filesystem::path dir = drovik::settings().ENCODINGS_DIR;
  int repeat = 3;
  bool build_lists = false;
  std::vector<std::string> files;
  // An option that needs a value but comes last (for example a trailing "--repeat") fails its own
  // test and reaches the starts_with("--") branch, which prints the usage.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--encoding" && i + 1 < argc)
      encoding_name = argv[++i];
    else if (arg == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (arg == "--repeat" && i + 1 < argc)
      repeat = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--encode")
      build_lists = true;
    else if (arg.starts_with("--"))
      return usage();
    else
      files.push_back(arg);
  }
  if (files.empty()) return usage();

  auto load_start = Clock::now();
  // Load time covers reading NAME.json from `dir` and building its tables, once, before any
  // counting.
  drovik::Encoding encoding = drovik::Encoding::read_file(dir / (encoding_name + ".json"));
  double load_seconds = seconds_since(load_start);

  std::vector<std::string> texts;
  std::size_t bytes = 0;
  // Every file is read into memory before timing, so file input is not part of the throughput.
  for (const auto& file : files) {
    texts.push_back(drovik::read_file(file));
    bytes += texts.back().size();
  }

  // The best of several rounds: the figure least disturbed by other work on the machine.
  double best = 1e300;
  std::size_t tokens = 0;
  for (int round = 0; round < repeat; ++round) {
    auto start = Clock::now();
    std::size_t round_tokens = 0;
    // With --encode, each text's full token list is built and only its length kept; otherwise just
    // the count is taken.
    for (const auto& text : texts) round_tokens += build_lists ? encoding.encode(text).size() : encoding.count(text);
    best = std::min(best, seconds_since(start));
    // `tokens` keeps the total from the last round.
    tokens = round_tokens;
  }

  // Megabytes of 10^6 bytes. Throughput divides them by the best round: for example, 50 MB in 0.5
  // s gives 100 MB/s.
  double megabytes = static_cast<double>(bytes) / 1e6;
  std::printf("encoding    %s\n", encoding_name.c_str());
  std::printf("load        %.1f ms\n", load_seconds * 1e3);
  std::printf("files       %zu (%.2f MB)\n", files.size(), megabytes);
  std::printf("tokens      %zu\n", tokens);
  std::printf("time        %.3f s (%s, best of %d)\n", best, build_lists ? "encode" : "count", repeat);
  std::printf("throughput  %.2f MB/s\n", megabytes / best);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "tokenizer_bench: %s\n", e.what());
  return 1;
}
