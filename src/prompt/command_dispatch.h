#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovik {

class App;

// The slash commands, lower case with their "/". Membership is exact: callers lower-case a
// command word before they ask.
inline constexpr std::array<std::string_view, 8> valid_commands = {"/init",  "/quit",     "/help",   "/login",
                                                                   "/usage", "/feedback", "/logout", "/goal"};
/// Commands refused while nobody is signed in.
inline constexpr std::array<std::string_view, 4> login_commands = {"/init", "/usage", "/feedback", "/goal"};
/// Commands that plain Enter submits (every known one).
inline constexpr std::array<std::string_view, 8> single_line_commands = {"/init",  "/quit",   "/help",     "/usage",
                                                                         "/login", "/logout", "/feedback", "/goal"};

bool is_valid_command(std::string_view command);
bool is_login_required(std::string_view command);
bool is_single_line_command(std::string_view command);

/// The red line for input that is no known command.
inline constexpr std::string_view kCommandNotRecognised =
    "\nCommand not recognised. Type '/help' for a list of commands.";

/// Hands a submitted command to its handler, on the UI thread. Checks, in order, that the
/// command is known (else the red "Command not recognised" line and false) and, for the
/// commands that need it, that a user is signed in (else a red line naming the command, and
/// true); then sends the command usage event and runs the handler: "/init", "/quit", "/help"
/// and "/logout" at once, "/login", "/usage", "/feedback" and "/goal" as background tasks.
/// `lines` are the lines of a multi-line submission (the command line first), or nothing for
/// Enter; only "/login" receives them. `params` are passed on and read by no command. True
/// whenever the command is known. An error of a handler run at once reaches the caller.
bool dispatch_command(App& app, const std::string& command,
                      const std::optional<std::vector<std::string>>& lines = std::nullopt,
                      const std::optional<std::string>& params = std::nullopt);

}  // namespace drovik
