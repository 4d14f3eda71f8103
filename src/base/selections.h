#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"

namespace drovik {

// ---- Files the user or a step selected, and their contents for prompts.
/// Keeps the relative paths that name files of `tree` (separators normalised, duplicates
/// dropped, order kept); absolute paths, paths leaving the root, paths holding a NUL, unknown
/// paths and paths whose real location (links resolved under `project_root`) lies outside
/// the project go. An empty `project_root` is the working directory. Throws
/// std::runtime_error when the root cannot be resolved.
std::vector<std::string> filter_selections(const std::vector<std::string>& paths, const Json& tree,
                                           const std::filesystem::path& project_root);
/// The same against the running application's last scanned tree and its project root.
std::vector<std::string> filter_selections(const std::vector<std::string>& paths);
/// One text of the files' contents for step prompts: per file "## <path>" and its contents
/// in a fenced block. Only regular files inside `project_root` once links are resolved;
/// others, and unreadable files, are skipped (and logged).
std::string get_file_contents(const std::vector<std::string>& paths, const std::filesystem::path& project_root);
/// "Q: <question>\nA: <answer>" per item, separated by blank lines.
std::string print_clarification(const Json& items);

}  // namespace drovik
