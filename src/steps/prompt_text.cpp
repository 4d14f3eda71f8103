#include "steps/prompt_text.h"

#include "base/utils.h"

namespace drovik {

const Json* look_up(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto found = record.find(key);
  return found == record.end() ? nullptr : &*found;
}

std::vector<std::string> text_list(const Json& record, const char* key) {
  return record.at(key).get<std::vector<std::string>>();
}

IssueContext issue_context(const App& app, BriefOptions brief) {
  const Json& issue = app.issue;
  const Json& goal = issue.at("goal");
  brief.target_files = text_list(issue, "files");
  brief.focus = text_list(issue, "focus");
  brief.ignore = text_list(issue, "ignore");
  IssueContext context;
  context.codebase_desc = repo_brief(app.codebase_structure, app.codebase_summaries, brief);
  context.file_contents = get_file_contents(brief.target_files, app.project_root);
  context.goal = plain_text(goal, NonAscii::kEscape);
  return context;
}

}  // namespace drovik
