#include "steps/prompt_text.h"

#include "base/utils.h"

namespace drovik {

std::string plain_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : json_text(value, -1);
}

bool is_given(const Json* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_float()) return value->get<double>() != 0.0;
  if (value->is_number()) return *value != 0;
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  return !value->empty();  // lists and mappings
}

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
