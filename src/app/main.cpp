// The launcher: checks what the program needs before the full-screen interface starts, so a
// start-up error is one line on standard error and the terminal is left as it was.
#include <cstdio>
#include <exception>
#include <string_view>

#include "app/env.h"
#include "version.h"

namespace {

constexpr std::string_view usage =
    "usage: drovik [--version] [--help]\n"
    "\n"
    "Start drovik in the root directory of a project. It takes over the terminal:\n"
    "type /help at the prompt for the commands, Ctrl+Q to quit.\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-V") {
      std::printf("drovik %s\n", DROVIK_VERSION);
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      return 0;
    }
    std::fprintf(stderr, "drovik: unknown option %s (try --help)\n", argv[i]);
    return 2;
  }
  try {
    drovik::settings();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "drovik: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "drovik: the terminal interface is not built yet\n");
  return 1;
}
