/*
 * Tests the plan-offer step: build_prompt turns the app's issue record, scanned tree and summaries
 * into text compared byte for byte with golden files, and plan_offer sends that text to the Gemini
 * fake and returns its reply. Each fixture installs the StepProject before a test sets an issue,
 * so every prompt reads the same files and summaries. The tests check that bad input fails before
 * any request, that the answer comes back unchanged, and that a service error reaches the caller
 * after the client's own retries.
 */
#include "steps/plan_offer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/enums.h"
#include "fake_app.h"
#include "fake_services.h"
#include "llm/provider.h"
#include "log_capture.h"
#include "step_project.h"

namespace drovik::plan_offer {
namespace {

using testing::answered_questions;
using testing::FakeApp;
using testing::FakeServices;
using testing::fresh_issue;
using testing::golden;
using ::testing::IsEmpty;
using testing::StepProject;

// Two selected files and a non-default ignore pattern, so the prompt carries more than one file's
// contents.
Json selected_issue() {
  Json issue = fresh_issue("Add a --name flag to app.py");
  issue["files"] = Json::array({"src/app.py", "src/util.py"});
  issue["ignore"] = Json::array({"docs/**"});
  return issue;
}

class PlanOfferTest : public ::testing::Test {
 protected:
  PlanOfferTest() { project.install(app); }

  StepProject project;
  FakeApp app;
};

TEST(PlanOfferTexts, StoredTextHasItsLength) {
  // The size and both ends pin the stored intro, so any edit to it, even of whitespace, fails here
  // before the golden prompts do.
  EXPECT_EQ(kProposalIntro.size(), 1595u);
  EXPECT_TRUE(kProposalIntro.starts_with("\\\n"));
  EXPECT_TRUE(kProposalIntro.ends_with("        structure:\n\n"));
}

TEST_F(PlanOfferTest, GoldenPrompts) {
  app.issue = IssueRecord::from_json(selected_issue());
  const std::string first = golden("plan_offer_first.txt");
  EXPECT_EQ(build_prompt(app), first);
  // A revision needs both the old text and the feedback; with either missing or empty the
  // request is the first one again.
  struct Case {
    std::optional<std::string> previous, feedback;
  };
  for (const Case& c :
       {Case{"Old plan", std::nullopt}, Case{std::nullopt, "Smaller"}, Case{"Old plan", ""}, Case{"", "Smaller"}}) {
    SCOPED_TRACE(c.previous.value_or("<none>") + " / " + c.feedback.value_or("<none>"));
    EXPECT_EQ(build_prompt(app, c.previous, c.feedback), first);
  }
  // A null clarification and an empty array both count as none and leave the first prompt
  // unchanged.
  for (const Json& nothing : {Json(nullptr), Json::array()}) {
    app.issue->clarification = nothing;
    EXPECT_EQ(build_prompt(app), first) << nothing.dump();
  }

  app.issue->clarification = answered_questions();
  app.issue->proposal = "an accepted proposal is not part of this prompt";
  // Braces in the old plan and a line break in the feedback must reach the prompt as plain text;
  // the revision golden fixes how they and the answered questions appear.
  EXPECT_EQ(build_prompt(app, "Old plan with {braces}", "Keep it smaller\nplease"), golden("plan_offer_revision.txt"));
}

TEST_F(PlanOfferTest, NoSelectedFilesStillHasTheContentsHeader) {
  app.issue = IssueRecord::from_json(selected_issue());
  app.issue->files.clear();
  EXPECT_TRUE(
      build_prompt(app).ends_with("\n\n# Contents of Relevant Files\n\n\n\n# Goal\nAdd a --name flag to app.py\n"));
}

TEST_F(PlanOfferTest, MissingKeysFailBeforeAnyRequest) {
  FakeServices services;
  // Each key is removed in turn; the throw may come from from_json or from plan_offer, since both
  // sit inside the checked block.
  for (const char* key : {"goal", "files", "focus", "ignore"}) {
    Json issue = selected_issue();
    issue.erase(key);
    EXPECT_THROW(
        {
          app.issue = IssueRecord::from_json(issue);
          plan_offer(app);
        },
        Json::out_of_range)
        << key;
  }
  app.issue.reset();
  EXPECT_THROW(plan_offer(app), std::bad_optional_access) << "no goal prepared yet";
  // The fake services exist before the calls, so any request sent before the throw would be
  // counted here.
  EXPECT_EQ(services.gemini.count(), 0u);
}

TEST_F(PlanOfferTest, ReturnsTheAnswerAsTheModelGaveIt) {
  FakeServices services;
  app.issue = IssueRecord::from_json(selected_issue());
  // The files are the model's own: unknown, outside or empty, the caller filters them.
  const Json answer{{"text", "## Plan\n\n1. Parse `--name`."}, {"files", Json::array({"src/app.py", "../x", "nope"})}};
  services.gemini.reply_object(answer);

  // The reply is compared whole: the step neither drops "../x" nor the unknown file.
  EXPECT_EQ(plan_offer(app, "Old", "Better"), answer);

  ASSERT_EQ(services.gemini.count(), 1u);
  const testing::Exchange request = services.gemini.last();
  EXPECT_EQ(request.path, "/v1beta/models/" + LlmModel::GEMINI_2_5_PRO_PREVIEW.name() + ":generateContent");
  EXPECT_EQ(request.json["contents"][0]["parts"][0]["text"], build_prompt(app, "Old", "Better"));
  const Json& schema = request.json["generationConfig"]["responseSchema"];
  EXPECT_EQ(schema["propertyOrdering"], Json::array({"text", "files"}));
  EXPECT_EQ(schema["properties"]["files"]["type"], "ARRAY");
  // This guards the premise: if the model accepted reasoning effort, the missing parameter would
  // prove nothing.
  ASSERT_FALSE(LlmModel::GEMINI_2_5_PRO_PREVIEW.accepts_reasoning_effort);
  EXPECT_FALSE(request.body.find("reasoning") != std::string::npos) << "a parameter the model would reject";
}

TEST_F(PlanOfferTest, FailedRequestReachesTheCaller) {
  FakeServices services;
  services.gemini.reply_error(503, "UNAVAILABLE", "The model is overloaded.");
  app.issue = IssueRecord::from_json(selected_issue());
  EXPECT_THROW(plan_offer(app), LlmProviderError);
  EXPECT_EQ(services.gemini.count(), 3u) << "the client's two retries, none of the step's own";
}

}  // namespace
}  // namespace drovik::plan_offer
