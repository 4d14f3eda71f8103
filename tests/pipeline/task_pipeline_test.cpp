// The goal run and its stages against a headless application and scripted steps.
#include "pipeline/task_pipeline.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/work_pool.h"
#include "fake_app.h"
#include "log_capture.h"
#include "summaries/summary_store.h"

namespace drovik {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;  // text, style
using Strings = std::vector<std::string>;

// Records every busy message as well as the last one.
class RecordingApp : public testing::FakeApp {
 public:
  // Records each busy message in call order before delegating, so a test can check the whole
  // sequence of messages and not only the last one.
  void disable_input(std::string message = "Working") override {
    busy.push_back(message);
    FakeApp::disable_input(std::move(message));
  }
  Strings busy;
};

// Reduces the app's printed entries to (text, style) pairs that can be compared as whole lists.
Lines printed(const testing::FakeApp& app) {
  Lines out;
  for (const auto& entry : app.entries()) out.emplace_back(entry.text, entry.style);
  return out;
}

// The tree holds only a.py and b.py, the same two paths that Script::filter keeps.
Json small_tree() {
  auto file = [](const char* name) { return Json{{"name", name}, {"type", "file"}}; };
  return Json{{"name", ""}, {"type", "directory"}, {"children", Json::array({file("a.py"), file("b.py")})}};
}

// Scripted steps that record what they were asked.
struct Script {
  // initialised and init_outcome drive the is_initialised and initialise steps. A test sets these
  // before run to reach the initialisation path.
  bool initialised = true;
  GoalInitOutcome init_outcome = GoalInitOutcome::kInitialised;
  // Two questions, answered in order by the answers a test queues with app.answer.
  Json questions = Json::array({{{"question", "Which file?"}}, {{"question", "Keep the API?"}}});
  // propose returns the entry at min(calls, size) - 1. The first call gets index 0, and the second
  // and any later call get the last entry, so a third revision repeats "Plan two".
  std::vector<Json> proposals = {Json{{"text", "Plan **one**"}, {"files", {"b.py"}}},
                                 Json{{"text", "Plan two"}, {"files", {"a.py", "gone.py"}}}};
  Strings picked = {"a.py"};
  Json deltas = Json{{"modified_files", Json::array({{{"filepath", "a.py"}, {"explanation", "Changed `a`."}}})},
                     {"deleted_files", Json::array({{{"filepath", "b.py"}, {"explanation", "Unused."}}})}};
  // Two changes applied and no problems, which prints "\n2 changes applied.".
  ChangeReport report{2, {}};
  // Only a step whose name equals this text throws. The default matches no step name, so nothing
  // fails.
  const char* fail_in = "";  // the step that raises

  // What happened.
  Strings calls;
  // One (previous proposal, feedback) pair per propose call, so a test can check what each
  // revision was given.
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> revisions;
  Strings successes;
  std::vector<std::pair<std::string, std::string>> failures;
  // A snapshot of the issue record when changes are composed. This is the record the pipeline has
  // built by that point.
  Json issue_at_compose;

  // The call is recorded before the throw, so calls also lists the step that failed.
  void maybe_fail(const char* step) {
    calls.push_back(step);
    if (std::string(fail_in) == step) throw std::runtime_error(std::string(step) + " broke");
  }

