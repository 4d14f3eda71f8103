/*
 * Tests the clarification step: build_prompt assembles the goal, selected file contents and
 * summaries into text matched against a golden file, and query_pass sends it to the OpenAI fake
 * with a Questions schema and returns the questions array. The fixture installs StepProject first.
 * The tests cover that clarification and proposal never enter this prompt, that missing keys fail
 * before any request, that answers keep the model's order, that each prompt is logged on one line,
 * and that errors reach the caller after the client's retries.
 */
#include "steps/query_pass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/enums.h"
#include "base/text.h"
#include "fake_app.h"
#include "fake_services.h"
#include "llm/provider.h"
#include "log_capture.h"
#include "step_project.h"

namespace drovik::query_pass {
namespace {

using testing::answered_questions;
using ::testing::ElementsAre;
using testing::FakeApp;
using testing::FakeServices;
using testing::fresh_issue;
using testing::golden;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::StepProject;

// One selected file; the focus and ignore lists at the top level are the ones that count.
Json selected_issue() {
  Json issue = fresh_issue("Let the greeting name be chosen");
  issue["files"] = Json::array({"src/app.py"});
  issue["focus"] = Json::array({"src/**", "tests/**"});
  issue["ignore"] = Json::array({"tests/**"});
  // src/util.py is ignored only in the user list, so the golden prompt shows which ignore list is
  // applied.
  issue["user_lists"]["ignore"] = Json::array({"src/util.py"});
  return issue;
}

class QueryPassTest : public ::testing::Test {
 protected:
  QueryPassTest() { project.install(app); }

  StepProject project;
  FakeApp app;
};

TEST(QueryPassTexts, StoredTextsHaveTheirLengths) {
  // Sizes and ends pin the stored intro and outro texts.
  EXPECT_EQ(kClarificationIntro.size(), 787u);
  EXPECT_EQ(kClarificationOutro.size(), 113u);
  EXPECT_TRUE(kClarificationIntro.starts_with("\nI need help clarifying"));
  EXPECT_TRUE(kClarificationIntro.ends_with("structure:\n\n"));
}

TEST_F(QueryPassTest, GoldenPromptWhateverTheIssueHoldsBeyondItsKeys) {
  app.issue = IssueRecord::from_json(selected_issue());
  EXPECT_EQ(build_prompt(app), golden("query_pass.txt"));
  app.issue->clarification = answered_questions();
  app.issue->proposal = "A plan";
  EXPECT_EQ(build_prompt(app), golden("query_pass.txt")) << "no clarification or proposal section";
}

TEST_F(QueryPassTest, NoSelectedFilesStillHasTheContentsHeader) {
  app.issue = IssueRecord::from_json(selected_issue());
  app.issue->files.clear();
  EXPECT_TRUE(
      build_prompt(app).ends_with("\n\n# Contents of Relevant Files\n\n\n\n# Goal\nLet the greeting name be chosen\n"));
}

TEST_F(QueryPassTest, MissingKeysFailBeforeAnyRequest) {
  FakeServices services;
  for (const char* key : {"goal", "files", "focus", "ignore"}) {
    Json issue = selected_issue();
    issue.erase(key);
    EXPECT_THROW(
        {
          app.issue = IssueRecord::from_json(issue);
          query_pass(app);
        },
        Json::out_of_range)
        << key;
  }
  app.issue.reset();
  EXPECT_THROW(query_pass(app), std::bad_optional_access) << "no goal prepared yet";
  EXPECT_EQ(services.openai.count(), 0u);
}

TEST_F(QueryPassTest, ReturnsTheQuestionsInTheModelsOrder) {
  FakeServices services;
  app.issue = IssueRecord::from_json(selected_issue());
  LogCapture log("query_pass");
  struct Case {
    Json questions;
  };
  // One reply holds two questions, one with braces; the other is an empty array, returned as it is
  // rather than treated as a failure.
  const Case cases[] = {
      {Json::array({Json{{"question", "Which flag name?"}}, Json{{"question", "Keep {name}?"}}})},
      {Json::array()},  // a clear goal
  };
  for (const Case& c : cases) {
    services.openai.reply_object(Json{{"questions", c.questions}});
    EXPECT_EQ(query_pass(app), c.questions);
  }

  // One request per call; only the last is inspected.
  ASSERT_EQ(services.openai.count(), 2u);
  const Json& request = services.openai.last().json;
  EXPECT_EQ(request["model"], LlmModel::GPT_4_1_MINI.name());
  EXPECT_EQ(request["messages"][0]["content"], build_prompt(app));
  EXPECT_EQ(request["response_format"]["json_schema"]["name"], "Questions");
  EXPECT_EQ(request["response_format"]["json_schema"]["schema"]["properties"]["questions"]["items"]["required"],
            Json::array({"question"}));
  // This guards the premise before checking that the request carries reasoning_effort "high".
  ASSERT_TRUE(LlmModel::GPT_4_1_MINI.accepts_reasoning_effort);
  EXPECT_EQ(request["reasoning_effort"], "high");
  // The whole prompt, on one line: it holds file names, summaries and the goal.
  EXPECT_THAT(log.at(spdlog::level::debug),
              ElementsAre(escape_controls(build_prompt(app)), escape_controls(build_prompt(app))));
  // Neither call logs a warning or an error.
  EXPECT_THAT(log.problems(), IsEmpty());
}

TEST_F(QueryPassTest, FailedRequestReachesTheCaller) {
  FakeServices services;
  services.openai.reply_error(429, "rate_limit_exceeded", "Slow down");
  app.issue = IssueRecord::from_json(selected_issue());
  EXPECT_THROW(query_pass(app), LlmProviderError);
  EXPECT_EQ(services.openai.count(), 3u) << "the client's two retries, none of the step's own";
}

}  // namespace
}  // namespace drovik::query_pass
