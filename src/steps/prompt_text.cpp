#include "steps/prompt_text.h"

#include "base/utils.h"

namespace drovik {

std::string plain_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : json_text(value, -1);
}

const Json* look_up(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto found = record.find(key);
  return found == record.end() ? nullptr : &*found;
}

bool is_given(const Json* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_float()) return value->get<double>() != 0.0;
  if (value->is_number()) return *value != 0;
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  return !value->empty();  // lists and mappings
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
  context.goal = plain_text(goal);
  return context;
}

}  // namespace drovik
