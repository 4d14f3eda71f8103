#include "commands/slash_routines.h"

namespace drovik {

// Placeholder bodies until the shell commands land.
void handle_init_command() {}
void handle_quit_command() {}
void handle_help_command() {}
void handle_logout_command() {}
void handle_login_command(const std::optional<std::string>&) {}
void handle_goal_command() {}

}  // namespace drovik
