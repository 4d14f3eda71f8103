/*
 * Tests for the file-picking step: how its prompt is built on a first and a repeat pass, the one
 * model request it sends, and how the model's answer is filtered. The fixture installs a
 * StepProject into a FakeApp before each test. Each test sets app.issue from JSON made by the two
 * helper functions, then calls build_prompt, first_run_prompt, repeat_prompt or file_picker.
 * FakeServices answers the OpenAI call with a scripted reply or error and records each request, so
 * tests can count calls and inspect the last body.
 */
#include "steps/file_picker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/enums.h"
#include "base/text.h"
#include "fake_app.h"
#include "fake_services.h"
#include "llm/provider.h"
#include "log_capture.h"
#include "step_project.h"

namespace drovik::file_picker {
namespace {

namespace fs = std::filesystem;
using testing::answered_questions;
using ::testing::ElementsAre;
using testing::FakeApp;
using testing::FakeServices;
using testing::fresh_issue;
using testing::golden;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::Not;
using testing::StepProject;

// The repeat-prompt test below expects the prompt to end with this text under "# Goal".
constexpr const char* kGoal = "Add a --name flag to app.py";

// The first pass: nothing selected yet. The planner's list at the top level and a
// clarification already present must both stay out of the prompt.
Json first_pass_issue() {
  Json issue = fresh_issue(kGoal);
  issue["user_lists"]["ignore"] = Json::array({"docs/**"});
  issue["ignore"] = Json::array({"tests/**", "README.md"});
  issue["clarification"] = answered_questions();
  return issue;
}

// The second pass: two files selected (one with a name outside ASCII, one also among the
// user's ignore patterns), questions answered, a proposal accepted.
Json second_pass_issue() {
  Json issue = first_pass_issue();
  issue["files"] = Json::array({"src/app.py", "docs/caf\u00e9.md"});
  issue["user_lists"]["ignore"] = Json::array({"docs/**", "src/app.py"});
  issue["proposal"] = "Add an **argparse** option.\n\n- keep `greet`";
  return issue;
}

class FilePickerTest : public ::testing::Test {
 protected:
  // Installing here gives every test a fresh project tree and codebase structure in app.
  FilePickerTest() { project.install(app); }

