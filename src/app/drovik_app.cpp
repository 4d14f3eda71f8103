#include "app/drovik_app.h"

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include <spdlog/spdlog.h>
#include <ftxui/component/component.hpp>
#include <ftxui/component/loop.hpp>
#include <ftxui/component/screen_interactive.hpp>
#include <ftxui/dom/elements.hpp>

#include "app/user_config.h"
#include "backend/cloud_profile.h"
#include "backend/firebase.h"
#include "base/cancelled.h"
#include "base/env.h"
#include "base/http.h"
#include "base/json_values.h"
#include "base/last_goal.h"
#include "base/logger.h"
#include "base/project_config.h"
#include "base/text.h"
#include "summaries/summary_store.h"
#include "telemetry/analytics.h"
#include "telemetry/version_probe.h"
#include "tui/keys.h"
#include "tui/output_log.h"
#include "tui/terminal.h"

namespace drovik {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("app");
  return logger;
}

ftxui::Color hex_colour(std::string_view hex) {
  auto channel = [hex](std::size_t at) {
    return static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16));
  };
  return ftxui::Color::RGB(channel(1), channel(3), channel(5));
}

// A member as text: none when missing or null, the text of a string, anything else as written.
std::optional<std::string> field(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key) || record.at(key).is_null()) return std::nullopt;
  return plain_text(record.at(key));
}

// The stored summaries, or none when the store cannot be read now (busy, no permission, a
// transaction only its owner can undo): the summaries make the plans better, so their
// absence is no reason to refuse the start. A refresh that needs the store says so itself.
SummaryMap summaries_at_start() {
  try {
    return load_codebase_summaries();
  } catch (const SummaryStoreError& error) {
    log()->warn("drovik starts without the stored summaries: {}", escape_controls(error.what()));
    return {};
  }
}

// Start-up figures for --measure-startup.
void report_startup(std::chrono::steady_clock::duration to_first_frame) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::fprintf(stderr, "drovik: first frame after %.1f ms; peak memory %.1f MB\n",
               std::chrono::duration<double, std::milli>(to_first_frame).count(),
               static_cast<double>(usage.ru_maxrss) / 1024.0);
}

}  // namespace

// ---- The root of the widget tree: routes events and lays out the screen.

class DroVik::Root : public ftxui::ComponentBase {
 public:
  explicit Root(DroVik& app) : app_(app) {}
  ftxui::Element Render() override { return app_.render_tree(); }
  bool OnEvent(ftxui::Event event) override { return app_.handle_event(event); }

 private:
  DroVik& app_;
};

struct DroVik::Wait {
  std::promise<std::string> promise;
  bool settled = false;  // guarded by waits_mutex_
};

DroVik::DroVik(DroVikOptions options) : options_(options), ui_thread_(std::this_thread::get_id()) {
  setup_logging(settings().LOGGING_LEVEL);
  app_config = UserConfig::from_json(load_app_config());
  set_default_app_config();
  project_root = std::filesystem::absolute(std::filesystem::current_path());
  project_config = load_project_config();
  codebase_structure = Json::object();
  codebase_summaries = summaries_at_start();
  input_mode = InputMode::COMMAND;
  set_sign_in(SignIn{});
  last_goal.reset();

  // The widget tree: the output log above, the prompt box in its container below.
  log_ = make_output_log();
  input_ = std::make_shared<PromptBox>(static_cast<PromptOwner&>(*this));
  root_ = std::make_shared<Root>(*this);
  root_->Add(input_);
  input_->TakeFocus();

  if (!options_.manual_spinner) {
    ticker_ = std::make_unique<SpinnerTicker>(kSpinnerInterval, [this](std::uint64_t generation) {
      post([this, generation] { show_spinner_frame(generation); });
    });
  }
  set_app(this);
}

DroVik::~DroVik() {
  close(std::chrono::milliseconds(0));
  ticker_.reset();
  tasks_.join_all();
  try {
    if (&get_app() == this) set_app(nullptr);
  } catch (const std::logic_error&) {
    // No application is registered any more: there is nothing to take back.
  }
}

// ---- User configuration.

Json DroVik::load_app_config() {
  try {
    Json config = read_user_config();
    // Valid YAML but no mapping (a list, a text): the defaults would replace it wholesale.
    if (!config.is_null() && !config.is_object()) unusable_config_ = "does not hold a mapping";
    return config;
  } catch (const UserConfigSyntaxError& error) {
    log()->warn("the user configuration is not valid YAML: {}", escape_controls(error.what()));
    print("\nError loading " + settings().APP_CONFIG_FILE + ": Invalid YAML format.", "red");
    unusable_config_ = "is not valid YAML";
    return nullptr;
  }
}

