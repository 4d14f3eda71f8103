/*
 * Checks a slash command against the command tables and routes it to its handler. dispatch_command
 * returns false for an unknown command. For a command that needs sign-in while nobody is signed
 * in, it prints a message and returns true. Otherwise it records usage, runs /init, /quit, /help
 * and /logout directly, and runs /login, /usage, /feedback and /goal through app.run_task.
 */
#include "prompt/command_dispatch.h"

#include <algorithm>

#include "base/app.h"
#include "commands/slash_routines.h"
#include "telemetry/analytics.h"

namespace drovik {
namespace {

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view command) {
  // This is a linear, exact, case-sensitive match against the table.
  return std::find(table.begin(), table.end(), command) != table.end();
}

// Joins the lines with '\n'. Nothing stays nothing, so the handler can tell an Enter submission
// from a multi-line one.
std::optional<std::string> joined(const std::optional<std::vector<std::string>>& lines) {
  if (!lines) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    if (i > 0) text += '\n';
    text += (*lines)[i];
  }
  return text;
}

}  // namespace

bool is_valid_command(std::string_view command) { return contains(valid_commands, command); }
bool is_login_required(std::string_view command) { return contains(login_commands, command); }
bool is_single_line_command(std::string_view command) { return contains(single_line_commands, command); }

bool dispatch_command(App& app, const std::string& command, const std::optional<std::vector<std::string>>& lines,
                      const std::optional<std::string>& /*params*/) {
  if (!is_valid_command(command)) {
    app.print(std::string(kCommandNotRecognised), "red");
    return false;
  }
  if (is_login_required(command) && !app.is_logged_in()) {
    app.print("\nYou must be logged in before you can run the " + command + " command. Login using /login", "red");
    return true;
  }
  // Usage is recorded only after both checks pass.
  track_command(command, app.sign_in().user_id);

  if (command == "/init") {
    handle_init_command();
  } else if (command == "/quit") {
    handle_quit_command();
  } else if (command == "/help") {
    handle_help_command();
  } else if (command == "/login") {
    // The joined text is captured by value, because the task runs later, after the caller's lines
    // may be gone.
    app.run_task([text = joined(lines)] { handle_login_command(text); });
  } else if (command == "/logout") {
    handle_logout_command();
  } else if (command == "/usage") {
    app.run_task([] { handle_usage_command(); });
  } else if (command == "/feedback") {
    app.run_task([] { handle_feedback_command(); });
  } else if (command == "/goal") {
    app.run_task([] { handle_goal_command(); });
  }
  return true;
}

}  // namespace drovik