  PipelineSteps steps() {
    PipelineSteps s;
    s.is_initialised = [this](App&) { return initialised; };
    s.initialise = [this](App& app, const OperationToken& operation) {
      // The pipeline must hand initialise the operation it holds, not a released one.
      EXPECT_TRUE(operation.held());
      calls.push_back("initialise");
      if (init_outcome == GoalInitOutcome::kStopped) app.print("\nError initializing codebase: no", "red");
      return init_outcome;
    };
    s.scan = [this](App&) {
      maybe_fail("scan");
      return small_tree();
    };
    s.summarise = [this](App&) {
      maybe_fail("summarise");
      return SummaryMap{};
    };
    s.plan_ignore = [this](App&) {
      maybe_fail("plan_ignore");
      return Strings{"build/"};
    };
    s.pick_files = [this](App&) {
      maybe_fail("pick_files");
      return picked;
    };
    s.ask_questions = [this](App&) {
      maybe_fail("ask_questions");
      return questions;
    };
    s.propose = [this](App&, const std::optional<std::string>& previous, const std::optional<std::string>& feedback) {
      maybe_fail("propose");
      revisions.emplace_back(previous, feedback);
      return proposals.at(std::min(revisions.size(), proposals.size()) - 1);
    };
    s.compose_changes = [this](App& app) {
      maybe_fail("compose_changes");
      // value() throws when no issue record is set, so the pipeline must have stored the record
      // before composing.
      issue_at_compose = app.issue.value().to_json();
      return deltas;
    };
    s.write_changes = [this](App&) {
      maybe_fail("write_changes");
      return report;
    };
    // Keeps only paths in small_tree. This drops names such as gone.py, ../outside.py and
    // missing.py that proposals put forward.
    s.filter = [](App&, const Strings& paths) {
      Strings kept;
      for (const std::string& path : paths)
        if (path == "a.py" || path == "b.py") kept.push_back(path);
      return kept;
    };
    // A missing user id is recorded as an empty string.
    s.track_success = [this](const std::optional<std::string>& user) { successes.push_back(user.value_or("")); };
    s.track_failure = [this](const std::optional<std::string>& user, const std::string& reason) {
      failures.emplace_back(user.value_or(""), reason);
    };
    return s;
  }
};

class Pipeline : public ::testing::Test {
 protected:
  // Each fixture test starts signed in as user-1 with a token, which is the state that lets the
  // pipeline proceed.
  void SetUp() override { sign_in("user-1", "token-1"); }
  void sign_in(std::optional<std::string> user, std::optional<std::string> token) {
    SignIn s;
    s.user_id = std::move(user);
    s.firebase_id_token = std::move(token);
    app.set_sign_in(s);
  }
  // Takes the "/goal" operation and disables input, so the check afterwards proves that the
  // pipeline itself restored command mode and input and released the operation.
  void run(const std::string& goal) {
    std::optional<OperationToken> operation = app.try_begin_operation("/goal");
    ASSERT_TRUE(operation);
    app.input_enabled = false;
    task_pipeline(app, std::move(*operation), goal, steps);
    expect_handed_back();
  }
  void expect_handed_back() {
    EXPECT_EQ(app.input_mode, InputMode::COMMAND);
    EXPECT_TRUE(app.input_enabled);
    EXPECT_FALSE(app.running_operation());
  }

