#pragma once

// The code-change step: asks a language model for the change set of the goal.
//
//   Json deltas = edit_composer::edit_composer(app);
//
// A change set is the mapping
//   {"modified_files": [{"filepath", "contents", "explanation"}, ...],
//    "deleted_files":  [{"filepath", "explanation"}, ...]}
// in the model's order. A new file is an ordinary modified entry. Paths are passed on as the
// model wrote them: the change-set writer (edit_writer.h) decides what may be written.

#include <string>
#include <string_view>

#include "base/app.h"
#include "base/json.h"
#include "llm/response_model.h"

namespace drovik::edit_composer {

/// Opens the prompt (2084 characters); ends by opening a JSON code fence.
extern const std::string_view kCodeChangeIntro;
/// Closes the fence and leads to the codebase description (218 characters).
extern const std::string_view kCodeChangeOutro;

/// The response model "CodeChanges" and its item models "FileDetails" and "DeletedFile",
/// made once and shared by every call.
const ResponseModelPtr& code_changes_model();

/// The example answer the prompt shows.
Json json_format();

/// One request to LlmModel::GEMINI_2_5_PRO_PREVIEW with the response model "CodeChanges";
/// returns a new change set (a list the answer lacks is empty), owned by the caller. Prints,
/// logs and writes nothing; reads `app` and its issue record, changes neither.
///
/// Blocks until the model answers, or until the application's stop (Ctrl+Q) abandons the
/// request with OperationCancelled: run it off the UI thread. Catches nothing: no issue record on
/// `app` (std::bad_optional_access, before any request), a failed description or file read, a
/// failed request and an answer that is no mapping (std::runtime_error) reach the caller.
Json edit_composer(const App& app);

/// The prompt: instructions, the example answer in a JSON fence, the file structure without
/// summaries, the selected files' contents, the goal, then the clarification and the
/// accepted proposal when the issue holds them.
std::string build_prompt(const App& app);

}  // namespace drovik::edit_composer
