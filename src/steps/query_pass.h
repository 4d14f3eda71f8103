#pragma once

// The clarification step: asks a language model which questions would settle what the goal
// leaves open.
//
//   Json items = query_pass::query_pass(app);  // [{"question": "..."}, ...], maybe empty
//
// A clarification item is a mapping with "question" (from the model) and, once the user has
// answered, "answer" (added by the clarification stage). The step returns items holding
// "question" only, in the model's order.

#include <string>
#include <string_view>

#include "base/app.h"
#include "base/json.h"

namespace drovik::query_pass {

/// Opens the prompt (787 characters).
extern const std::string_view kClarificationIntro;
/// Follows the example answer (113 characters).
extern const std::string_view kClarificationOutro;

/// The example answer the prompt shows.
Json json_format();

/// One request to LlmModel::GPT_4_1_MINI with the response model "Questions" (a list
/// "questions" of "Question" items, each with the text field "question"). Returns the
/// answer's "questions" list, which the caller owns, or an empty list when the answer has
/// none. Writes the prompt to the log at debug level and nothing else; reads `app` and its
/// issue record, changes neither.
///
/// Blocks until the model answers, or until the application's stop (Ctrl+Q) abandons the
/// request with OperationCancelled: run it off the UI thread. Catches nothing: no issue record on
/// `app` (std::bad_optional_access, before any request), a failed description or file read, a
/// failed request and an answer that is no mapping (std::runtime_error) reach the caller.
Json query_pass(const App& app);

/// The prompt: the instructions, the example answer, the codebase description with summaries,
/// the selected files' contents and the goal. It never carries a clarification or proposal.
std::string build_prompt(const App& app);

}  // namespace drovik::query_pass