  RecordingApp app;
  Script script;
  // script is declared before steps, so it is already constructed when script.steps() captures its
  // address.
  PipelineSteps steps = script.steps();
};

const Lines kPreparation = {{"\nWorking on the following goal:\n", "default"}};

// The answers are consumed in order: a two-line answer to Q1, an empty answer to Q2, "n" to reject
// the first plan, two lines of feedback, and an upper-case "Y" to accept.
TEST_F(Pipeline, WholeGoalWithQuestionsAndARevisedProposal) {
  app.answer("src/a.py\nand its tests");
  app.answer("");
  app.answer("n");
  app.answer("Use fewer files.\nKeep it small.");
  app.answer("Y");
  run("fix it\n#focus(src/)");

  const Lines expected = {
      {"\nWorking on the following goal:\n", "default"},
      {"fix it\n#focus(src/)", "blue"},
      {"\nRelevant files:", "bold"},
      {"  - a.py", "blue"},
      {"\nPlease provide answers to the following questions (Ctrl+S/Ctrl+Enter to submit):", "default"},
      {"\nQ1: Which file?", "default"},
      {"\nQ2: Keep the API?", "default"},
      {"\nClarifications:", "underline"},
      {"\nQ1: Which file?", "default"},
      {"A1: src/a.py\nand its tests", "blue"},
      {"\nQ2: Keep the API?", "default"},
      {"A2: ", "blue"},
      {"\nRelevant files:", "bold"},
      {"  - a.py", "blue"},
      {"\nHere's the proposed solution:\n", "default"},
      {"Plan **one**", "markdown"},
      {"\nDo you accept the proposal?", "default"},
      {"  (Y) Proceed with writing code.", "green"},
      {"  (N) Provide feedback to generate a new proposal.", "red"},
      {"\nPlease enter your feedback on the proposed solution.", "default"},
      {"\nHere's a revised proposal:", "default"},
      {"Plan two", "markdown"},
      {"\nDo you accept the proposal?", "default"},
      {"  (Y) Proceed with writing code.", "green"},
      {"  (N) Provide feedback to generate a new proposal.", "red"},
      {"\nApplying code changes...", "green"},
      {"\nExplanation of code changes:", "underline"},
      {"\na.py", "blue"},
      {"Changed `a`.", "markdown"},
      {"\nb.py", "blue"},
      {"Unused.", "markdown"},
      {"\n2 changes applied.", "green"},
      {"\nTask completed! Keep droviking!🤘", "green"},
  };
  // The goal is echoed in blue exactly as typed, directive included. "Relevant files" appears
  // twice: once after the first pick and again after the questions.
  EXPECT_EQ(printed(app), expected);
  EXPECT_EQ(app.busy, (Strings{"Updating codebase index", "Identifying relevant files", "Thinking about the goal",
                               "Recompiling list of relevant files", "Working on a solution", "Updating the solution",
                               "Writing code"}));
  // Each question and each feedback prompt is a text prompt, and each accept-or-reject prompt is a
  // picker.
  EXPECT_EQ(app.asked_modes(),
            (std::vector<InputMode>{InputMode::WAITING_FOR_TEXT, InputMode::WAITING_FOR_TEXT, InputMode::PICKER,
                                    InputMode::WAITING_FOR_TEXT, InputMode::PICKER}));
  ASSERT_EQ(script.revisions.size(), 2u);
  EXPECT_EQ(script.revisions[0], std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
  // The first proposal gets neither a previous text nor feedback. The revision gets the first
  // plan's text and the feedback verbatim, line break included.
  EXPECT_EQ(script.revisions[1], std::make_pair(std::optional<std::string>("Plan **one**"),
                                                std::optional<std::string>("Use fewer files.\nKeep it small.")));

  const Json& issue = script.issue_at_compose;
  EXPECT_EQ(issue.at("goal"), "fix it");
  EXPECT_EQ(issue.at("proposal"), "Plan two");
  // The revised plan names a.py and gone.py, and the filter drops gone.py.
  EXPECT_EQ(issue.at("files"), Json::array({"a.py"}));  // the revised proposal's, filtered
  // The ignore list holds what plan_ignore returned. user_lists.ignore stays empty because the
  // user named nothing to ignore.
  EXPECT_EQ(issue.at("ignore"), Json::array({"build/"}));
  EXPECT_EQ(issue.at("focus"), Json::array({"src/"}));
  EXPECT_EQ(issue.at("user_lists").at("ignore"), Json::array());
  EXPECT_EQ(issue.at("clarification"), Json::parse(R"([{"question":"Which file?","answer":"src/a.py\nand its tests"},
                            {"question":"Keep the API?","answer":""}])"));
  // The stored user_lists keep focus as the user wrote it, "src/", not the default "**".
  EXPECT_EQ(app.user_lists.value().to_json(),
            (Json{{"files", Json::array()}, {"focus", {"src/"}}, {"ignore", Json::array()}}));
  EXPECT_EQ(app.issue.value().to_json().at("deltas"), script.deltas);
  EXPECT_EQ(script.successes, Strings{"user-1"});
  EXPECT_TRUE(script.failures.empty());
}

TEST_F(Pipeline, NotSignedInPrintsOneLineAndTouchesNothing) {
  // Four states count as not signed in: no user and no token, no token, an empty token, and an
  // empty user. Each one prints only the red line, calls no step, tracks nothing and leaves the
  // old record.
  for (auto [user, token] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, std::nullopt}, {"user-1", std::nullopt}, {"user-1", ""}, {"", "token"}}) {
    RecordingApp fresh;
    IssueRecord before;
    before.goal = "before";
    fresh.issue = before;
    SignIn s;
    s.user_id = user;
    s.firebase_id_token = token;
    fresh.set_sign_in(s);
    Script quiet;
    std::optional<OperationToken> operation = fresh.try_begin_operation("/goal");
    task_pipeline(fresh, std::move(*operation), "goal", quiet.steps());
    EXPECT_EQ(printed(fresh), (Lines{{"\nYou must be logged in to use drovik.", "red"}}));
    EXPECT_TRUE(quiet.calls.empty());
    EXPECT_TRUE(quiet.successes.empty() && quiet.failures.empty());
    EXPECT_EQ(fresh.issue, before);
    EXPECT_TRUE(fresh.input_enabled);
    EXPECT_FALSE(fresh.running_operation());
  }
}

