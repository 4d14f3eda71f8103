/*
 * Stands in for the application in tests: it registers itself as the current app while it lives,
 * records each print as an Entry under one mutex, and answers wait_for_input from a queue that
 * answer() fills. Each background task gets its own std::thread in tasks_, and join_tasks() ends
 * them all before the object goes. post() runs its action at once on the caller's thread, and the
 * readers return copies taken under the lock, so a test can read while tasks still print.
 */
#include "fake_app.h"

#include "app/user_config.h"
#include "base/env.h"
#include "base/logger.h"

#include <spdlog/spdlog.h>

namespace drovik::testing {

FakeApp::FakeApp() {
  project_root = std::filesystem::current_path();
  set_app(this);
}

FakeApp::~FakeApp() {
  // Tasks are joined before the app is unregistered, so a task still running can reach the app
  // until it ends.
  join_tasks();
  set_app(nullptr);
}

void FakeApp::print(std::string text, std::string style) {
  std::lock_guard lock(mutex_);
  // The text is copied into the single span here because it is moved into the entry on the next
  // line.
  StyledText spans{Span{text, style}};
  entries_.push_back({std::move(text), std::move(style), std::move(spans), false});
}

void FakeApp::print(StyledText text) {
  std::string joined;
  // An empty styled text gives an entry with empty text and the style default.
  std::string style = text.empty() ? "default" : text.front().style;
  for (const Span& span : text) joined += span.text;
  std::lock_guard lock(mutex_);
  entries_.push_back({std::move(joined), std::move(style), std::move(text), true});
}

void FakeApp::disable_input(std::string message) {
  std::lock_guard lock(mutex_);
  input_enabled = false;
  busy_message = std::move(message);
}

void FakeApp::enable_input() {
  std::lock_guard lock(mutex_);
  input_enabled = true;
  ++times_enabled;
}

std::string FakeApp::wait_for_input(InputMode mode, StyledText question, bool) {
  // The question is printed before locking because print() takes the same mutex, which is not
  // recursive.
  if (!question.empty()) print(std::move(question));
  std::lock_guard lock(mutex_);
  asked_.push_back(mode);
  input_enabled = true;
  // The mode is recorded and input enabled even when no answer is left, so a test can see the
  // question that ran the script dry.
  if (answers_.empty()) throw InputCancelled();
  std::string answer = std::move(answers_.front());
  answers_.pop_front();
  input_mode = InputMode::COMMAND;
  return answer;
}

void FakeApp::run_task(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.emplace_back([task = std::move(task)] {
    // As the real application does: a failed task is logged and ends alone.
    try {
      task();
    } catch (const Cancelled& stop) {
      get_logger("app")->debug("a task ended early: {}", stop.what());
    } catch (const std::exception& error) {
      get_logger("app")->error("a background task failed: {}", error.what());
    } catch (...) {
      get_logger("app")->error("a background task failed");
    }
  });
}

// The action runs inline on the caller's thread, so posted work is done before post returns.
void FakeApp::post(std::function<void()> action) { action(); }

void FakeApp::save_login_details(std::optional<std::string> refresh_token) {
  login_saved = true;
  saved_refresh_token = std::move(refresh_token);
}

void FakeApp::write_app_config() { write_user_config(app_config.to_json()); }

void FakeApp::answer(std::string text) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(text));
}

void FakeApp::join_tasks() {
  for (;;) {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mutex_);
      // The threads are taken out under the lock and joined outside it, since they may print or
      // start tasks themselves; the loop repeats until a pass finds no new threads.
      running.swap(tasks_);
    }
    if (running.empty()) return;
    for (auto& t : running) t.join();
  }
}

std::vector<FakeApp::Entry> FakeApp::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::string FakeApp::transcript() const {
  std::string out;
  for (const auto& e : entries()) out += e.text + "\n";
  return out;
}

std::vector<StyledText> FakeApp::spans() const {
  std::vector<StyledText> out;
  for (auto& e : entries()) out.push_back(std::move(e.spans));
  return out;
}

std::vector<StyledText> FakeApp::styled_texts() const {
  std::vector<StyledText> out;
  for (auto& e : entries())
    if (e.ready_styled) out.push_back(std::move(e.spans));
  return out;
}

std::vector<InputMode> FakeApp::asked_modes() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

}  // namespace drovik::testing
