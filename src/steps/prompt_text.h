#pragma once

// Small pieces the step prompts share: how JSON and other values are written into a prompt,
// and the context most step prompts start from.

#include <string>
#include <vector>

#include "base/app.h"
#include "base/json.h"
#include "codebase/repo_brief.h"
#include "summaries/summary_requests.h"

namespace drovik {

// json_text(value, indent), the JSON text of the prompts, is the summaries' own: one
// definition for every prompt.

/// A text value as it is; any other value as its JSON text.
std::string plain_text(const Json& value);

/// Whether a looked-up value counts as given: null, false, zero and empty texts, lists and
/// mappings do not; everything else does.
bool is_given(const Json* value);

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
