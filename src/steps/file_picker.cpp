/*
 * Builds the prompt for the file-selection request and turns the model's answer into a filtered
 * list of paths. build_prompt chooses the first-run prompt while the issue record lists no files,
 * and the repeat prompt otherwise. Each prompt opens with an intro text assembled once at
 * namespace scope from a shared head and tail around a different list of inputs, followed by the
 * example answer shape. file_picker sends that prompt with a one-field response model, reads
 * "files" from the first answer and passes it through filter_selections, taking `app` only by
 * const reference.
 */
#include "steps/file_picker.h"

#include <initializer_list>
#include <stdexcept>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "base/enums.h"
#include "base/json_values.h"
#include "base/logger.h"
#include "base/selections.h"
#include "base/text.h"
#include "codebase/repo_brief.h"
#include "llm/llm.h"
#include "llm/response_model.h"
#include "steps/prompt_text.h"

namespace drovik::file_picker {
namespace {

// The first-run text is split where the repeat text differs from it: one line of the list of
// inputs becomes twelve.
constexpr std::string_view kIntroHead =
    "\\\n"
    "I need your help to provide a LLM with a list of files in my codebase. This list\n"
    "should include files that might need to be modified to achieve the stated\n"
    "goal. The list should also include files that will provide relevant context\n"
    "for understanding the goal and the changes that need to be made.\n"
    "\n"
    "For example, if file A depends on file B, and file A needs to be modified, \n"
    "you should also include file B in the list. The list should also include files \n"
    "that are relevant for testing or integration purposes of any files that may need\n"
    "to be modified.\n"
    "\n"
    "Here's how I'll provide the context:\n"
    "\n"
    "    1.  Codebase File Structure: I will provide a hierarchical overview of\n"
    "        the file structure of the codebase.\n"
    "\n"
    "    2.  Codebase File Summaries: I will include a brief summary for some or all\n"
    "        of the files in the file structure. If no summary is provided, you may\n"
    "        assume that the file is not relevant to the goal.\n"
    "\n";
// The first-run list names three inputs; the repeat text replaces this one line with five items
// (file list, contents, goal, clarification, proposal), which is why the intro is split here.
constexpr std::string_view kInputsFirst = "    3.  Goal: I will describe the goal.\n";
constexpr std::string_view kInputsRepeat =
    "    3.  File List: The list of files currently selected for review.\n"
    "\n"
    "    4.  Contents of Relevant Files: The full contents of the files in the\n"
    "        above file list.\n"
    "\n"
    "    5.  Goal: I will describe my goal.\n"
    "\n"
    "    6.  Clarification: If clarification questions were raised regarding\n"
    "        the goal, I will provide them and include my responses to them.\n"
    "\n"
    "    7.  Proposal: If a proposal regarding the changes that need to be made\n"
    "        to satisfy the request was generated, I will include it for reference.\n";
constexpr std::string_view kIntroTail =
    "\n"
    "Based on this information, I would like you to do the following:\n"
    "\n"
    "    1.  Identify and list the individual files that are directly or indirectly\n"
    "        relevant to the changes that need to be made to achieve the goal.\n"
    "\n"
    "    2.  Include dependencies between these files that should be considered \n"
    "        and any additional files that may need to be reviewed for testing or\n"
    "        integration purposes.\n"
    "\n"
    "    3.  If tests are to be modified, include the files that are needed for\n"
    "        the those tests to run.\n"
    "        \n"
    "    4.  Place this list under the \"files\" key.\n"
    "    \n"
    "    5.  Files names should be provided complete with the relative path \n"
    "        within the codebase, e.g. dir1/dir2/filename.ext.\n"
    "\n"
    "    6.  Do not suggest files that are not listed in the directory\n"
    "        structure below.\n"
    "\n"
    "    7.  The output should be a valid JSON object with the following\n"
    "        structure:\n"
    "\n";

// Concatenates the parts in order; it only builds the two intro strings below, so those depend on
// the constexpr pieces above rather than on other runtime globals.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text += part;
  return text;
}

// The single field "files", a list of texts, is the format the request demands; file_picker later
// reads the answer back by that same key.
ResponseModelPtr selections_model() {
  return ResponseModel::make("SelectionsAndIgnore", {{"files", FieldType::list_of(FieldType::text())}});
}

// Each distinct pattern once; the description tests every path against all of them, so
// their order does not matter.
std::vector<std::string> distinct(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  // Keeps the first occurrence of each pattern, duplicates within one list included: first
  // {"a","b"} and second {"b","c"} give {"a","b","c"}.
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const std::vector<std::string>* list : {&first, &second})
    for (const std::string& pattern : *list)
      if (seen.insert(pattern).second) out.push_back(pattern);
  return out;
}

}  // namespace