// With #full-auto, ask_questions and propose are never called, and no prompt is shown. The notice
// sits at index 4, after the goal echo (0 and 1) and the first selection (2 and 3).
TEST_F(Pipeline, FullAutoSkipsQuestionsAndProposal) {
  run("#full-auto do it");
  EXPECT_EQ(script.calls,
            (Strings{"scan", "summarise", "plan_ignore", "pick_files", "compose_changes", "write_changes"}));
  const Lines lines = printed(app);
  EXPECT_EQ(lines.at(4),
            std::make_pair(std::string("\n#full-auto directive detected. Bypassing clarification and proposal steps."),
                           std::string("yellow")));
  EXPECT_FALSE(script.issue_at_compose.contains("clarification"));
  EXPECT_FALSE(script.issue_at_compose.contains("proposal"));
  EXPECT_TRUE(app.asked_modes().empty());
}

// A named file skips both plan_ignore and pick_files. With no questions, the pipeline prints "No
// clarification needed." and stores an empty clarification array.
TEST_F(Pipeline, NamedFilesSkipBothSelectionsAndTheProposalsList) {
  script.questions = Json::array();
  app.answer("y");
  run("#file(b.py) tidy");
  EXPECT_EQ(script.calls,
            (Strings{"scan", "summarise", "ask_questions", "propose", "compose_changes", "write_changes"}));
  EXPECT_EQ(script.issue_at_compose.at("files"), Json::array({"b.py"}));
  EXPECT_EQ(script.issue_at_compose.at("clarification"), Json::array());
  const Lines lines = printed(app);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      std::make_pair(std::string("\nNo clarification needed."), std::string("default"))),
            lines.end());
}

// All files named by the accepted plan are filtered away, so the earlier pick, a.py, is kept while
// the plan text is still stored.
TEST_F(Pipeline, AcceptedProposalNamingNoProjectFileKeepsTheSelection) {
  script.questions = Json::array();
  script.proposals = {Json{{"text", "Plan"}, {"files", {"../outside.py", "missing.py"}}}};
  app.answer("y");
  run("tidy");
  EXPECT_EQ(script.issue_at_compose.at("files"), Json::array({"a.py"}));
  EXPECT_EQ(script.issue_at_compose.at("proposal"), "Plan");
}

TEST_F(Pipeline, AnythingButYesOrNoAsksAgainWithoutTheProposal) {
  script.questions = Json::array();
  // "yes", "x" and "" are rejected. " n " counts as a no once its blanks are trimmed. The empty
  // feedback is then passed as "", not as nullopt, and " Y " accepts.
  for (const char* answer : {"yes", "x", "", " n "}) app.answer(answer);
  app.answer("");  // the feedback
  app.answer(" Y ");
  run("tidy");
  int invalid = 0, shown = 0;
  for (const auto& [text, style] : printed(app)) {
    if (text == "\nInvalid input. Please enter 'y' or 'n'.") {
      EXPECT_EQ(style, "red");
      ++invalid;
    }
    if (style == "markdown" && text.rfind("Plan", 0) == 0) ++shown;
  }
  EXPECT_EQ(invalid, 3);
  EXPECT_EQ(shown, 2);  // the first and the revised one, neither again after an invalid answer
  ASSERT_EQ(script.revisions.size(), 2u);
  EXPECT_EQ(script.revisions[1].second, std::optional<std::string>(""));
}

// Only a failing write_changes comes after "Applying code changes..." is printed.
struct FailureCase {
  const char* step;
  bool applying_printed;
};

