// The shell's own commands: help, quit, init, logout, login and goal.
#include "commands/slash_routines.h"

#include <memory>
#include <string_view>

#include "backend/cloud_profile.h"
#include "backend/firebase.h"
#include "base/app.h"
#include "base/env.h"
#include "base/last_goal.h"
#include "base/logger.h"
#include "base/text.h"
#include "init/repo_bootstrap.h"
#include "pipeline/goal_steps.h"
#include "signin/web_signin.h"
#include "telemetry/analytics.h"

#include <spdlog/spdlog.h>

namespace drovik {
namespace {

// Over SSH or without a display no browser opens here, and the log alone would say so. Over
// SSH the browser that can open the address is on the user's own machine: the sign-in port
// must reach it, and so must the identity emulator's, which the page itself talks to.
std::string no_browser_hint() {
  const Settings& s = settings();
  std::string ports = "port " + std::to_string(s.LOCAL_PORT) + " to it";
  if (!s.AUTH_EMULATOR_HOST.empty()) {
    const std::size_t colon = s.AUTH_EMULATOR_HOST.rfind(':');
    ports += ", and the identity emulator's port " + s.AUTH_EMULATOR_HOST.substr(colon + 1) + " too";
  }
  return "Could not open a browser here: open the address above in a browser on your own machine (over SSH, "
         "forward " +
         ports + ").";
}

}  // namespace

void handle_help_command() {
  App& app = get_app();
  app.print("\n\nHELP\n", "bold underline");
  app.print("Commands:\n", "green");
  auto command = [&app](std::string name, std::string description) {
    app.print(StyledText{span(std::move(name), "green"), span(std::move(description), "white")});
  };
  command("/help", " to display this help message.");
  command("/quit", " or Ctrl+Q to quit the app.");
  command("/init", " to initialize the codebase.");
  command("/goal", " to set a goal for drovik.");
  command("/login", " to login.");
  command("/logout", " to logout.");
  command("/usage", " to display usage stats for the session.");
  command("/feedback", " to send us feedback.");
  app.print(StyledText{span("\nCtrl+Enter", "green"), span(" or ", "white"), span("Ctrl+S", "green"),
                       span(" to submit multi-line inputs.", "white")});
  const std::string address = "https://" + settings().DOCS_HOST + "/README.html";
  app.print(StyledText{span("\nDetailed instructions are avaiable at ", "default"), Span{address, "blue", address}});
}

void handle_quit_command() { get_app().exit(); }

void handle_init_command() {
  App& app = get_app();
  // Taken here, on the UI thread, so a second "/init" or "/goal" is refused from the moment
  // this one is accepted.
  std::optional<OperationToken> operation = app.try_begin_operation("/init");
  if (!operation) {
    app.print(operation_busy_message("/init", app.running_operation().value_or("another operation")), "red");
    return;
  }
  app.run_task([&app, operation = std::make_shared<OperationToken>(std::move(*operation))] {
    repo_bootstrap(app, std::move(*operation), real_bootstrap_services());
  });
}

void handle_logout_command() {
  App& app = get_app();
  app.set_sign_in(SignIn{});
  if (app.app_config.forget_token()) {
    try {
      app.write_app_config();
    } catch (const std::exception& error) {
      // The running application has forgotten the token, but the file still holds it and
      // the next start would sign in with it: say so rather than claim a clean logout.
      get_logger("commands")
          ->warn("logout could not rewrite the user configuration: {}", escape_controls(error.what()));
      app.print("\nLogout successful!", "green");
      app.print("\nThe saved sign-in could not be removed from the user configuration (" + std::string(error.what()) +
                    "); the next start may sign you in again.",
                "yellow");
      return;
    }
  }
  app.print("\nLogout successful!", "green");
}

void handle_login_command(const std::optional<std::string>& /*lines*/) {
  if (!cloud_profile().configured) {
    get_app().print("\nSign-in is not configured: " + missing_backend_settings() + ".", "red");
    return;
  }
  App& app = get_app();
  app.disable_input("Logging you in");
  // The prompt comes back on every path, an error's included.
  struct Reenable {
    App& app;
    ~Reenable() { app.enable_input(); }
  } reenable{app};

  const std::string localhost_url = "http://localhost:" + std::to_string(settings().LOCAL_PORT);
  app.print(StyledText{span("\nIf the login page didn't automatically open, please visit: ", "default"),
                       Span{localhost_url, "blue", localhost_url}});

  BrowserSignInOptions options = default_browser_sign_in_options(app.stop_token());
  options.open_browser = [&app, open = options.open_browser](const std::string& url) {
    bool opened = false;
    try {
      opened = open && open(url);
    } catch (const std::exception&) {
      app.print(no_browser_hint(), "yellow");
      throw;
    }
    if (!opened) app.print(no_browser_hint(), "yellow");
    return opened;
  };
  std::optional<Json> user_creds = authenticate_via_browser(options);
  // Ctrl+Q ends the wait for the browser: the sign-in was cancelled, it did not fail.
  if (!user_creds && app.is_closing()) throw OperationCancelled();
  if (!user_creds) {
    app.print("\nUnable to login, please try again later.", "red");
    track_login_failure("Unable to login");
    return;
  }
  auto member = [&](const char* name) -> std::optional<std::string> {
    if (!user_creds->is_object() || !user_creds->contains(name)) return std::nullopt;
    const Json& value = user_creds->at(name);
    if (value.is_null()) return std::nullopt;
    return value.is_string() ? value.get<std::string>() : value.dump();
  };
  SignIn signed_in;
  signed_in.user_id = member("user_id");
  signed_in.user_email = member("email");
  signed_in.firebase_id_token = member("id_token");
  signed_in.firebase_refresh_token = member("refresh_token");
  app.set_sign_in(signed_in);

  // An account without an e-mail address signs in all the same.
  const std::string shown_email = signed_in.user_email.value_or("an account without an e-mail address");
  try {
    if (!signed_in.user_id || !signed_in.firebase_id_token) throw std::invalid_argument("no user id or ID token");
    register_new_user_in_firestore(*signed_in.user_id, signed_in.user_email, *signed_in.firebase_id_token,
                                   app.stop_token());
    get_logger("commands")->debug("{} successfully registered in Firestore.", escape_controls(shown_email));
  } catch (const std::exception&) {
    get_logger("commands")->debug("{} already registered in Firestore", escape_controls(shown_email));
  }
  app.print("\nYou've been successfully logged in as " + shown_email + ".", "green");
  app.save_login_details(signed_in.firebase_refresh_token);
  track_login_success(signed_in.user_id);
}

void handle_goal_command() {
  App& app = get_app();
  // While a goal or an initialisation runs, its questions own the prompt's answers: asking
  // for a goal now would take one of them.
  if (std::optional<std::string> running = app.running_operation()) {
    app.print(operation_busy_message("/goal", *running), "red");
    return;
  }
  std::string goal(trim_unicode(app.wait_for_input(
      InputMode::WAITING_FOR_GOAL,
      StyledText{span("\nPlease enter your goal (Press Up-Arrow for the last goal. Ctrl+S or Ctrl+Enter to submit.)",
                      "default")},
      /*clear_box=*/true)));
  if (goal.empty()) {
    app.print("\nGoal input cancelled or empty.", "yellow");
    app.input_mode = InputMode::COMMAND;
    app.enable_input();
    return;
  }
  app.post([goal] { get_app().last_goal = goal; });
  save_last_goal(goal);
  std::optional<OperationToken> operation = app.try_begin_operation("/goal");
  if (!operation) {  // an initialisation began while the goal was typed
    app.print(operation_busy_message("/goal", app.running_operation().value_or("another operation")), "red");
    app.input_mode = InputMode::COMMAND;
    app.enable_input();
    return;
  }
  app.run_task([&app, goal, operation = std::make_shared<OperationToken>(std::move(*operation))] {
    task_pipeline(app, std::move(*operation), goal, real_pipeline_steps());
  });
}

}  // namespace drovik