void DroVik::set_default_app_config() {
  app_config = UserConfig::from_json(apply_defaults(app_config.to_json(), Json{{"login", {{"auto", true}}}}));
  if (!keep_unusable_config(/*tell=*/true)) return;
  try {
    write_user_config(app_config.to_json());
  } catch (const std::exception& error) {
    log()->warn("{}", escape_controls(error.what()));
  }
}

bool DroVik::keep_unusable_config(bool tell) {
  if (!unusable_config_) return true;
  // A hand-edited file with one typo must not be lost to the defaults.
  const std::string name = settings().APP_CONFIG_FILE;
  try {
    const std::string copy = keep_user_config_copy().string();
    if (tell)
      print("\n" + name + " " + *unusable_config_ + ": it was kept as " + copy + " and replaced by the defaults.",
            "yellow");
    unusable_config_.reset();
    return true;
  } catch (const std::exception& error) {
    log()->warn("{}", escape_controls(error.what()));
    if (tell)
      print("\n" + name + " " + *unusable_config_ +
                " and no copy of it could be kept, so it was left as it is: drovik runs with the defaults.",
            "yellow");
    return false;
  }
}

void DroVik::save_login_details(std::optional<std::string> refresh_token) {
  if (!on_ui_thread()) {
    post([this, refresh_token = std::move(refresh_token)]() mutable { save_login_details(std::move(refresh_token)); });
    return;
  }
  try {
    app_config.set_token(std::move(refresh_token));
    write_app_config();
  } catch (const std::exception& error) {
    log()->warn("could not save the sign-in in the user configuration: {}", escape_controls(error.what()));
  }
}

void DroVik::write_app_config() {
  if (!keep_unusable_config(/*tell=*/false))
    throw std::runtime_error("the user configuration could not be used and no copy of it could be kept");
  write_user_config(app_config.to_json());
}

// ---- Start.

void DroVik::mount() {
  {
    // Held entries go first, ahead of anything printed from now on; a thread that prints
    // meanwhile waits here and then finds the log mounted.
    std::lock_guard lock(print_mutex_);
    mounted_ = true;
    for (const Entry& entry : held_) write_entry(entry);
    held_.clear();
  }
  on_mount();
}

void DroVik::on_mount() {
  log()->info("DroVik application mounted.");
  track_startup();
  last_goal = load_last_goal();
  run_task([] { version_probe(); });

  print("Welcome to drovik!", "on blue");
  print("(Preview Release)", "default");
  print(StyledText{span("\nWorking directory: ", "default"), span(project_root.string(), "green")});
  print("\nMake sure the working directory above is the project root.", "yellow");
  print("\nSteps to start droviking!\U0001F918\n", "bold");
  print("  1. Sign in to drovik using /login", "default");
  print("  2. Initialise drovik using /init", "default");
  print("     (This will take some time but only needs to be done once.)", "default");
  print(StyledText{span("\nOnce ready, tell drovik your goal using ", "default"), span("/goal", "green")});
  print(StyledText{span("Enter ", "default"), span("/help", "green"), span(" for instructions.", "default")});
  print(StyledText{span("\nUse ", "default"), span("Ctrl+Enter", "green"), span(" or ", "default"),
                   span("Ctrl+S", "green"), span(" to submit multi-line inputs.", "default")});

  if (!cloud_profile().configured) {
    print(std::string(kSignInNotConfigured), "yellow");
    return;  // nothing to sign in against
  }
  run_task([this, config = app_config] { attempt_auto_login(config); });
}

void DroVik::attempt_auto_login(const UserConfig& config) {
  // Every failure ends the attempt silently: the user can still sign in with /login. The log
  // names the kind of failure, so an expired token (an HTTP status) can be told from a
  // service out of reach (a transport error); the backend's error texts never quote a token
  // or an answer's body, and any other error is named by its kind alone.
  const char* stage = "while renewing the token";
  try {
    if (!config.auto_sign_in() || !config.holds_token()) return;

    Json refreshed = refresh_id_token(config.token(), stop_token());
    if (refreshed.is_null() || refreshed.empty()) {
      log()->warn("Automatic sign-in failed while renewing the token: the service gave no tokens");
      track_login_failure("Unable to refresh token");
      return;
    }
    std::optional<std::string> id_token = field(refreshed, "id_token");
    std::optional<std::string> user_id = field(refreshed, "user_id");
    update_sign_in([&](SignIn& state) {
      state.firebase_id_token = id_token;
      state.firebase_refresh_token = field(refreshed, "refresh_token");
      state.user_id = user_id;
    });
    if (!id_token) return;

    stage = "while reading the account";
    std::optional<std::string> email = field(get_auth_user_data(*id_token, stop_token()), "email");
    update_sign_in([&](SignIn& state) { state.user_email = email; });
    print("\nYou've been successfully logged in as " + email.value_or("") + ".", "green");
    track_login_success(user_id);
  } catch (const HttpStatusError& e) {
    log()->warn("Automatic sign-in failed {}: {}", stage, escape_controls(e.what()));  // "HTTP <status> from <service>"
  } catch (const HttpTransportError& e) {
    log()->warn("Automatic sign-in failed {}: transport error: {}", stage, escape_controls(e.what()));
  } catch (const BackendDecodeError& e) {
    log()->warn("Automatic sign-in failed {}: {}", stage, escape_controls(e.what()));
  } catch (const std::exception&) {
    log()->warn("Automatic sign-in failed {}: an unexpected error", stage);
  } catch (const Cancelled&) {
    log()->debug("Automatic sign-in was cancelled {}", stage);
  } catch (...) {
    log()->warn("Automatic sign-in failed {}: an unknown error", stage);
  }
}

