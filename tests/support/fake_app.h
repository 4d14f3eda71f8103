#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/app.h"

namespace drovik::testing {

/// A headless application: records what is printed and answers questions from a script.
class FakeApp : public App {
 public:
  struct Entry {
    std::string text;   // the spans' texts joined
    std::string style;  // the style given, or the first span's
    StyledText spans;   // a plain print is one span
    bool ready_styled;  // printed as a ready styled text
  };

  FakeApp();
  ~FakeApp() override;

  void print(std::string text, std::string style = "default") override;
  void print(StyledText text) override;
  void disable_input(std::string message = "Working") override;
  void enable_input() override;
  /// Answers with the next scripted answer; throws InputCancelled when none is left.
  std::string wait_for_input(InputMode mode, StyledText question = {}, bool clear_box = false) override;
  /// Runs the task on a thread of its own; join_tasks() waits for all of them.
  void run_task(std::function<void()> task) override;
  void post(std::function<void()> action) override;
  void exit() override { exited = true; }
  void save_login_details(std::optional<std::string> refresh_token) override;
  void write_app_config() override;

  void answer(std::string text);  // queue an answer
  void join_tasks();
  std::vector<Entry> entries() const;
  std::string transcript() const;                // every entry's text, one per line
  std::vector<StyledText> spans() const;         // every entry's spans
  std::vector<StyledText> styled_texts() const;  // the entries printed as ready styled texts
  std::vector<InputMode> asked_modes() const;

  bool input_enabled = true;
  int times_enabled = 0;
  std::string busy_message;
  bool exited = false;
  /// Begins to close as the application does on Ctrl+Q: its stop is requested.
  void close() { request_stop(); }
  std::optional<std::string> saved_refresh_token;
  bool login_saved = false;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::deque<std::string> answers_;
  std::vector<InputMode> asked_;
  std::vector<std::thread> tasks_;
};

}  // namespace drovik::testing
