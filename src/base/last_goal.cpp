/*
 * Keeps one goal text for each working directory across restarts, in a file under the user's state
 * folder. Saving creates that folder, restricts it to the owner and writes the file atomically,
 * and each failure becomes a runtime_error that names the cause. Loading treats a missing, empty
 * or unreadable file as no goal and only logs why.
 */
#include "base/last_goal.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/logger.h"
#include "base/read_file.h"
#include "base/text.h"

namespace drovik {
namespace fs = std::filesystem;

namespace {

const auto& log() {
  static const auto logger = get_logger("last_goal");
  return logger;
}

fs::path goals_directory() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // XDG_STATE_HOME counts only when it is an absolute path; an empty or relative value falls back
  // to HOME.
  if (state && state[0] == '/') return fs::path(state) / "drovik" / "goals";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".local" / "state" / "drovik" / "goals";
  throw std::runtime_error("neither XDG_STATE_HOME nor HOME is set");
}

// Hashing the current directory's path gives each project its own file, whose name holds no
// slashes.
fs::path last_goal_file() { return goals_directory() / (sha256_hex(fs::current_path().string()) + ".txt"); }

}  // namespace

void save_last_goal(const std::string& goal) {
  fs::path target;
  try {
    target = last_goal_file();
    fs::create_directories(target.parent_path());
    fs::permissions(target.parent_path(), fs::perms::owner_all);
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("Could not save the last goal: ") + error.what());
  }
  try {
    write_file_atomically(target, goal, FileAccess::kOwnerOnly);
  } catch (const std::system_error& error) {
    throw std::runtime_error("Could not save the last goal in " + target.string() + ": " + error.what());
  }
}

std::optional<std::string> load_last_goal() {
  fs::path file;
  try {
    file = last_goal_file();
    std::error_code missing;
    if (!fs::exists(file, missing)) return std::nullopt;
    std::string goal = read_file(file);
    if (goal.empty()) return std::nullopt;
    return goal;
  } catch (const std::exception& error) {
    // The goal is a convenience: losing it must not stop start-up or the Up key.
    log()->warn("could not load the last goal {}: {}", escape_controls(file.string()), escape_controls(error.what()));
    return std::nullopt;
  }
}

}  // namespace drovik