// Whatever step throws, the last line is the red failure line. One failure is tracked with the
// user id and the exception's message, and input is handed back.
TEST_F(Pipeline, EveryFailureEndsInOneRedLine) {
  const FailureCase cases[] = {
      {"scan", false},          {"summarise", false}, {"plan_ignore", false},     {"pick_files", false},
      {"ask_questions", false}, {"propose", false},   {"compose_changes", false}, {"write_changes", true}};
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.step);
    RecordingApp fresh;
    SignIn s;
    s.user_id = "user-1";
    s.firebase_id_token = "token";
    fresh.set_sign_in(s);
    for (const char* answer : {"a1", "a2", "y"}) fresh.answer(answer);
    Script failing;
    failing.fail_in = c.step;
    std::optional<OperationToken> operation = fresh.try_begin_operation("/goal");
    task_pipeline(fresh, std::move(*operation), "goal", failing.steps());
    const Lines lines = printed(fresh);
    EXPECT_EQ(lines.back(), std::make_pair(std::string("\nFailed to complete goal."), std::string("red")));
    const bool applying =
        std::find(lines.begin(), lines.end(),
                  std::make_pair(std::string("\nApplying code changes..."), std::string("green"))) != lines.end();
    EXPECT_EQ(applying, c.applying_printed);
    ASSERT_EQ(failing.failures.size(), 1u);
    EXPECT_EQ(failing.failures[0], std::make_pair(std::string("user-1"), std::string(c.step) + " broke"));
    EXPECT_TRUE(failing.successes.empty());
    EXPECT_EQ(fresh.input_mode, InputMode::COMMAND);
    EXPECT_TRUE(fresh.input_enabled);
    EXPECT_FALSE(fresh.running_operation());
  }
}

// A refresh that must store summaries in a store this user cannot write fails the goal; the
// one red line names the store, since that is what the user can mend. Other store failures
// keep the plain line.
TEST_F(Pipeline, AReadOnlySummaryStoreIsNamedOnTheFailureLine) {
  // The read-only cause is wrapped with throw_with_nested, so the pipeline must look through the
  // outer error to name the store. A busy store, wrapped the same way, keeps the plain line.
  const std::string refusal = "The summary store /p/.drovik/summaries.db is read-only: new summaries cannot be stored";
  const std::pair<SummaryStoreError, std::string> cases[] = {
      {SummaryStoreError(refusal, SQLITE_READONLY), "\nFailed to complete goal. " + refusal},
      {SummaryStoreError("Summary store /p/.drovik/summaries.db: database is locked", SQLITE_BUSY),
       "\nFailed to complete goal."},
  };
  for (const auto& [cause, line] : cases) {
    SCOPED_TRACE(cause.what());
    RecordingApp fresh;
    SignIn s;
    s.user_id = "user-1";
    s.firebase_id_token = "token";
    fresh.set_sign_in(s);
    Script script;
    PipelineSteps steps = script.steps();
    steps.summarise = [&cause](App&) -> SummaryMap {
      try {
        // The throw happens inside the try so that throw_with_nested has a current exception to
        // attach as the nested cause.
        throw cause;
      } catch (const std::exception& e) {
        std::throw_with_nested(std::runtime_error("Problem generating summaries: " + std::string(e.what())));
      }
    };
    task_pipeline(fresh, *fresh.try_begin_operation("/goal"), "goal", steps);
    Lines red;
    for (const auto& printed_line : printed(fresh))
      if (printed_line.second == "red") red.push_back(printed_line);
    EXPECT_EQ(red, (Lines{{line, "red"}}));
    EXPECT_EQ(script.failures.size(), 1u);
  }
}

TEST_F(Pipeline, BadGoalOptionsFailTheGoalAndKeepThePreviousRecord) {
  IssueRecord before;
  before.goal = "before";
  app.issue = before;
  // A block that is a list makes parse_user_input throw. The goal fails and the earlier issue
  // record is left in place.
  run("go\n[options]\n- a");
  EXPECT_EQ(printed(app).back(), std::make_pair(std::string("\nFailed to complete goal."), std::string("red")));
  EXPECT_EQ(app.issue, before);
}

// The two notices come before the usual goal line, and initialise runs before any other step.
// #full-auto keeps prompts out of the way.
TEST_F(Pipeline, UninitialisedProjectIsInitialisedFirst) {
  script.initialised = false;
  run("#full-auto go");
  const Lines lines = printed(app);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, "\ndrovik has not been initialised for this codebase.");
  EXPECT_EQ(lines[1].first,
            "Initialisation will now begin which might take some time, please be patient, this only needs to be "
            "done once.");
  EXPECT_EQ(lines[2].first, "\nWorking on the following goal:\n");
  EXPECT_EQ(script.calls.front(), "initialise");
  EXPECT_EQ(script.successes.size(), 1u);
}

// A stopped initialisation prints its own red line, which ends the output. It is not tracked as a
// failure, and input is re-enabled exactly once.
TEST_F(Pipeline, FailedInitialisationStopsTheGoalWithItsOwnLine) {
  script.initialised = false;
  script.init_outcome = GoalInitOutcome::kStopped;
  run("go");
  EXPECT_EQ(printed(app).back(), std::make_pair(std::string("\nError initializing codebase: no"), std::string("red")));
  EXPECT_EQ(script.calls, Strings{"initialise"});
  EXPECT_TRUE(script.failures.empty());
  EXPECT_EQ(app.times_enabled, 1);
}