const std::string kSelectionIntroFirst = joined({kIntroHead, kInputsFirst, kIntroTail});
const std::string kSelectionIntroRepeat = joined({kIntroHead, kInputsRepeat, kIntroTail});

// Both prompts embed this example after the intro, printed with indent 2, so the model sees the
// exact JSON shape to return.
Json response_json() { return Json{{"files", Json::array({"dir1/dir2/filename.ext"})}}; }

std::string first_run_prompt(const App& app) {
  // value() throws std::bad_optional_access when the app holds no issue record, before any
  // description is built.
  const IssueRecord& issue = app.issue.value();
  BriefOptions brief;
  brief.focus = issue.user_lists.focus;
  brief.ignore = issue.user_lists.ignore;
  // On the first run only the user's focus and ignore patterns shape the brief; no target files
  // are passed.
  std::string codebase_desc = repo_brief(app.codebase_structure, app.codebase_summaries, brief);

  return kSelectionIntroFirst + json_text(response_json(), 2) + "\n\nHere is the information to get started:\n\n" +
         codebase_desc + "\n\n# Goal\n" + issue.goal + "\n";
}

std::string repeat_prompt(const App& app) {
  const IssueRecord& issue = app.issue.value();
  const std::vector<std::string>& target_files = issue.files;
  BriefOptions brief;
  brief.target_files = target_files;
  brief.focus = issue.user_lists.focus;
  // The selected files are given as target files and also join the user's ignore patterns, each
  // pattern once; their full contents are added separately below.
  brief.ignore = distinct(issue.user_lists.ignore, target_files);
  std::string codebase_desc = repo_brief(app.codebase_structure, app.codebase_summaries, brief);
  std::string file_contents = get_file_contents(target_files, app.project_root);

  std::string prompt = kSelectionIntroRepeat + json_text(response_json(), 2) +
                       "\n\nHere is the information to get started:\n\n" + codebase_desc + "\n\n# File List\n\n" +
                       json_text(Json(target_files), 4) + "\n\n# Contents of Relevant Files\n\n" + file_contents +
                       "\n\n# Goal\n" + issue.goal + "\n";

  // The clarification section is added only when the stored value is truthy, and the proposal only
  // when present and non-empty; each starts with a literal backslash line, like the intro head.
  const Json* clarification = issue.clarification ? &*issue.clarification : nullptr;
  if (truthy(clarification)) prompt += "\\\n\n# Clarification\n" + print_clarification(*clarification) + "\n";
  const std::optional<std::string>& proposal = issue.proposal;
  if (proposal && !proposal->empty()) prompt += "\\\n\n# Proposal\n" + *proposal + "\n";
  return prompt;
}

std::string build_prompt(const App& app) {
  // An empty "files" list picks the first-run prompt; a list such as ["src/a.cpp"] picks the
  // repeat prompt.
  const bool none_selected = app.issue.value().files.empty();
  return none_selected ? first_run_prompt(app) : repeat_prompt(app);
}

std::vector<std::string> file_picker(const App& app) {
  ResponseModelPtr selections = selections_model();
  std::string prompt = build_prompt(app);
  get_logger("file_picker")->debug("{}", escape_controls(prompt));

  LlmParams params;
  params.stop = app.stop_token();  // Ctrl+Q abandons the request under way
  params.response_format = selections;
  // The effort setting is sent only when the model declares it accepts one; otherwise the request
  // carries no reasoning effort.
  if (LlmModel::GPT_4_1_MINI.accepts_reasoning_effort) params.reasoning_effort = "high";
  Answers answers = call_ai(LlmModel::GPT_4_1_MINI, prompt, params);

  // Only the first answer is used; it must be a JSON object, and a missing "files" key leaves the
  // list empty instead of failing.
  const Json& answer = answers.at(0);
  if (!answer.is_object()) throw std::runtime_error("The file selection answer is not a mapping");
  std::vector<std::string> selections_raw;
  if (auto files = answer.find("files"); files != answer.end()) selections_raw = files->get<std::vector<std::string>>();
  // The raw paths are checked against the codebase structure and the project root, so names the
  // model invented or repeated do not reach the caller.
  return filter_selections(selections_raw, app.codebase_structure, app.project_root);
}

}  // namespace drovik::file_picker
