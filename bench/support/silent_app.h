#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/app.h"

namespace drovik::bench {

/// An application without a screen, for benchmarks of the code beneath it: prints nothing,
/// runs tasks and posted actions at once on the calling thread, and never has an answer.
class SilentApp : public App {
 public:
  void print(std::string, std::string) override {}
  void print(StyledText) override {}
  void disable_input(std::string) override {}
  void enable_input() override {}
  std::string wait_for_input(InputMode, StyledText, bool) override { throw InputCancelled(); }
  void run_task(std::function<void()> task) override { task(); }
  void post(std::function<void()> action) override { action(); }
  void exit() override {}
  void save_login_details(std::optional<std::string>) override {}
  void write_app_config() override {}
};

}  // namespace drovik::bench
