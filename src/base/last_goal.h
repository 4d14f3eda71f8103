#pragma once

#include <optional>
#include <string>

namespace drovik {

// ---- The last goal: per project, survives restarts, usable before initialisation.
// Kept in $XDG_STATE_HOME/drovik/goals/ (default ~/.local/state/drovik/goals/), one file per
// working directory.
/// Replaces the stored goal whole (never a torn file); throws std::runtime_error on failure.
void save_last_goal(const std::string& goal);
/// The stored goal, or nothing when none is stored or it cannot be read (that is logged).
std::optional<std::string> load_last_goal();

}  // namespace drovik