// ---- Printing.

void DroVik::print(std::string text, std::string style) { submit(Entry{{}, std::move(text), std::move(style), false}); }

void DroVik::print(StyledText text) { submit(Entry{std::move(text), {}, {}, true}); }

void DroVik::submit(Entry entry) {
  {
    std::lock_guard lock(print_mutex_);
    if (!mounted_) {
      held_.push_back(std::move(entry));
      return;
    }
  }
  if (on_ui_thread()) {
    write_entry(entry);
  } else {
    post([this, entry = std::move(entry)] { write_entry(entry); });
  }
}

void DroVik::write_entry(const Entry& entry) {
  if (entry.ready) {
    log_->write(entry.styled);
  } else if (lower(entry.style) == "markdown") {
    log_->write_markdown(entry.text);
  } else {
    log_->write_text(entry.text, entry.style);
  }
}

// ---- The busy indicator.

void DroVik::disable_input(std::string message) {
  if (!on_ui_thread()) {
    post([this, message = std::move(message)]() mutable { disable_input(std::move(message)); });
    return;
  }
  spinner_message_ = std::move(message);
  input_->set_disabled(true);
  input_->set_opacity(0.5);
  input_->set_background(std::string(kBusyBackground));
  start_spinner();
}

void DroVik::enable_input() {
  if (!on_ui_thread()) {
    post([this] { enable_input(); });
    return;
  }
  stop_spinner();
  input_->set_text("");
  input_->set_disabled(false);
  input_->set_opacity(1.0);
  input_->set_background(std::string(kBoxBackground));
  input_->TakeFocus();
}

void DroVik::start_spinner() {
  if (spinner_running_) return;
  spinner_running_ = true;
  spinner_frame_ = 0;
  const std::uint64_t generation = ++spinner_generation_;
  // The first frame shows when the loop next turns, as a freshly started task would.
  post([this, generation] { show_spinner_frame(generation); });
  if (ticker_) ticker_->start(generation);
}

void DroVik::stop_spinner() {
  if (!spinner_running_) return;
  spinner_running_ = false;
  ++spinner_generation_;
  if (ticker_) ticker_->stop();
}

void DroVik::show_spinner_frame(std::uint64_t generation) {
  if (!spinner_running_ || generation != spinner_generation_) return;  // a stopped spinner's late frame
  input_->set_text(spinner_message_ + "... " + std::string(kSpinnerFrames[spinner_frame_ % kSpinnerFrames.size()]));
  ++spinner_frame_;
}

void DroVik::tick_spinner() {
  post([this] { show_spinner_frame(spinner_generation_); });
}

// ---- Waiting for input.

std::string DroVik::wait_for_input(InputMode mode, StyledText question, bool clear_box) {
  if (on_ui_thread())
    throw std::logic_error("wait_for_input blocks until the user answers: call it from a background task");
  auto wait = std::make_shared<Wait>();
  std::future<std::string> answer = wait->promise.get_future();
  {
    std::lock_guard lock(waits_mutex_);
    if (is_closing()) throw InputCancelled();
    waits_.push_back(wait);
  }
  // One step on the UI thread, so no key can come between the question and the mode.
  post([this, wait, mode, question = std::move(question), clear_box]() mutable {
    if (!question.empty()) print(std::move(question));
    if (input_->disabled()) enable_input();
    if (clear_box) input_->set_text("");
    input_->TakeFocus();
    input_mode = mode;
    // Only the newest wait can be answered; an older one still pending would wait forever.
    if (current_wait_) settle(current_wait_, nullptr);
    current_wait_ = wait;
  });
  return answer.get();
}

bool DroVik::input_pending() const {
  std::lock_guard lock(waits_mutex_);
  return current_wait_ && !current_wait_->settled;
}

