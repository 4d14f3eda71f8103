#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <ftxui/component/component_base.hpp>
#include <ftxui/component/event.hpp>
#include <ftxui/screen/screen.hpp>

#include "app/spinner_ticker.h"
#include "app/task_pool.h"
#include "app/ui_queue.h"
#include "base/app.h"
#include "prompt/prompt_box.h"

namespace drovik {

class OutputLog;

struct DroVikOptions {
  /// No terminal: the application is driven through mount(), send(), run_pending() and
  /// render() on the thread that constructs it (tests).
  bool headless = false;
  /// The spinner moves only on tick_spinner() (tests); otherwise every 0.1 s.
  bool manual_spinner = false;
  /// run() ends after the first frame and reports, on standard error once the terminal is
  /// restored, how long start-up took and the peak memory (--measure-startup).
  bool measure_startup = false;
  /// Where start-up is measured from.
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
};

/// The application: owns the widget tree (output log above, prompt box below), the user
/// configuration, the session state and the event loop. One per process, reached with
/// get_app() from any thread.
///
/// Threads. The thread that constructs the application and runs it is the UI thread: it owns
/// every widget and the prompt protocol's state. Background tasks (run_task) run on threads of
/// their own and reach the UI only through post(), which queues actions that the UI thread
/// runs in order; actions posted before the loop runs are kept until it does, actions posted
/// after the application has closed are dropped. print, disable_input and enable_input may be
/// called from any thread: off the UI thread they are posted, so one thread's calls keep their
/// order.
class DroVik final : public App, private PromptOwner {
 public:
  /// The busy spinner's frames, shown one after the other every 0.1 s.
  static constexpr std::array<std::string_view, 8> kSpinnerFrames = {"\u288E ",      "\u280E\u2801", "\u280A\u2811",
                                                                     "\u2808\u2831", " \u2871",      "\u2880\u2870",
                                                                     "\u2884\u2860", "\u2886\u2840"};
  static constexpr std::chrono::milliseconds kSpinnerInterval{100};

  /// Sets up logging, reads the user configuration (merging in the defaults and writing it
  /// back), the project configuration and the stored summaries, and builds the widget tree.
  /// Touches no terminal. Throws when the user configuration cannot be read (other than not
  /// being valid YAML, which is reported in the log), or the project configuration is broken;
  /// a summary store that cannot be read leaves the summaries empty, and the log says why.
  explicit DroVik(DroVikOptions options = {});
  /// Waits for the background tasks: call close() first, which makes them end.
  ~DroVik() override;
  DroVik(const DroVik&) = delete;
  DroVik& operator=(const DroVik&) = delete;

  /// Takes over the terminal, mounts, serves the event loop until the application exits and
  /// restores the terminal, also when an error escapes. Returns the exit status. Call it on
  /// the thread that constructed the application.
  int run();

  /// Ends the session: the application's stop is requested (if exit() has not already),
  /// pending waits for input fail with InputCancelled, the spinner stops and later posts are
  /// dropped. Waits at most `grace` for background tasks to end; true when all have (a task
  /// blocked where the stop does not reach may not).
  bool close(std::chrono::milliseconds grace);

  // ---- App.
  void print(std::string text, std::string style = "default") override;
  void print(StyledText text) override;
  void disable_input(std::string message = "Working") override;
  void enable_input() override;
  std::string wait_for_input(InputMode mode, StyledText question = {}, bool clear_box = false) override;
  void run_task(std::function<void()> task) override;
  void post(std::function<void()> action) override;
  /// Ends the event loop after the current event and requests the application's stop at once,
  /// so every operation starts winding down while the terminal is handed back.
  void exit() override;
  void save_login_details(std::optional<std::string> refresh_token) override;
  void write_app_config() override;

  // ---- The application's own steps.
  /// The user configuration file's YAML value, or null (no file, blank, comments only, or not
  /// valid YAML, which prints a red line).
  Json load_app_config();
  /// Merges the defaults into app_config and writes the file back; a failed write is only
  /// logged. A file whose content could not be used is copied beside itself first (a yellow
  /// line says where), and left alone when no copy can be made.
  void set_default_app_config();
  /// The start: usage event, last goal, update check, welcome text, automatic sign-in.
  void on_mount();
  /// Signs in with the refresh token that `config` (a copy of app_config) holds, when
  /// automatic sign-in is on. Blocks on the network: a background task. Never throws.
  void attempt_auto_login(const UserConfig& config);

