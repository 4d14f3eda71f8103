// The launcher: checks what the program needs before the full-screen interface starts, so a
// start-up error is one line on standard error and the terminal is left as it was.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/drovik_app.h"
#include "app/user_config.h"
#include "backend/cloud_profile.h"
#include "base/enums.h"
#include "base/env.h"
#include "base/logger.h"
#include "base/text.h"
#include "llm/bpe.h"  // EncodingError
#include "llm/tokens.h"
#include "telemetry/analytics.h"
#include "version.h"

namespace {

constexpr std::string_view kUsage =
    "usage: drovik [--version] [--help] [--measure-startup]\n"
    "\n"
    "Start drovik in the root directory of a project. It takes over the terminal:\n"
    "type /help at the prompt for the commands, Ctrl+Q to quit.\n"
    "\n"
    "  --measure-startup  start, draw the first frame, quit, and report the start-up\n"
    "                     time and peak memory on standard error\n";

// How long quitting waits for background tasks and usage events; a task blocked in a network
// call is left behind, an event still in flight abandoned.
constexpr std::chrono::milliseconds kQuitGrace{300};

int fail(const std::string& message) {
  std::fprintf(stderr, "drovik: %s\n", message.c_str());
  return 1;
}

// The byte-pair encodings are installed beside the program, not shipped in it. The file of
// every one the catalogue's models count with is checked here, before the full screen: a
// missing or damaged file would otherwise surface only in "/init". The tables themselves are
// built at the first count; building them here cost the start-up tens of milliseconds and
// some 14 MB of fresh memory. The log is not open yet: the caller logs the result.
std::vector<drovik::EncodingCheck> check_encodings() {
  std::vector<std::string> models;
  for (const drovik::LlmModel* model : drovik::model_catalogue()) models.push_back(model->name());
  try {
    return drovik::check_encodings_for_models(models);
  } catch (const drovik::EncodingError& e) {
    throw std::runtime_error(std::string("the token encodings are missing or damaged: ") + e.what() +
                             " (run tools/setup.sh, or point DROVIK_ENCODINGS_DIR at them)");
  }
}

// The full screen reads keys from standard input and draws on standard output.
const char* missing_terminal() {
  if (!isatty(STDIN_FILENO)) return "standard input is not a terminal: start drovik in an interactive terminal";
  if (!isatty(STDOUT_FILENO)) return "standard output is not a terminal: start drovik in an interactive terminal";
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Under a file-size limit (ulimit -f) a write past it must fail with EFBIG, so the writer can
  // remove its temporary file and report the entry; the default action kills the program.
  std::signal(SIGXFSZ, SIG_IGN);
  drovik::DroVikOptions options;
  options.started_at = std::chrono::steady_clock::now();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-V") {
      std::printf("drovik %s\n", DROVIK_VERSION);
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    if (arg == "--measure-startup") {
      options.measure_startup = true;
      continue;
    }
    std::fprintf(stderr, "drovik: unknown option \"%s\" (try --help)\n", drovik::escape_controls(arg).c_str());
    return 2;
  }

  std::vector<drovik::EncodingCheck> encoding_checks;
  try {
    drovik::settings();
    encoding_checks = check_encodings();
    drovik::cloud_profile();
    drovik::user_config_path();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (const char* problem = missing_terminal()) return fail(problem);

  std::unique_ptr<drovik::DroVik> app;
  try {
    app = std::make_unique<drovik::DroVik>(options);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  for (const drovik::EncodingCheck& check : encoding_checks)
    drovik::get_logger("tokenizer")
        ->info("checked encoding {} ({} tokens) in {:.1f} ms", check.name, check.tokens, check.milliseconds);
  int status = 0;
  try {
    status = app->run();
  } catch (const std::exception& e) {
    status = fail(std::string("stopped by an error: ") + e.what());
  }
  // Background tasks and usage events still going out (the "/quit" one) share one grace.
  const auto quitting = std::chrono::steady_clock::now();
  bool tasks_ended = app->close(kQuitGrace);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quitting);
  drovik::close_usage_events(std::max(kQuitGrace - spent, std::chrono::milliseconds(0)));
  if (!tasks_ended) {
    // A task is still blocked where the stop does not reach: leave without waiting for it.
    // Nothing of the session's state is unsaved; every file is written when it changes.
    drovik::get_logger("app")->warn("quitting without a background task that did not end in time");
    spdlog::shutdown();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  app.reset();
  return status;
}
