#include "steps/edit_composer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/enums.h"
#include "fake_app.h"
#include "fake_services.h"
#include "llm/provider.h"
#include "step_project.h"

namespace drovik::edit_composer {
namespace {

using testing::answered_questions;
using testing::FakeApp;
using testing::FakeServices;
using testing::fresh_issue;
using testing::golden;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::StepProject;

// A "#full-auto" goal: no clarification and no proposal reach this step.
Json full_auto_issue() {
  Json issue = fresh_issue("Add a --name flag to app.py");
  issue["files"] = Json::array({"src/app.py"});
  issue["ignore"] = Json::array({"docs/**"});
  issue["full_auto"] = true;
  return issue;
}

class EditComposerTest : public ::testing::Test {
 protected:
  EditComposerTest() { project.install(app); }

  StepProject project;
  FakeApp app;
};

TEST(EditComposerTexts, StoredTextsHaveTheirLengths) {
  EXPECT_EQ(kCodeChangeIntro.size(), 2084u);
  EXPECT_EQ(kCodeChangeOutro.size(), 218u);
  EXPECT_TRUE(kCodeChangeIntro.ends_with("\n```json\n"));
  EXPECT_TRUE(kCodeChangeOutro.starts_with("\n```\n\n"));
  EXPECT_TRUE(kCodeChangeOutro.ends_with("Here's the information to get started:\n\n"));
}

TEST_F(EditComposerTest, GoldenPrompts) {
  app.issue = IssueRecord::from_json(full_auto_issue());
  const std::string full_auto = golden("edit_composer_full_auto.txt");
  EXPECT_EQ(build_prompt(app), full_auto);
  for (const Json& nothing : {Json(nullptr), Json::array(), Json("")}) {
    app.issue->clarification = nothing;
    // A proposal is text or nothing: the empty text stands for the other empty values.
    app.issue->proposal = nothing.is_string() ? std::optional<std::string>("") : std::nullopt;
    EXPECT_EQ(build_prompt(app), full_auto) << nothing.dump();
  }
  app.issue->clarification = answered_questions();
  app.issue->proposal = "Add an **argparse** option.\n\n- keep `greet`";
  EXPECT_EQ(build_prompt(app), golden("edit_composer.txt"));
}

TEST_F(EditComposerTest, DescriptionHoldsNoSummaries) {
  app.issue = IssueRecord::from_json(full_auto_issue());
  app.issue->files.clear();
  std::string prompt = build_prompt(app);
  EXPECT_THAT(prompt, Not(HasSubstr("# Codebase File Summaries")));
  EXPECT_THAT(prompt, Not(HasSubstr("Greeting helpers.")));
  EXPECT_THAT(prompt, HasSubstr("\n\n# Contents of Relevant Files\n\n\n\n# Goal\n\n"));
}

TEST_F(EditComposerTest, MissingKeysFailBeforeAnyRequest) {
  FakeServices services;
  for (const char* key : {"goal", "files", "focus", "ignore"}) {
    Json issue = full_auto_issue();
    issue.erase(key);
    EXPECT_THROW(
        {
          app.issue = IssueRecord::from_json(issue);
          edit_composer(app);
        },
        Json::out_of_range)
        << key;
  }
  app.issue.reset();
  EXPECT_THROW(edit_composer(app), std::bad_optional_access) << "no goal prepared yet";
  EXPECT_EQ(services.gemini.count(), 0u);
}

TEST_F(EditComposerTest, ReturnsANewChangeSetInTheModelsOrder) {
  FakeServices services;
  app.issue = IssueRecord::from_json(full_auto_issue());
  Json modified = Json::array({Json{{"filepath", "src/app.py"}, {"contents", "print(1)\n"}, {"explanation", "**Why**"}},
                               Json{{"filepath", "new/dir/file.py"}, {"contents", ""}, {"explanation", "new"}}});
  Json deleted = Json::array({Json{{"filepath", "../outside"}, {"explanation", "passed on as given"}}});
  struct Case {
    Json modified_files, deleted_files;
  };
  for (const Case& c : {Case{modified, deleted}, Case{Json::array(), Json::array()}}) {
    services.gemini.reply_object(Json{{"modified_files", c.modified_files}, {"deleted_files", c.deleted_files}});
    Json deltas = edit_composer(app);
    EXPECT_EQ(deltas.dump(), Json({{"modified_files", c.modified_files}, {"deleted_files", c.deleted_files}}).dump());
  }

  const testing::Exchange request = services.gemini.last();
  EXPECT_EQ(request.path, "/v1beta/models/" + LlmModel::GEMINI_2_5_PRO_PREVIEW.name() + ":generateContent");
  EXPECT_EQ(request.json["contents"][0]["parts"][0]["text"], build_prompt(app));
  const Json& schema = request.json["generationConfig"]["responseSchema"];
  EXPECT_EQ(schema["propertyOrdering"], Json::array({"modified_files", "deleted_files"}));
  EXPECT_EQ(schema["properties"]["modified_files"]["items"]["propertyOrdering"],
            Json::array({"filepath", "contents", "explanation"}));
  EXPECT_EQ(schema["properties"]["deleted_files"]["items"]["propertyOrdering"],
            Json::array({"filepath", "explanation"}));
  EXPECT_EQ(code_changes_model().get(), code_changes_model().get()) << "made once";
}

TEST_F(EditComposerTest, FailedRequestReachesTheCaller) {
  FakeServices services;
  services.gemini.reply_error(400, "INVALID_ARGUMENT", "Request contains an invalid argument.");
  app.issue = IssueRecord::from_json(full_auto_issue());
  EXPECT_THROW(edit_composer(app), LlmProviderError);
  EXPECT_EQ(services.gemini.count(), 1u) << "no retry";
}

}  // namespace
}  // namespace drovik::edit_composer
