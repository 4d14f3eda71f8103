#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancelled.h"
#include "base/enums.h"
#include "base/issue_record.h"
#include "base/json.h"
#include "base/styled_text.h"
#include "base/summary_map.h"
#include "base/user_config_record.h"

namespace drovik {

/// Who is signed in. Copied out and written back whole, so a reader never sees half a sign-in.
struct SignIn {
  std::optional<std::string> firebase_id_token;
  std::optional<std::string> firebase_refresh_token;
  std::optional<std::string> user_email;
  std::optional<std::string> user_id;
};

class App;

/// The application's one long operation (a goal or an initialisation) while it runs, from
/// App::try_begin_operation. Movable, not copyable; the operation ends when the token is
/// released or destroyed. Any thread may hold it and release it.
class OperationToken {
 public:
  OperationToken() = default;
  OperationToken(OperationToken&& other) noexcept
      : app_(std::exchange(other.app_, nullptr)), name_(std::move(other.name_)) {}
  OperationToken& operator=(OperationToken&& other) noexcept {
    if (this != &other) {
      release();
      app_ = std::exchange(other.app_, nullptr);
      name_ = std::move(other.name_);
    }
    return *this;
  }
  OperationToken(const OperationToken&) = delete;
  OperationToken& operator=(const OperationToken&) = delete;
  ~OperationToken() { release(); }

  bool held() const { return app_ != nullptr; }
  /// The command that began the operation ("/init", "/goal").
  const std::string& name() const { return name_; }
  /// Ends the operation now, so another may begin; a released token holds nothing.
  inline void release() noexcept;

 private:
  friend class App;
  OperationToken(App* app, std::string name) : app_(app), name_(std::move(name)) {}
  App* app_ = nullptr;
  std::string name_;
};

/// The one line a command gets when it cannot begin because `running` is under way.
inline std::string operation_busy_message(std::string_view attempted, std::string_view running) {
  return "\n" + std::string(attempted) + " cannot start while " + std::string(running) +
         " is running: one goal or initialisation at a time.";
}

/// The session's LLM usage totals. Copied out and added to whole, so a reader never sees
/// tokens without their cost.
struct SessionUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  double session_cost = 0.0;  // dollars
};

/// What the rest of the system may ask of the running application. The terminal application
/// implements it; tests substitute a headless one.
///
/// Threads: one UI thread owns the widgets. `print`, `disable_input`, `enable_input`, `post`
/// and `run_task` may be called from any thread; what they change on screen is applied on
/// the UI thread in the order of the calls. `wait_for_input` is for background tasks only.
class App {
 public:
  virtual ~App() = default;

  /// Writes one entry to the output log. The style "markdown" (any case) renders `text` as
  /// Markdown; any other style names the look of plain text taken literally.
  virtual void print(std::string text, std::string style = "default") = 0;
  /// Writes a ready styled text unchanged.
  virtual void print(StyledText text) = 0;

  /// Dims the prompt box and shows `message` with a spinner in it.
  virtual void disable_input(std::string message = "Working") = 0;
  virtual void enable_input() = 0;

  /// Asks the user and blocks the calling task until the prompt box answers. As one step on
  /// the UI thread: `question` is printed (when not empty), the box is enabled (emptied and
  /// focused when `clear_box`), `input_mode` becomes `mode` and a fresh input future is made;
  /// no key can slip in between. The answer is the stripped text, or "y"/"n" in PICKER.
  /// Throws InputCancelled when the application ends first.
  virtual std::string wait_for_input(InputMode mode, StyledText question = {}, bool clear_box = false) = 0;

  /// The application's one stop, requested once it begins to close (quitting) and never
  /// withdrawn. Every operation takes its token from here and hands it to what it calls: HTTP
  /// transfers and retry waits end at once, and the work ends with OperationCancelled. Any
  /// thread.
  std::stop_token stop_token() const { return stop_.get_token(); }
  /// True once the application has begun to close: a background task should then change
  /// nothing more and end. Any thread.
  bool is_closing() const { return stop_.stop_requested(); }

