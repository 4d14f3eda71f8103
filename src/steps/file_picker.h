#pragma once

// The file selection step: asks a language model which files of the project matter for the
// current goal.
//
//   std::vector<std::string> files = file_picker::file_picker(app);
//
// Two prompts: the first-run prompt while the issue record selects no files, and the repeat
// prompt that also carries the selected files, their contents, the answered clarification
// questions and the accepted proposal. Focus and ignore patterns come from the issue's
// "user_lists" (the user's own), never from its top-level "ignore", which holds the ignore-list
// planner's list.

#include <string>
#include <string_view>
#include <vector>

#include "base/app.h"
#include "base/json.h"

namespace drovik::file_picker {

/// Opens the first-run prompt (1853 characters).
extern const std::string kSelectionIntroFirst;
/// Opens the repeat prompt (2321 characters): the first-run text with the list of inputs
/// extended by the file list, contents, clarification and proposal.
extern const std::string kSelectionIntroRepeat;

/// The shape of the answer both prompts show: {"files": ["dir1/dir2/filename.ext"]}.
Json response_json();

/// Chooses the relevant files: one request to LlmModel::GPT_4_1_MINI with the response model
/// "SelectionsAndIgnore" (one field, "files", a list of texts), then filter_selections
/// against `app.codebase_structure` and `app.project_root`. Returns the kept relative paths in
/// the model's order, each once; possibly empty (the model named nothing usable), in which
/// case the caller decides what to keep. Writes the prompt to the log at debug level and
/// nothing else; reads `app` and its issue record, changes neither.
///
/// Blocks until the model answers, or until the application's stop (Ctrl+Q) abandons the
/// request with OperationCancelled: run it off the UI thread. Catches nothing: no issue record on
/// `app` (std::bad_optional_access, before any request), a failed description or file read, a
/// failed request (LlmProviderError) and an answer that is no mapping (std::runtime_error) reach
/// the caller.
std::vector<std::string> file_picker(const App& app);

/// The prompt of the next request: the repeat prompt when the "files" holds a path,
/// else the first-run prompt.
std::string build_prompt(const App& app);
std::string first_run_prompt(const App& app);
std::string repeat_prompt(const App& app);

}  // namespace drovik::file_picker
