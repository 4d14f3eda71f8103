#pragma once

// Project initialisation, the work of "/init": prepares the project in the working directory
// for its first goal.
//
//   std::optional<OperationToken> operation = app.try_begin_operation("/init");  // UI thread
//   app.run_task([&app, op = ..., services] { repo_bootstrap(app, std::move(*op), services); });
//
// In order: the prompt is disabled ("Initializing codebase"); a user must be signed in; the
// project configuration is written when missing and loaded into `app.project_config`;
// ".drovik/" is added to an existing ".gitignore"; the user confirms the per-extension file
// counts (and may edit the configuration and have the files counted again); the first
// summaries are built ("Analysing codebase") into `app.codebase_summaries`. Each outcome is
// reported in the output log: a red line for a refused sign-in or a failure, a green one for
// success, and the usage event "dc_init_success" or "dc_init_fail" for the last two.
//
// Threads: a background task (App::run_task), never the UI thread: it blocks on the scan,
// on the user's answers (App::wait_for_input) and on the summary refresh. It writes
// `project_config`, `codebase_structure` and `codebase_summaries` from that task; holding
// the application's one operation keeps every other writer away meanwhile.
// Errors: a failing step is reported (its red line and usage event) and gives kFailed; the
// configuration file and the ".gitignore" line written before it stay. InputCancelled (the
// application closes during a question) and OperationCancelled are not caught: no line, no
// event, they reach the caller after the prompt has been handed back as below.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app.h"
#include "base/json.h"
#include "base/summary_map.h"

namespace drovik {

enum class InitOutcome {
  kInitialised,  // the summaries are built; the green line has been printed
  kNotSignedIn,  // nobody is signed in; the red line has been printed, nothing was changed
  kFailed,       // a step failed; the red error line has been printed
};

/// What the initialisation calls outside itself. The real ones are put together above this
/// layer (real_bootstrap_services, pipeline/goal_steps.h); tests put fakes in their place.
struct BootstrapServices {
  /// Re-reads the project configuration and scans the project (tree_scan).
  std::function<Json(App&)> scan;
  /// The summary refresh (source_digests).
  std::function<SummaryMap(App&)> summarise;
  std::function<void(const std::optional<std::string>& user_id)> track_success;
  std::function<void(const std::optional<std::string>& user_id, const std::string& reason)> track_failure;
};

/// "/init": runs the initialisation as the application's operation `operation`, which it
/// takes over. Whatever the outcome, also when an exception leaves it, it releases the
/// operation and then re-enables the prompt, so the prompt never comes back while "/init"
/// still counts as running. Throws std::logic_error when `operation` is not held.
InitOutcome repo_bootstrap(App& app, OperationToken operation, const BootstrapServices& services);

/// The goal pipeline, when the project is not initialised yet: the same work inside the
/// operation the caller holds (`operation`, not released here). The prompt stays disabled
/// at the end, whatever the outcome: the caller owns it and re-enables it once. On
/// kNotSignedIn and kFailed the red line is already in the output log, so the caller stops
/// without a line of its own. Throws std::logic_error when `operation` is not held.
InitOutcome repo_bootstrap_within(App& app, const OperationToken& operation, const BootstrapServices& services);

/// Shows the per-extension counts of what the configuration selects and asks whether to
/// proceed, counting again after every other answer until the user answers "y"; returns the
/// tree of the last scan. The prompt stays disabled while the files are counted (the caller
/// disables it before the call); it is enabled only for the question, in PICKER mode. Throws
/// what the scan or the wait throws.
Json prompt_file_analysis(App& app, const std::function<Json(App&)>& scan);

/// Prints one entry: the total and, per extension key, the number of files, largest count
/// first (equal counts in the order of first appearance).
void print_file_counts(App& app, const std::vector<std::string>& all_files);

/// The key under which a path is counted: the last component without its leading dots,
/// from its first remaining "." to the end (".tar.gz", ".component.spec.ts"), letter case
/// kept; "no extension" for a name without such a dot or one that ends with ".".
std::string extension_key(std::string_view path);

/// Appends ".drovik/" to `project_root`/.gitignore when that file exists and no line of it,
/// trimmed and not a comment, is ".drovik/" already; a missing final newline is supplied
/// first. Creates no ".gitignore". True when the line was appended. Throws
/// std::system_error when the file cannot be read or written.
bool add_gitignore_entry(const std::filesystem::path& project_root);

}  // namespace drovik
