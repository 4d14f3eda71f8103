#pragma once

// What the step prompts share: the context most of them start from. How values are written
// into a prompt is base/json_values (plain_text, truthy) and the summaries' json_text.

#include <string>
#include <vector>

#include "base/app.h"
#include "base/json.h"
#include "base/json_values.h"
#include "codebase/repo_brief.h"
#include "summaries/summary_requests.h"

namespace drovik {

/// What a step prompt says about the issue: its goal, the codebase and the files it names.
struct IssueContext {
  std::string goal;           // the issue's goal
  std::string codebase_desc;  // repo_brief of the application's tree and summaries
  std::string file_contents;  // get_file_contents of the issue's "files"
};

/// Reads `app.issue`: its goal, and its files, focus and ignore lists into `brief`'s target
/// files, focus and ignore (the other options stay the caller's), which then shapes the
/// description. On the caller's thread; reads files. Throws std::bad_optional_access when no
/// goal has been prepared, and what repo_brief and get_file_contents throw.
IssueContext issue_context(const App& app, BriefOptions brief);

}  // namespace drovik
