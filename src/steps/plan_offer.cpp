/*
 * Builds the proposal prompt and sends it as one structured request. build_prompt takes the shared
 * issue context with a minimal codebase brief and appends it to the fixed instructions and the
 * example answer. It then adds the clarification and the earlier proposal with its feedback when
 * they apply. plan_offer sends that prompt with a response model of a text field and a list of
 * file texts, and returns the first answer as it came. Both read the issue record on `app` and
 * throw before any request when it is absent.
 */
#include "steps/plan_offer.h"

#include <utility>
#include <vector>

#include "base/enums.h"
#include "base/json_values.h"
#include "base/selections.h"
#include "codebase/repo_brief.h"
#include "llm/llm.h"
#include "llm/response_model.h"
#include "steps/prompt_text.h"

namespace drovik::plan_offer {

// Only the instructions: the example answer from json_format and the context sections are appended
// after this text, so it ends where the JSON example begins.
constexpr std::string_view kProposalIntro =
    "\\\n"
    "I need help making changes to my codebase to achieve a specified goal. \n"
    "Here's the information I can provide:\n"
    "\n"
    "    1.  Codebase File Structure: I will provide a hierarchical overview\n"
    "        of the file structure in my codebase.\n"
    "\n"
    "    2.  Codebase File Summaries: For each file in the file structure whose\n"
    "        contents are not provided, I will include a brief summary.\n"
    "\n"
    "    3.  Contents of Relevant Files: The full contents of the files that are\n"
    "        directly or indirectly related to the changes I need to make to\n"
    "        achieve my stated goal.\n"
    "\n"
    "    4.  Goal: I will describe my goal.\n"
    "\n"
    "    5.  Clarification: If clarification questions were raised regarding\n"
    "        the goal, I will provide them and include my responses to them.\n"
    "\n"
    "    6.  Previous Proposal: If a previous proposal was generated, I will\n"
    "        include it for reference.\n"
    "\n"
    "    7.  User Feedback: If a previous proposal was generated, I will also\n"
    "        include the user feedback on the previous proposal to help you\n"
    "        generate a new proposal.\n"
    "\n"
    "Based on this information, I would like you to:\n"
    "\n"
    "    1.  Come up with a plan with regards to what changes need to be made to\n"
    "        the codebase to achieve the desired goal; DO NOT include code.\n"
    "\n"
    "    2.  Format explanations using Markdown for clarity and readability.\n"
    "\n"
    "    3.  List the files that need to be modified; provide the full\n"
    "        relative filepath.\n"
    "\n"
    "    4.  Also include files that will be needed for context to\n"
    "        understand the proposal in the list of files.\n"
    "\n"
    "    5.  The output should be a valid JSON object with the following\n"
    "        structure:\n"
    "\n";

// The shape the model is shown, rendered into the prompt by json_text at indent 4. Its values are
// placeholders, and its keys must match the field names of the response model built in plan_offer.
Json json_format() {
  return Json{{"text", "<proposal in markdown format>"},
              {"files", Json::array({"file/to/modify", "file/for/context"})}};
}

std::string build_prompt(const App& app, const std::optional<std::string>& previous_proposal,
                         const std::optional<std::string>& feedback) {
  // value() throws std::bad_optional_access when no issue has been prepared, so a missing issue
  // fails here, before any text is built or request made.
  const IssueRecord& issue = app.issue.value();
  BriefOptions brief;
  // Only minimal is set here. issue_context then fills the target files, focus and ignore from the
  // issue, and every other option keeps its default.
  brief.minimal = true;
  const IssueContext context = issue_context(app, std::move(brief));

  std::string prompt(kProposalIntro);
  prompt += json_text(json_format(), 4);
  prompt += "\n\nHere's the information to get started:\n\n" + context.codebase_desc +
            "\n\n# Contents of Relevant Files\n\n" + context.file_contents + "\n\n# Goal\n" + context.goal + "\n";

  // truthy decides whether the section is written, so an absent clarification is passed as nullptr
  // rather than dereferenced.
  const Json* clarification = issue.clarification ? &*issue.clarification : nullptr;
  if (truthy(clarification)) prompt += "\n\n# Clarification\n" + print_clarification(*clarification) + "\n";
  // Both must be present and non-empty. A proposal without feedback, or feedback without a
  // proposal, adds neither section, and the prompt is then the same as for a first proposal.
  if (previous_proposal && !previous_proposal->empty() && feedback && !feedback->empty())
    prompt += "\n\n# Previous Proposal\n" + *previous_proposal + "\n\n# User Feedback\n" + *feedback + "\n";
  return prompt;
}

Json plan_offer(const App& app, const std::optional<std::string>& previous_proposal,
                const std::optional<std::string>& feedback) {
  // The field names match json_format's example: "text" holds the Markdown plan and "files" is a
  // list of strings.
  ResponseModelPtr proposal =
      ResponseModel::make("Proposal", {{"text", FieldType::text()}, {"files", FieldType::list_of(FieldType::text())}});
  std::string prompt = build_prompt(app, previous_proposal, feedback);

  LlmParams params;
  params.stop = app.stop_token();  // Ctrl+Q abandons the request under way
  // Reasoning effort is set only when the model constant says it accepts one; otherwise it stays
  // unset in params.
  if (LlmModel::GEMINI_2_5_PRO_PREVIEW.accepts_reasoning_effort) params.reasoning_effort = "high";
  params.response_format = proposal;
  Answers answers = call_ai(LlmModel::GEMINI_2_5_PRO_PREVIEW, prompt, params);
  // Only the first answer is used, and at(0) throws std::out_of_range if there is none. The
  // mapping is moved out as it is, so its file paths are not checked against the tree.
  return std::move(answers.at(0));
}

}  // namespace drovik::plan_offer
