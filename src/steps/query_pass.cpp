/*
 * Asks for the questions that would clarify an issue's goal. build_prompt joins the fixed intro,
 * the example answer as indented JSON, the outro and the issue context built with default brief
 * options. query_pass logs that prompt, sends it once with a response model holding a list of
 * question items, and returns only the "questions" list from the answer.
 */
#include "steps/query_pass.h"

#include <stdexcept>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/enums.h"
#include "base/logger.h"
#include "base/text.h"
#include "codebase/repo_brief.h"
#include "llm/llm.h"
#include "llm/response_model.h"
#include "steps/prompt_text.h"

namespace drovik::query_pass {

constexpr std::string_view kClarificationIntro =
    "\n"
    "I need help clarifying the goal for a codebase change request. \n"
    "Here's the information I can provide:\n"
    "\n"
    "    1.  Codebase File Structure: A hierarchical overview of the codebase.\n"
    "\n"
    "    2.  Codebase File Summaries: Summaries for files where content is not provided.\n"
    "\n"
    "    3.  Contents of Relevant Files: Full contents of files related to the request.\n"
    "\n"
    "    4.  Goal: The goal for the code changes.\n"
    "\n"
    "Based on this information, please assess the provided goal. If there is any \n"
    "ambiguity or missing detail in the goal, please generate a list of questions \n"
    "that, when answered by the user, would help clarify what code changes need \n"
    "to be made. If the goal is clear and no clarification is needed, return an \n"
    "empty array.\n"
    "\n"
    "The output should be a valid JSON object with the following structure:\n"
    "\n";

constexpr std::string_view kClarificationOutro =
    "\n"
    "\n"
    "Do not include any additional text in the output either before or after the JSON object.\n"
    "\n"
    "Here's the context:\n"
    "\n";

Json json_format() {
  return Json{{"questions", Json::array({Json{{"question", "A clarifying question regarding the goal."}}})}};
}

std::string build_prompt(const App& app) {
  // Default BriefOptions, unlike the minimal brief the proposal step asks for, so this prompt
  // carries the fuller codebase description.
  const IssueContext context = issue_context(app, BriefOptions{});

  std::string prompt(kClarificationIntro);
  prompt += json_text(json_format(), 4);
  prompt += kClarificationOutro;
  prompt += context.codebase_desc + "\n\n# Contents of Relevant Files\n\n" + context.file_contents + "\n\n# Goal\n" +
            context.goal + "\n";
  return prompt;
}

Json query_pass(const App& app) {
  ResponseModelPtr question = ResponseModel::make("Question", {{"question", FieldType::text()}});
  // The models are nested: Questions holds a list of Question items, each a single text field,
  // matching json_format's example.
  ResponseModelPtr questions = ResponseModel::make("Questions", {{"questions", FieldType::list_of(question)}});
  std::string prompt = build_prompt(app);
  // escape_controls keeps the prompt's newlines and other control characters from splitting or
  // corrupting the log line.
  get_logger("query_pass")->debug("{}", escape_controls(prompt));

  LlmParams params;
  params.stop = app.stop_token();  // Ctrl+Q abandons the request under way
  params.response_format = questions;
  if (LlmModel::GPT_4_1_MINI.accepts_reasoning_effort) params.reasoning_effort = "high";
  Answers answers = call_ai(LlmModel::GPT_4_1_MINI, prompt, params);

  Json& answer = answers.at(0);
  // Anything but a mapping is rejected. A mapping without "questions" yields an empty list
  // instead, the same result as a goal that needs no clarification.
  if (!answer.is_object()) throw std::runtime_error("The clarification answer is not a mapping");
  auto found = answer.find("questions");
  // The list is moved out of the answer, which is then discarded; its items are not checked for a
  // "question" field.
  return found == answer.end() ? Json::array() : std::move(*found);
}

}  // namespace drovik::query_pass
