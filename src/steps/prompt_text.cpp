/*
 * Collects the issue's goal, codebase description and target file contents, with the issue's
 * files, focus and ignore lists copied into the caller's brief options.
 */
#include "steps/prompt_text.h"

#include "base/selections.h"

namespace drovik {

IssueContext issue_context(const App& app, BriefOptions brief) {
  const IssueRecord& issue = app.issue.value();
  brief.target_files = issue.files;
  brief.focus = issue.focus;
  brief.ignore = issue.ignore;
  IssueContext context;
  context.codebase_desc = repo_brief(app.codebase_structure, app.codebase_summaries, brief);
  context.file_contents = get_file_contents(brief.target_files, app.project_root);
  context.goal = issue.goal;
  return context;
}

}  // namespace drovik
