#pragma once

// The proposal step: asks a language model for a plan of the changes, in Markdown and
// without code, and the files it concerns.
//
//   Json proposal = plan_offer::plan_offer(app);                      // the first proposal
//   Json revised = plan_offer::plan_offer(app, old_text, feedback);   // after a rejection
//
// A proposal record is the mapping {"text": Markdown, "files": [relative paths]}. Its
// "files" are exactly what the model wrote: neither checked against the tree nor filtered,
// possibly empty or naming files that do not exist. The caller filters them
// (filter_selections) before it uses them and keeps its earlier selection when nothing is
// left.

#include <optional>
#include <string>
#include <string_view>

#include "base/app.h"
#include "base/json.h"

namespace drovik::plan_offer {

/// Opens the prompt (1595 characters).
extern const std::string_view kProposalIntro;

/// The example answer the prompt shows.
Json json_format();

/// One request to LlmModel::GEMINI_2_5_PRO_PREVIEW with the response model "Proposal" (text
/// "text", list of texts "files"); returns the answer mapping unchanged, owned by the caller.
/// Prints, logs and writes nothing; reads `app` and its issue record, changes neither.
///
/// Blocks until the model answers, or until the application's stop (Ctrl+Q) abandons the
/// request with OperationCancelled: run it off the UI thread. Catches nothing: no issue record on
/// `app` (std::bad_optional_access, before any request), a failed description or file read and a
/// failed request reach the caller.
Json plan_offer(const App& app, const std::optional<std::string>& previous_proposal = std::nullopt,
                const std::optional<std::string>& feedback = std::nullopt);

/// The prompt: instructions, example answer, the compact codebase description, the selected
/// files' contents, the goal, then the clarification when the issue holds one, then the
/// previous proposal and the feedback when both are given and not empty.
std::string build_prompt(const App& app, const std::optional<std::string>& previous_proposal = std::nullopt,
                         const std::optional<std::string>& feedback = std::nullopt);

}  // namespace drovik::plan_offer