TEST_F(Pipeline, ClosingDuringAQuestionEndsQuietlyAndWritesNothing) {
  // Only one answer is queued, so the second question gets none and InputCancelled escapes the
  // pipeline. Input is still handed back, nothing red is printed and nothing is tracked.
  app.answer("first answer");  // the second question finds no answer: the app is closing
  std::optional<OperationToken> operation = app.try_begin_operation("/goal");
  EXPECT_THROW(task_pipeline(app, std::move(*operation), "go", steps), InputCancelled);
  expect_handed_back();
  for (const auto& [text, style] : printed(app)) EXPECT_NE(style, "red") << text;
  EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "write_changes"), 0);
  EXPECT_TRUE(script.failures.empty() && script.successes.empty());
}

TEST_F(Pipeline, ClosingDuringAStepWritesNothing) {
  // The user quits while the change set is being composed; the answer still arrives.
  steps.compose_changes = [this](App&) {
    app.close();
    return script.deltas;
  };
  script.questions = Json::array();
  app.answer("y");
  std::optional<OperationToken> operation = app.try_begin_operation("/goal");
  EXPECT_THROW(task_pipeline(app, std::move(*operation), "go", steps), OperationCancelled);
  EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "write_changes"), 0);
  for (const auto& [text, style] : printed(app)) EXPECT_NE(text, "\nApplying code changes...");
  EXPECT_TRUE(script.failures.empty() && script.successes.empty());
  expect_handed_back();
}

TEST_F(Pipeline, AFailedWriteSaysWhatWasAppliedThenFails) {
  // The exception carries a partial report: one change applied and one problem. The pipeline still
  // prints that problem and a summary before the red line, and the tracked reason is the
  // exception's message.
  steps.write_changes = [](App&) -> ChangeReport {
    throw ChangesFailed("Error writing to /p/b.py: No space left on device",
                        ChangeReport{1, {"Could not write b.py: No space left on device"}});
  };
  script.questions = Json::array();
  app.answer("y");
  run("go");
  const Lines lines = printed(app);
  ASSERT_GE(lines.size(), 4u);
  const Lines tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (Lines{{"\nApplying code changes...", "green"},
                         {"Could not write b.py: No space left on device", "yellow"},
                         {"\n1 change applied; 1 not applied (see above).", "yellow"},
                         {"\nFailed to complete goal.", "red"}}));
  ASSERT_EQ(script.failures.size(), 1u);
  EXPECT_EQ(script.failures[0].second, "Error writing to /p/b.py: No space left on device");
}

TEST_F(Pipeline, StopRequestedDuringAStepIsNoFailure) {
  // A cancellation raised inside a step propagates to the caller. It is not tracked as a failure,
  // and input is still handed back.
  steps.pick_files = [](App&) -> Strings { throw OperationCancelled{}; };
  std::optional<OperationToken> operation = app.try_begin_operation("/goal");
  EXPECT_THROW(task_pipeline(app, std::move(*operation), "go", steps), OperationCancelled);
  expect_handed_back();
  EXPECT_TRUE(script.failures.empty());
}

TEST_F(Pipeline, WriterProblemsAreShownBeforeTheExplanations) {
  script.questions = Json::array();
  // One change applied and two problems. The problems print in yellow before the explanations, and
  // the count "2 not applied" matches the number of problems.
  script.report = ChangeReport{1, {"Skipped ../x: outside the project.", "Could not delete b.py: busy."}};
  app.answer("y");
  run("go");
  const Lines lines = printed(app);
  auto at = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](const auto& line) { return line.first == text; });
  };
  ASSERT_NE(at("Skipped ../x: outside the project."), lines.end());
  EXPECT_EQ(at("Skipped ../x: outside the project.")->second, "yellow");
  EXPECT_LT(at("Could not delete b.py: busy."), at("\nExplanation of code changes:"));
  EXPECT_EQ(at("\n1 change applied; 2 not applied (see above).")->second, "yellow");
}

