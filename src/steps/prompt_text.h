#pragma once

// Small pieces the step prompts share: how JSON and other values are written into a prompt,
// how the issue record's fields are read, and the context most step prompts start from.

#include <string>
#include <vector>

#include "base/app.h"
#include "base/json.h"
#include "base/json_values.h"
#include "codebase/repo_brief.h"
#include "summaries/summary_requests.h"

namespace drovik {

// json_text(value, indent), the JSON text of the prompts, is the summaries' own: one
// definition for every prompt.

/// The value under `key` of a mapping, or nullptr when it has none (or is no mapping).
const Json* look_up(const Json& record, const char* key);

/// The list of texts under `key` of `record`. Throws Json::out_of_range when the key is
/// missing and Json::type_error when it is not a list of texts.
std::vector<std::string> text_list(const Json& record, const char* key);

/// What a step prompt says about the issue: its goal, the codebase and the files it names.
struct IssueContext {
  std::string goal;           // the issue's "goal" as prompt text (plain_text)
  std::string codebase_desc;  // repo_brief of the application's tree and summaries
  std::string file_contents;  // get_file_contents of the issue's "files"
};

/// Reads `app.issue`: its goal, and its "files", "focus" and "ignore" lists into `brief`'s
/// target files, focus and ignore (the other options stay the caller's), which then shapes
/// the description. On the caller's thread; reads files. Throws Json::out_of_range when the
/// record lacks one of those keys, Json::type_error when a list is no list of texts, and what
/// repo_brief and get_file_contents throw.
IssueContext issue_context(const App& app, BriefOptions brief);

}  // namespace drovik