  // ---- Driving the application without a terminal (tests), and looking inside.
  /// Writes the entries printed so far to the output log, then runs on_mount. Called by
  /// run(); call it once in headless mode.
  void mount();
  /// Hands one event to the widget tree as the event loop would.
  bool send(const ftxui::Event& event);
  /// Runs the actions posted so far; returns how many ran.
  std::size_t run_pending();
  /// Runs posted actions until `done` holds or `limit` has passed; returns `done()`.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));
  /// The whole screen rendered at a fixed size.
  ftxui::Screen render(int width, int height);
  PromptBox& input() { return *input_; }
  OutputLog& output_log() { return *log_; }
  bool exit_requested() const { return exit_requested_; }
  /// With manual_spinner: the spinner moves one frame, as the timer would.
  void tick_spinner();
  bool spinner_running() const { return spinner_running_; }
  /// Background tasks that have not ended yet.
  std::size_t running_tasks();
  const std::string& spinner_message() const { return spinner_message_; }

  /// Closes the welcome text when the deployment has no backend.
  static constexpr std::string_view kSignInNotConfigured =
      "\nSign-in is not configured: drovik has no backend settings, so /login and the commands that need it are "
      "off. \"Backend settings\" in README.md explains how to add them.";

  // ---- Stylesheet.
  static constexpr std::string_view kScreenBackground = "#2f2f2f";
  static constexpr std::string_view kContainerBackground = "#3f3f3f";
  static constexpr std::string_view kBoxBackground = "#2f2f2f";
  static constexpr std::string_view kBusyBackground = "#404040";

 private:
  class Root;
  struct Entry {
    StyledText styled;  // a ready styled text, when `ready`
    std::string text;
    std::string style;
    bool ready = false;
  };
  struct Wait;

  // PromptOwner.
  App& app() override { return *this; }
  bool input_pending() const override;
  void resolve_input(std::string answer) override;

  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }
  // Keeps a copy of a user configuration file that could not be used, once; false when it
  // must not be replaced because no copy could be made. With `tell`, a yellow line says so.
  bool keep_unusable_config(bool tell);
  void submit(Entry entry);
  void write_entry(const Entry& entry);
  void start_spinner();
  void stop_spinner();
  void show_spinner_frame(std::uint64_t generation);
  void settle(const std::shared_ptr<Wait>& wait, std::string* answer);
  bool handle_event(const ftxui::Event& event);
  ftxui::Element render_tree();

  DroVikOptions options_;
  std::thread::id ui_thread_;
  // Why the user configuration file's content could not be used, until a copy of it is kept.
  std::optional<std::string> unusable_config_;

  std::shared_ptr<OutputLog> log_;
  std::shared_ptr<PromptBox> input_;
  ftxui::Component root_;

  // Printing before the log is mounted.
  std::mutex print_mutex_;
  bool mounted_ = false;
  std::vector<Entry> held_;

  // Actions for the UI thread; its waker nudges the running event loop.
  UiQueue queue_;
  std::function<void()> suspend_;  // hands the terminal back and stops (Ctrl+Z); set while run() runs

  // Waits for input. The UI thread resolves the current one; close() cancels them all.
  mutable std::mutex waits_mutex_;
  std::vector<std::shared_ptr<Wait>> waits_;
  std::shared_ptr<Wait> current_wait_;  // UI thread

  TaskPool tasks_;

  // The spinner: its state belongs to the UI thread; the ticker thread only posts frames.
  bool spinner_running_ = false;
  std::string spinner_message_ = "Working";
  std::size_t spinner_frame_ = 0;
  std::uint64_t spinner_generation_ = 0;
  std::unique_ptr<SpinnerTicker> ticker_;  // none with manual_spinner

  std::atomic<bool> exit_requested_{false};
};

}  // namespace drovik