void DroVik::resolve_input(std::string answer) {
  if (current_wait_) settle(current_wait_, &answer);
}

void DroVik::settle(const std::shared_ptr<Wait>& wait, std::string* answer) {
  std::lock_guard lock(waits_mutex_);
  if (wait->settled) return;
  wait->settled = true;
  if (answer) {
    wait->promise.set_value(std::move(*answer));
  } else {
    wait->promise.set_exception(std::make_exception_ptr(InputCancelled()));
  }
  std::erase(waits_, wait);
}

// ---- Tasks and the UI queue.

void DroVik::run_task(std::function<void()> task) { tasks_.run(std::move(task)); }

std::size_t DroVik::running_tasks() { return tasks_.running(); }

void DroVik::post(std::function<void()> action) { queue_.post(std::move(action)); }

std::size_t DroVik::run_pending() { return queue_.run_pending(); }

bool DroVik::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    run_pending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void DroVik::exit() {
  request_stop();
  exit_requested_ = true;
  queue_.wake();  // the loop may be asleep when a task asks
}

bool DroVik::close(std::chrono::milliseconds grace) {
  request_stop();
  queue_.close();
  std::vector<std::shared_ptr<Wait>> waits;
  {
    std::lock_guard lock(waits_mutex_);
    waits = waits_;
  }
  for (const auto& wait : waits) settle(wait, nullptr);
  if (ticker_) ticker_->stop();
  return tasks_.wait(grace);
}

// ---- Events and layout.

bool DroVik::handle_event(const ftxui::Event& event) {
  if (event == ftxui::Event::Custom) {
    run_pending();
    return true;
  }
  // Ctrl+Q quits; so does Ctrl+C, which no longer raises a signal in raw mode.
  if (event.input() == "\x11" || event.input() == "\x03") {
    exit();
    return true;
  }
  if (event.input() == keys::kSuspend) {
    if (suspend_) suspend_();
    return true;
  }
  if (event.input() == keys::kRedraw) return true;  // the frame drawn after every event is the point
  try {
    if (event.is_mouse() || event == ftxui::Event::PageUp || event == ftxui::Event::PageDown)
      return log_->OnEvent(event);
    input_->OnEvent(event);
  } catch (const std::exception& error) {
    // A command that fails here must not take the whole session down with it.
    log()->error("handling a key failed: {}", escape_controls(error.what()));
    print(std::string("\nSomething went wrong: ") + error.what(), "red");
  }
  return true;  // nothing else would take the key
}

ftxui::Element DroVik::render_tree() {
  using namespace ftxui;
  Element box = input_->Render();
  Element container = vbox({
                          text(""),
                          hbox({text(" "), box | xflex, text(" ")}),
                          text(""),
                      }) |
                      bgcolor(hex_colour(kContainerBackground));
  return vbox({log_->Render() | flex, std::move(container)}) | bgcolor(hex_colour(kScreenBackground));
}

bool DroVik::send(const ftxui::Event& event) { return root_->OnEvent(event); }

ftxui::Screen DroVik::render(int width, int height) {
  auto screen = ftxui::Screen::Create(ftxui::Dimension::Fixed(width), ftxui::Dimension::Fixed(height));
  ftxui::Render(screen, root_->Render());
  return screen;
}

// ---- The terminal.

int DroVik::run() {
  if (!on_ui_thread()) throw std::logic_error("run the application on the thread that made it");
  if (options_.headless) throw std::logic_error("a headless application has no terminal to run in");
  TerminalSession terminal;
  auto screen = ftxui::ScreenInteractive::Fullscreen();
  std::optional<std::chrono::steady_clock::duration> startup;
  {
    ftxui::Loop loop(&screen, root_);
    terminal.start_key_reporting();
    queue_.set_waker([&screen] { screen.PostEvent(ftxui::Event::Custom); });
    suspend_ = [this, &screen, &terminal] {
      // While FTXUI stands down it has nothing to post to: background threads wait to post.
      queue_.hold_posts_while([&] {
        screen.WithRestoredIO([&terminal] { terminal.suspend(); })();
        terminal.take_signals();
      });
    };
    try {
      mount();
      screen.PostEvent(ftxui::Event::Custom);
      loop.RunOnce();
      startup = std::chrono::steady_clock::now() - options_.started_at;
      if (options_.measure_startup) exit_requested_ = true;
      while (!exit_requested_) loop.RunOnceBlocking();
    } catch (...) {
      suspend_ = nullptr;
      queue_.set_waker(nullptr);
      throw;
    }
    suspend_ = nullptr;
    queue_.set_waker(nullptr);
  }
  terminal.restore();
  if (options_.measure_startup && startup) report_startup(*startup);
  return 0;
}

}  // namespace drovik
