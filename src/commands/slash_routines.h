#pragma once

#include <optional>
#include <string>

namespace drovik {

// One handler per slash command. None takes the application: each fetches it with get_app().
// The plain ones return at once; the dispatcher runs the task ones as background tasks,
// where they may block (network, waiting for the user).

/// Begins the application's one operation and starts the project initialisation as a
/// background task; while a goal or another initialisation runs it prints one red line
/// instead.
void handle_init_command();
void handle_quit_command();
void handle_help_command();
void handle_logout_command();

// Background tasks. Each takes the application's stop token for its waits and requests, so
// Ctrl+Q ends it with a Cancelled (base/cancelled.h) and no failure line.
void handle_login_command(const std::optional<std::string>& lines);
void handle_usage_command();
void handle_feedback_command();
void handle_goal_command();

}  // namespace drovik