  /// Runs `task` as a background task, off the UI thread. An error escaping it is logged.
  virtual void run_task(std::function<void()> task) = 0;
  /// Runs `action` on the UI thread.
  virtual void post(std::function<void()> action) = 0;
  /// Ends the application after the current event.
  virtual void exit() = 0;

  /// Stores a new refresh token in the user configuration and writes the file; never raises.
  virtual void save_login_details(std::optional<std::string> refresh_token) = 0;
  /// Writes `app_config` to the user configuration file as it is now. UI thread only.
  /// Throws std::runtime_error when the file cannot be written; the old file is then whole.
  virtual void write_app_config() = 0;

  /// True exactly when an ID token and a user id are both present (empty texts count).
  bool is_logged_in() const {
    SignIn now = sign_in();
    return now.firebase_id_token.has_value() && now.user_id.has_value();
  }
  SignIn sign_in() const {
    std::lock_guard lock(sign_in_mutex_);
    return sign_in_;
  }
  void set_sign_in(SignIn value) {
    std::lock_guard lock(sign_in_mutex_);
    sign_in_ = std::move(value);
  }
  /// Applies `change` to the sign-in state under its lock.
  void update_sign_in(const std::function<void(SignIn&)>& change) {
    std::lock_guard lock(sign_in_mutex_);
    change(sign_in_);
  }

  /// Begins the application's one long operation for the command `name`, or gives nothing
  /// while another one runs (running_operation() names it). Any thread.
  std::optional<OperationToken> try_begin_operation(std::string name) {
    std::lock_guard lock(operation_mutex_);
    if (operation_) return std::nullopt;
    operation_ = name;
    return OperationToken(this, std::move(name));
  }
  /// The command whose operation runs now, or nothing.
  std::optional<std::string> running_operation() const {
    std::lock_guard lock(operation_mutex_);
    return operation_;
  }
  /// The usage totals as one snapshot. Any thread.
  SessionUsage session_usage() const {
    std::lock_guard lock(usage_mutex_);
    return usage_;
  }
  /// Adds one request's usage to the totals as one step. Any thread.
  void add_session_usage(const SessionUsage& more) {
    std::lock_guard lock(usage_mutex_);
    usage_.input_tokens += more.input_tokens;
    usage_.output_tokens += more.output_tokens;
    usage_.session_cost += more.session_cost;
  }

  // Session state. The goal pipeline and initialisation hand out one worker job at a time,
  // so apart from the usage totals and the sign-in state (above) no field is written by two
  // threads at once.
  UserConfig app_config;
  std::filesystem::path project_root;
  Json project_config = Json::object();
  Json codebase_structure = Json::object();
  SummaryMap codebase_summaries;
  std::optional<IssueRecord> issue;      // none until the first goal is prepared
  std::optional<IssueLists> user_lists;  // none until the first goal is prepared
  std::atomic<InputMode> input_mode{InputMode::COMMAND};
  std::optional<std::string> last_goal;

 protected:
  /// Begins to close: requests the stop of every operation. Any thread; once is enough.
  void request_stop() noexcept { stop_.request_stop(); }

 private:
  friend class OperationToken;
  void end_operation() noexcept {
    std::lock_guard lock(operation_mutex_);
    operation_.reset();
  }

  mutable std::mutex sign_in_mutex_;
  SignIn sign_in_;
  mutable std::mutex operation_mutex_;
  std::optional<std::string> operation_;
  // Held only while the totals are copied or added to, so neither side waits on a request.
  mutable std::mutex usage_mutex_;
  SessionUsage usage_;
  std::stop_source stop_;
};

inline void OperationToken::release() noexcept {
  if (App* app = std::exchange(app_, nullptr)) app->end_operation();
}

}  // namespace drovik
