/*
 * Builds the code-change prompt, sends it to the language model with a structured response format
 * and turns the answer into a change set. build_prompt joins, in a fixed order, the intro, the
 * example answer from json_format, the outro and the issue's context. code_changes_model describes
 * the same shape to the model, so the example, the model and the keys read in edit_composer must
 * agree. edit_composer makes one request and keeps only the two lists, moved out of the first
 * answer.
 */
#include "steps/edit_composer.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "base/enums.h"
#include "base/json_values.h"
#include "base/selections.h"
#include "codebase/repo_brief.h"
#include "llm/llm.h"
#include "steps/prompt_text.h"

namespace drovik::edit_composer {

// The leading backslash and newline are literal prompt text. The text ends by opening a ```json
// fence, which the example answer fills and kCodeChangeOutro closes.
constexpr std::string_view kCodeChangeIntro =
    "\\\n"
    "I need help making changes to my codebase to achieve a specified goal.\n"
    "Here's the information I can provide:\n"
    "\n"
    "    -  Codebase File Structure: I will provide a hierarchical overview\n"
    "       of the file structure in my codebase.\n"
    "\n"
    "    -  Contents of Relevant Files: The full contents of the files that are\n"
    "       directly or indirectly related to the changes I need to make to\n"
    "       achieve my stated goal.\n"
    "\n"
    "    -  Goal: I will describe my goal.\n"
    "\n"
    "    -  Clarification: If clarification questions were raised regarding\n"
    "       the goal, I will provide them and include my responses to them.\n"
    "\n"
    "    -  Proposal: If a proposal regarding the changes that need to be made\n"
    "       to satisfy the request was generated, I will include it for reference.\n"
    "\n"
    "Based on this information, I would like you to:\n"
    "\n"
    "    -  Identify the necessary changes (modifications and/or deletions) to the provided files to achieve the "
    "described objective.\n"
    "\n"
    "    -  For files that need modification:\n"
    "        - Provide the **full, complete contents** of the modified file.\n"
    "        - Provide a clear explanation of the modifications made and how they contribute to the goal.\n"
    "        - Include these files in the `modified_files` list in the JSON output.\n"
    "\n"
    "    -  For files that are no longer needed and should be deleted:\n"
    "        - Provide the path to the file.\n"
    "        - Provide a clear explanation for why the file should be deleted.\n"
    "        - Include these files in the `deleted_files` list in the JSON output.\n"
    "\n"
    "    -  If new files need to be created, include them in the `modified_files` list with their full contents and an "
    "explanation.\n"
    "\n"
    "    -  Do not make any modifications or deletions that are not directly required to satisfy the request.\n"
    "\n"
    "    -  Apply Clean Code principles when writing or modifying code.\n"
    "\n"
    "    -  Ensure the full contents of each modified file are provided as a string, without truncation. Comments "
    "should also be preserved.\n"
    "\n"
    "    -  Format explanations using Markdown for clarity and readability.\n"
    "\n"
    "    -  The output must be a single, valid JSON object adhering to the following structure:\n"
    "\n"
    "```json\n";

// Closes the fence, and its last line leads straight into the codebase description that
// build_prompt appends next.
constexpr std::string_view kCodeChangeOutro =
    "\n"
    "```\n"
    "\n"
    "    -  Crucially, provide *only* the JSON object in your response. Do not include any introductory text, "
    "concluding remarks, or any other text outside the JSON structure.\n"
    "\n"
    "Here's the information to get started:\n"
    "\n";

const ResponseModelPtr& code_changes_model() {
  // The lambda runs once, at the first call; C++ makes the initialisation of a function-local
  // static safe when several threads reach it together.
  static const ResponseModelPtr model = [] {
    ResponseModelPtr file_details = ResponseModel::make(
        "FileDetails",
        {{"filepath", FieldType::text()}, {"contents", FieldType::text()}, {"explanation", FieldType::text()}});
    ResponseModelPtr deleted_file =
        ResponseModel::make("DeletedFile", {{"filepath", FieldType::text()}, {"explanation", FieldType::text()}});
    return ResponseModel::make("CodeChanges", {{"modified_files", FieldType::list_of(file_details)},
                                               {"deleted_files", FieldType::list_of(deleted_file)}});
  }();
  return model;
}

// Each list holds one placeholder item, so the model sees the fields of an item as well as the
// outer keys.
Json json_format() {
  Json modified{{"filepath", "path/to/modified/file.ext"},
                {"contents", "Complete new contents of the modified file as a string."},
                {"explanation", "Detailed explanation of the changes made to this file."}};
  Json deleted{{"filepath", "path/to/deleted/file.ext"}, {"explanation", "Reason why this file should be deleted."}};
  return Json{{"modified_files", Json::array({modified})}, {"deleted_files", Json::array({deleted})}};
}

std::string build_prompt(const App& app) {
  // value() throws std::bad_optional_access when there is no issue, before any context is read or
  // any request made.
  const IssueRecord& issue = app.issue.value();
  BriefOptions brief;
  // Summaries are left out of the file structure; the full contents of the relevant files follow
  // in their own section.
  brief.exclude_summaries = true;
  const IssueContext context = issue_context(app, std::move(brief));

  std::string prompt(kCodeChangeIntro);
  // The example sits between the intro's opening fence and the outro's closing one.
  prompt += json_text(json_format(), 4);
  prompt += kCodeChangeOutro;
  prompt += context.codebase_desc + "\n\n# Contents of Relevant Files\n\n" + context.file_contents + "\n\n# Goal\n\n" +
            context.goal + "\n\n";

  // Points into the issue's clarification or is null. A section is added only when truthy accepts
  // it.
  const Json* clarification = issue.clarification ? &*issue.clarification : nullptr;
  if (truthy(clarification)) prompt += "\\\n# Clarification\n\n" + print_clarification(*clarification) + "\n\n";
  const std::optional<std::string>& proposal = issue.proposal;
  // An absent or empty proposal adds nothing. When both sections are present, the clarification
  // comes first.
  if (proposal && !proposal->empty()) prompt += "\\\n# Proposal\n\n" + *proposal + "\n";
  return prompt;
}

Json edit_composer(const App& app) {
  std::string prompt = build_prompt(app);
  LlmParams params;
  params.stop = app.stop_token();  // Ctrl+Q abandons the request under way
  params.response_format = code_changes_model();
  // reasoning_effort is set only for a model that accepts it; otherwise the request carries none.
  if (LlmModel::GEMINI_2_5_PRO_PREVIEW.accepts_reasoning_effort) params.reasoning_effort = "high";
  Answers answers = call_ai(LlmModel::GEMINI_2_5_PRO_PREVIEW, prompt, params);

  // Only the first answer is used.
  Json& answer = answers.at(0);
  if (!answer.is_object()) throw std::runtime_error("The change set answer is not a mapping");
  // Moves each list out of the answer, which is dropped afterwards. A missing key gives an empty
  // list, while a key present with null or a non-list value is passed on as it stands.
  auto take = [&answer](const char* key) {
    auto found = answer.find(key);
    return found == answer.end() ? Json::array() : std::move(*found);
  };
  // A new mapping with exactly these two keys, so any other members of the answer are dropped.
  Json deltas = Json::object();
  deltas["modified_files"] = take("modified_files");
  deltas["deleted_files"] = take("deleted_files");
  return deltas;
}

}  // namespace drovik::edit_composer
