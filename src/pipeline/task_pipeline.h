#pragma once

// The goal pipeline: carries out one goal from the typed text to written files.
//
//   std::optional<OperationToken> operation = app.try_begin_operation("/goal");
//   app.run_task([&app, goal, op = ...] { task_pipeline(app, std::move(*op), goal); });
//
// In order: the sign-in test; the preparation (the initialisation when the project has none,
// the goal echoed, the tree scanned, the summaries refreshed, the issue record built); the
// first selection of relevant files; unless the goal says #full-auto, the clarification
// questions, a second selection and the proposal the user accepts; the change set; writing
// it; the explanations. Every failure ends in one red line "\nFailed to complete goal." and a
// goal-failure usage event; the details go to the log. A summary store that cannot be
// written is named on that line, after the words, as the one cause the user can mend.
//
// Threads: one background task per goal, never the UI thread. Each step blocks that task (an
// LLM request, the scan, the summaries) or waits for the user through App::wait_for_input;
// the UI thread stays free. The task alone writes `app.issue`, `app.user_lists`,
// `app.codebase_structure` and `app.codebase_summaries` while it holds the application's one
// operation. When the application closes during a question (InputCancelled) or a stop is
// requested (OperationCancelled) the run ends without a failure line, writes nothing more and
// rethrows; the prompt and the operation are handed back on every path.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/app.h"
#include "base/json.h"
#include "base/summary_map.h"

namespace drovik {

/// What the change-set writer did: entries written or deleted, and one line for each entry
/// it skipped or that failed.
struct ChangeReport {
  int applied = 0;
  std::vector<std::string> problems;
};

/// A write of the change set failed: `report` tells what was applied before it and what not.
struct ChangesFailed : std::runtime_error {
  ChangesFailed(const std::string& what, ChangeReport report) : std::runtime_error(what), report(std::move(report)) {}
  ChangeReport report;
};

/// Outcome of the initialisation a goal runs first on a project that has none.
enum class GoalInitOutcome { kInitialised, kStopped };

/// Everything the pipeline calls outside itself; tests put fakes in their place.
struct PipelineSteps {
  std::function<bool(App&)> is_initialised;
  /// The project initialisation inside the goal's operation; kStopped when it failed or
  /// nobody is signed in (it has printed its own red line).
  std::function<GoalInitOutcome(App&, const OperationToken&)> initialise;
  std::function<Json(App&)> scan;                             // tree_scan
  std::function<SummaryMap(App&)> summarise;                  // source_digests
  std::function<std::vector<std::string>(App&)> plan_ignore;  // skip_planner
  std::function<std::vector<std::string>(App&)> pick_files;   // file_picker
  std::function<Json(App&)> ask_questions;                    // query_pass: [{"question": ...}, ...]
  /// plan_offer: {"text": ..., "files": [...]}; the previous text and the feedback for a
  /// revision.
  std::function<Json(App&, const std::optional<std::string>& previous_proposal,
                     const std::optional<std::string>& feedback)>
      propose;
  std::function<Json(App&)> compose_changes;        // edit_composer
  std::function<ChangeReport(App&)> write_changes;  // edit_writer; throws ChangesFailed when a write fails
  /// filter_selections against the tree of this goal.
  std::function<std::vector<std::string>(App&, const std::vector<std::string>&)> filter;
  std::function<void(const std::optional<std::string>& user_id)> track_success;
  std::function<void(const std::optional<std::string>& user_id, const std::string& reason)> track_failure;
};

/// The goal run described above, inside the application's operation `operation`, which it
/// releases at the end before the prompt comes back. Errors are reported, not raised, apart
/// from InputCancelled and OperationCancelled.
void task_pipeline(App& app, OperationToken operation, const std::string& user_input, const PipelineSteps& steps);

// The stages, in the order the run calls them; each reads and fills `app.issue`.
/// False when the initialisation it had to run stopped the goal.
bool prep_system(App& app, const OperationToken& operation, const std::string& user_input, const PipelineSteps& steps);
void run_file_picker(App& app, const PipelineSteps& steps);
void run_query_pass(App& app, const PipelineSteps& steps);
void run_plan_offer(App& app, const PipelineSteps& steps);
void run_edit_composer(App& app, const PipelineSteps& steps);
void print_explanations(App& app);

/// The lines that tell what the writer did: one yellow line per skipped or failed entry.
void print_change_problems(App& app, const ChangeReport& report);
/// The closing count of the changes applied.
void print_change_count(App& app, const ChangeReport& report);

}  // namespace drovik