  StepProject project;
  FakeApp app;
};

TEST(FilePickerTexts, StoredTextsHaveTheirLengths) {
  // Exact lengths pin the stored intro texts, so any edit to them fails here as well as in the
  // golden prompts.
  EXPECT_EQ(kSelectionIntroFirst.size(), 1853u);
  EXPECT_EQ(kSelectionIntroRepeat.size(), 2321u);
  EXPECT_EQ(kSelectionIntroFirst.substr(0, 2), "\\\n");
  EXPECT_TRUE(kSelectionIntroFirst.ends_with("        structure:\n\n"));
}

TEST_F(FilePickerTest, GoldenPrompts) {
  struct Case {
    const char* golden;
    Json issue;
  };
  // One case per branch of build_prompt: no files selected, then files selected.
  const Case cases[] = {{"file_picker_first.txt", first_pass_issue()}, {"file_picker_repeat.txt", second_pass_issue()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    app.issue = IssueRecord::from_json(c.issue);
    EXPECT_EQ(build_prompt(app), golden(c.golden));
  }
}

// Clearing files and then restoring the same list shows the selection alone picks the prompt, even
// though clarification and proposal stay set.
TEST_F(FilePickerTest, OnlyASelectedPathChoosesTheRepeatPrompt) {
  app.issue = IssueRecord::from_json(second_pass_issue());
  const std::string repeat = repeat_prompt(app);
  app.issue->files.clear();
  const std::string first = first_run_prompt(app);
  EXPECT_EQ(build_prompt(app), first);
  app.issue->files = {"src/app.py", "docs/caf\u00e9.md"};
  EXPECT_EQ(build_prompt(app), repeat);
  // None of the repeat-pass sections may leak into the first-pass prompt.
  for (const char* section : {"# File List", "# Contents of Relevant Files", "# Clarification", "# Proposal"})
    EXPECT_THAT(first, Not(HasSubstr(section))) << section;
}

TEST_F(FilePickerTest, EmptyClarificationOrProposalAddsNoSection) {
  Json bare = second_pass_issue();
  bare.erase("clarification");
  bare.erase("proposal");
  app.issue = IssueRecord::from_json(bare);
  const std::string without = repeat_prompt(app);
  EXPECT_TRUE(without.ends_with("# Goal\nAdd a --name flag to app.py\n"));
  // Null, an empty array, an empty string and an empty object must each render exactly like an
  // absent clarification.
  for (const Json& nothing : {Json(nullptr), Json::array(), Json(""), Json::object()}) {
    SCOPED_TRACE(nothing.dump());
    app.issue = IssueRecord::from_json(bare);
    app.issue->clarification = nothing;
    app.issue->proposal = "";
    EXPECT_EQ(repeat_prompt(app), without);
  }
}

TEST_F(FilePickerTest, PlannersIgnoreListChangesNeitherPrompt) {
  for (const Json& issue : {first_pass_issue(), second_pass_issue()}) {
    app.issue = IssueRecord::from_json(issue);
    const std::string before = build_prompt(app);
    // "**" would match every path, so any use of this list would change the prompt.
    app.issue->ignore = {"**"};
    EXPECT_EQ(build_prompt(app), before);
  }
}

TEST_F(FilePickerTest, MissingKeysFailBeforeAnyRequest) {
  FakeServices services;
  for (const char* key : {"goal", "user_lists"}) {
    Json issue = second_pass_issue();
    issue.erase(key);
    // The block wraps both parsing and the step, so the test holds wherever the missing key is
    // first read.
    EXPECT_THROW(
        {
          app.issue = IssueRecord::from_json(issue);
          file_picker(app);
        },
        Json::out_of_range)
        << key;
  }
  Json issue = first_pass_issue();
  issue["user_lists"].erase("focus");
  EXPECT_THROW(
      {
        app.issue = IssueRecord::from_json(issue);
        file_picker(app);
      },
      Json::out_of_range);
  // With no issue at all, reading it throws before anything is sent.
  app.issue.reset();
  EXPECT_THROW(file_picker(app), std::bad_optional_access) << "no goal prepared yet";
  // No case above may reach the model.
  EXPECT_EQ(services.openai.count(), 0u);
}

TEST_F(FilePickerTest, OneRequestAndTheAnswerFiltered) {
  FakeServices services;
  // The link points outside the project, yet the next line lists it in the structure as an
  // ordinary file.
  fs::create_symlink("/etc/hostname", project.root() / "src" / "host.py");
  app.codebase_structure["children"][2]["children"].push_back(testing::file_node("host.py"));
  // The reply mixes a duplicate, a "./" prefix, an unknown file, a parent escape, an absolute path
  // and the outside link. Only two names survive, with the prefix stripped, the duplicate dropped
  // and the model's order kept.
  services.openai.reply_object(Json{{"files", Json::array({"src/util.py", "./src/app.py", "src/util.py", "missing.py",
                                                           "../outside.py", "/etc/passwd", "src/host.py"})}});
  app.issue = IssueRecord::from_json(first_pass_issue());
  LogCapture log("file_picker");

  EXPECT_THAT(file_picker(app), ElementsAre("src/util.py", "src/app.py"));

  ASSERT_EQ(services.openai.count(), 1u);
  const Json& request = services.openai.last().json;
  EXPECT_EQ(request["model"], LlmModel::GPT_4_1_MINI.name());
  EXPECT_EQ(request["messages"][0]["content"], build_prompt(app));
  EXPECT_EQ(request["response_format"]["json_schema"]["name"], "SelectionsAndIgnore");
  EXPECT_EQ(request["response_format"]["json_schema"]["schema"]["required"], Json::array({"files"}));
  // reasoning_effort is only checked once the model is known to accept it.
  ASSERT_TRUE(LlmModel::GPT_4_1_MINI.accepts_reasoning_effort);
  EXPECT_EQ(request["reasoning_effort"], "high");
  // The whole prompt, on one line: it holds file names and summaries, which may hold anything.
  EXPECT_THAT(log.at(spdlog::level::debug), ElementsAre(escape_controls(build_prompt(app))));
  // Dropping the bad names must not log warnings or errors.
  EXPECT_THAT(log.problems(), IsEmpty());
}

TEST_F(FilePickerTest, AnswerWithNothingUsableIsAnEmptyList) {
  FakeServices services;
  services.openai.reply_object(Json{{"files", Json::array({"nope.py"})}});
  app.issue = IssueRecord::from_json(second_pass_issue());
  // An answer with no usable name gives an empty selection, not an exception.
  EXPECT_THAT(file_picker(app), IsEmpty());
}

TEST_F(FilePickerTest, FailedRequestReachesTheCaller) {
  FakeServices services;
  services.openai.reply_error(500, "server_error", "The server had an error");
  app.issue = IssueRecord::from_json(first_pass_issue());
  EXPECT_THROW(file_picker(app), LlmProviderError);
  // Three calls: the first attempt plus the client's two retries.
  EXPECT_EQ(services.openai.count(), 3u) << "the client's two retries, none of the step's own";
}

}  // namespace
}  // namespace drovik::file_picker