TEST_F(Pipeline, SecondSelectionAfterAnEmptyFirstOneIdentifiesAgain) {
  // An empty pick and a plan naming no files make the pipeline identify files a second time
  // instead of recompiling. The line after the heading must not be a blue file entry.
  script.picked = {};
  script.questions = Json::array();
  script.proposals = {Json{{"text", "Plan"}, {"files", Json::array()}}};
  app.answer("y");
  run("go");
  EXPECT_EQ(std::count(app.busy.begin(), app.busy.end(), "Identifying relevant files"), 2);
  EXPECT_EQ(std::count(app.busy.begin(), app.busy.end(), "Recompiling list of relevant files"), 0);
  const Lines lines = printed(app);
  const auto heading = std::find(lines.begin(), lines.end(), Lines::value_type{"\nRelevant files:", "bold"});
  ASSERT_NE(heading, lines.end());
  EXPECT_NE((heading + 1)->second, "blue") << "an empty selection lists nothing under its heading";
  EXPECT_EQ(script.issue_at_compose.at("files"), Json::array());
}

// The info log lists the ignore list and the selection. The only debug line is the initial
// user_lists, where the focus default "**" is already filled in.
TEST_F(Pipeline, WhatGoesToTheLog) {
  testing::LogCapture log("pipeline");
  script.questions = Json::array();
  app.answer("y");
  run("go #ignore(tmp/)");
  const Strings info = log.at(spdlog::level::info);
  EXPECT_NE(std::find(info.begin(), info.end(), R"(Ignore: ["build/"])"), info.end()) << log.all();
  EXPECT_NE(std::find(info.begin(), info.end(), R"(Selections: ["a.py"])"), info.end()) << log.all();
  EXPECT_EQ(log.at(spdlog::level::debug),
            Strings{R"(Initialized user_lists: {"files":[],"focus":["**"],"ignore":["tmp/"]})"});
  EXPECT_TRUE(log.problems().empty()) << log.all();

  testing::LogCapture failing_log("pipeline");
  RecordingApp fresh;
  fresh.set_sign_in(SignIn{"token", std::nullopt, std::nullopt, "user-1"});
  Script failing;
  PipelineSteps failing_steps = failing.steps();
  // A nested cause must be spelled out in the single error entry as "(caused by: ...)" after the
  // failure line.
  failing_steps.scan = [](App&) -> Json {
    try {
      throw std::runtime_error("disk gone");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("scan broke"));
    }
  };
  task_pipeline(fresh, *fresh.try_begin_operation("/goal"), "go", failing_steps);
  const Strings errors = failing_log.at(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u) << failing_log.all();
  EXPECT_TRUE(errors[0].starts_with("\nFailed to complete goal.")) << errors[0];
  EXPECT_NE(errors[0].find("scan broke (caused by: disk gone)"), std::string::npos) << errors[0];
}

// No deltas, null deltas and an empty object all print the yellow "No code changes were
// generated." line. Two empty lists print only the heading. Modified files always come before
// deleted files, whatever the key order of the JSON.
TEST(PrintExplanations, WhatEachChangeSetShows) {
  struct Case {
    const char* name;
    std::optional<Json> deltas;
    Lines lines;
  };
  const Lines heading = {{"\nExplanation of code changes:", "underline"}};
  const Lines none = {{"\nExplanation of code changes:", "underline"}, {"No code changes were generated.", "yellow"}};
  const Case cases[] = {
      {"no deltas", std::nullopt, none},
      {"null deltas", Json(nullptr), none},
      {"empty deltas", Json::object(), none},
      {"two empty lists", Json{{"modified_files", Json::array()}, {"deleted_files", Json::array()}}, heading},
      {"modified before deleted, list order",
       Json{{"deleted_files", Json::array({{{"filepath", "c"}, {"explanation", "gone"}}})},
            {"modified_files",
             Json::array({{{"filepath", "a"}, {"explanation", "- one"}}, {{"filepath", "b"}, {"explanation", "x"}}})}},
       Lines{heading[0],
             {"\na", "blue"},
             {"- one", "markdown"},
             {"\nb", "blue"},
             {"x", "markdown"},
             {"\nc", "blue"},
             {"gone", "markdown"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeApp app;
    app.issue = IssueRecord{};
    app.issue->deltas = c.deltas;
    print_explanations(app);
    EXPECT_EQ(printed(app), c.lines);
  }
}

}  // namespace
}  // namespace drovik
