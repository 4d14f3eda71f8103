/*
 * Connects the goal pipeline and the project bootstrap to their real implementations: each field
 * of PipelineSteps and BootstrapServices becomes a lambda that forwards to a scan, summary,
 * planner, LLM step, writer, selection filter or usage event. The goal's initialise step runs the
 * bootstrap with real_bootstrap_services(), so a goal on an uninitialised project scans and
 * summarises through the same functions its later steps use. Writer results and failures are
 * reshaped into ChangeReport, the one form the pipeline prints.
 */
#include "pipeline/goal_steps.h"

#include "base/project_config.h"
#include "base/selections.h"
#include "codebase/tree_scan.h"
#include "init/repo_bootstrap.h"
#include "planner/skip_planner.h"
#include "steps/edit_composer.h"
#include "steps/edit_writer.h"
#include "steps/file_picker.h"
#include "steps/plan_offer.h"
#include "steps/query_pass.h"
#include "summaries/source_digests.h"
#include "telemetry/analytics.h"

namespace drovik {
namespace {

// Converts the writer's report into the pipeline's shape: applied() becomes the count, and each
// problem becomes one line through describe, in the writer's order.
ChangeReport report_of(const edit_writer::WriteReport& written) {
  ChangeReport report;
  report.applied = static_cast<int>(written.applied());
  for (const edit_writer::Problem& problem : written.problems)
    report.problems.push_back(edit_writer::describe(problem));
  return report;
}

}  // namespace

PipelineSteps real_pipeline_steps() {
  PipelineSteps steps;
  steps.is_initialised = [](App&) { return isInitialised(); };
  steps.initialise = [](App& app, const OperationToken& operation) {
    // Every bootstrap outcome other than kInitialised maps to kStopped, which makes prep_system
    // end the goal without running any later stage.
    return repo_bootstrap_within(app, operation, real_bootstrap_services()) == InitOutcome::kInitialised
               ? GoalInitOutcome::kInitialised
               : GoalInitOutcome::kStopped;
  };
  steps.scan = [](App& app) { return tree_scan(app); };
  steps.summarise = [](App& app) { return source_digests(app); };
  steps.plan_ignore = [](App& app) { return skip_planner(app); };
  steps.pick_files = [](App& app) { return file_picker::file_picker(app); };
  steps.ask_questions = [](App& app) { return query_pass::query_pass(app); };
  steps.propose = [](App& app, const std::optional<std::string>& previous, const std::optional<std::string>& feedback) {
    return plan_offer::plan_offer(app, previous, feedback);
  };
  steps.compose_changes = [](App& app) { return edit_composer::edit_composer(app); };
  steps.write_changes = [](App& app) {
    // A WriteError still carries what was written before it. Rethrowing it as ChangesFailed with
    // that report lets task_pipeline print the partial count next to the failure line.
    try {
      return report_of(edit_writer::edit_writer(app));
    } catch (const edit_writer::WriteError& error) {
      throw ChangesFailed(error.what(), report_of(error.report()));
    }
  };
  steps.filter = [](App& app, const std::vector<std::string>& paths) {
    return filter_selections(paths, app.codebase_structure, app.project_root);
  };
  steps.track_success = [](const std::optional<std::string>& user_id) { track_goal_success(user_id); };
  steps.track_failure = [](const std::optional<std::string>& user_id, const std::string& reason) {
    track_goal_failure(user_id, reason);
  };
  return steps;
}

BootstrapServices real_bootstrap_services() {
  BootstrapServices services;
  services.scan = [](App& app) { return tree_scan(app); };
  services.summarise = [](App& app) { return source_digests(app); };
  services.track_success = [](const std::optional<std::string>& user_id) { track_init_success(user_id); };
  services.track_failure = [](const std::optional<std::string>& user_id, const std::string& reason) {
    track_init_failure(user_id, reason);
  };
  return services;
}

}  // namespace drovik
