/*
 * Runs one goal as a fixed sequence of stages over the shared App. Every outside call goes through
 * the PipelineSteps table, so fakes can take its place. prep_system fills the tree, summaries and
 * issue record. run_file_picker, run_query_pass and run_plan_offer refine the issue, and
 * run_edit_composer stores the deltas. The writer's ChangeReport then feeds the closing lines.
 * stop_if_closing sits between stages, and HandBack hands back the prompt and the operation on
 * every exit. Failures are caught once, at the top, and become a red line plus a failure event,
 * while cancellations are logged and rethrown.
 */
#include "pipeline/task_pipeline.h"

#include <exception>
#include <utility>

#include "base/cancelled.h"
#include "base/json_values.h"
#include "base/logger.h"
#include "base/nested_errors.h"
#include "base/text.h"
#include "pipeline/brief_builder.h"
#include "summaries/summary_store.h"

#include <spdlog/spdlog.h>

namespace drovik {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("pipeline"); }

// An id or token counts only when it is set and non-empty, so an empty string reads as not signed
// in.
bool present(const std::optional<std::string>& text) { return text.has_value() && !text->empty(); }

// A record's optional entry: absent and null read alike.
const Json* find(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return nullptr;
  return &*it;
}

// The prompt comes back at the end of every run, after the operation has ended, so it never
// accepts a command while the goal still counts as running.
struct HandBack {
  App& app;
  OperationToken& operation;
  // The mode returns to COMMAND and the operation is released before input is enabled, so the
  // returned prompt never sees the goal's operation still held.
  ~HandBack() {
    app.input_mode = InputMode::COMMAND;
    operation.release();
    app.enable_input();
  }
};

// A step that takes no stop (the scan, the goal's parsing) may outlast the user's Ctrl+Q;
// once the application closes, the goal shows and writes nothing more.
void stop_if_closing(App& app) {
  if (app.is_closing()) throw OperationCancelled();
}

// The text of a read-only summary store among the causes of `error`, or nothing: of all
// failures this is one the user mends, so the failure line names it.
std::string store_refusal(const std::exception& error) {
  // A read-only SummaryStoreError at this level wins. Otherwise the search descends into the
  // nested cause, so a store error wrapped twice is still found; a non-read-only store error keeps
  // searching its causes.
  if (const auto* store = dynamic_cast<const SummaryStoreError*>(&error); store && store->read_only())
    return store->what();
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    return store_refusal(cause);
  } catch (...) {
    // A cause that is no std::exception names nothing.
  }
  return {};
}

}  // namespace

void task_pipeline(App& app, OperationToken operation, const std::string& user_input, const PipelineSteps& steps) {
  // Built first, so its destructor runs after every catch below, the rethrow of a Cancelled
  // included.
  HandBack hand_back{app, operation};
  // Read once, so the success and the failure event report the same user id whichever path ends
  // the run.
  const SignIn signed_in = app.sign_in();
  try {
    if (!present(signed_in.user_id) || !present(signed_in.firebase_id_token)) {
      app.print("\nYou must be logged in to use drovik.", "red");
      return;
    }
    // False means the initialisation stopped and has printed its own line, so the run returns with
    // no further line and no goal usage event.
    if (!prep_system(app, operation, user_input, steps)) return;
    stop_if_closing(app);
    // The first selection runs even for #full-auto goals. For the others a second selection
    // follows the answers to the questions. Both return at once when the user named files.
    run_file_picker(app, steps);
    stop_if_closing(app);
    if (app.issue && app.issue->full_auto) {
      app.print("\n#full-auto directive detected. Bypassing clarification and proposal steps.", "yellow");
    } else {
      run_query_pass(app, steps);
      stop_if_closing(app);
      run_file_picker(app, steps);
      stop_if_closing(app);
      run_plan_offer(app, steps);
      stop_if_closing(app);
    }
    run_edit_composer(app, steps);
    stop_if_closing(app);
    app.print("\nApplying code changes...", "green");
    // May throw ChangesFailed, which is caught below with its partial report. On success, the
    // problems, explanations and count print in that order.
    const ChangeReport report = steps.write_changes(app);
    print_change_problems(app, report);
    print_explanations(app);
    print_change_count(app, report);
    app.print("\nTask completed! Keep droviking!🤘", "green");
    steps.track_success(signed_in.user_id);
  } catch (const Cancelled& stop) {
    log()->info("The goal ended unfinished: {}.", stop.what());
    throw;
  } catch (const ChangesFailed& error) {
    // The files written before the failure stay written: say which entries were not.
    log()->error("\nFailed to complete goal. {}", escape_controls(with_causes(error)));
    // The write stopped partway, so the entries written and those not written are shown before the
    // red line.
    print_change_problems(app, error.report);
    print_change_count(app, error.report);
    app.print("\nFailed to complete goal.", "red");
    steps.track_failure(signed_in.user_id, error.what());
  } catch (const std::exception& error) {
    log()->error("\nFailed to complete goal. {}", escape_controls(with_causes(error)));
    // Only a read-only summary store is named to the user; every other cause stays in the log.
    const std::string refusal = store_refusal(error);
    app.print(refusal.empty() ? "\nFailed to complete goal." : "\nFailed to complete goal. " + refusal, "red");
    steps.track_failure(signed_in.user_id, error.what());
  }
}

bool prep_system(App& app, const OperationToken& operation, const std::string& user_input, const PipelineSteps& steps) {
  if (!steps.is_initialised(app)) {
    app.print("\ndrovik has not been initialised for this codebase.");
    app.print(
        "Initialisation will now begin which might take some time, please be patient, this only needs to be done "
        "once.");
    if (steps.initialise(app, operation) != GoalInitOutcome::kInitialised) return false;
  }
  app.print("\nWorking on the following goal:\n");
  app.print(user_input, "blue");
  // The label stays up while the scan and summaries run.
  app.disable_input("Updating codebase index");
  // The scan must come before brief_builder, whose get_files matches patterns against
  // app.codebase_structure.
  app.codebase_structure = steps.scan(app);
  app.codebase_summaries = steps.summarise(app);
  app.issue = brief_builder(app, user_input);
  // Keeps the lists as built from the user's text, apart from issue.files and issue.ignore, which
  // run_file_picker and run_plan_offer later replace.
  app.user_lists = IssueLists{app.issue->files, app.issue->focus, app.issue->ignore};
  log()->debug("Initialized user_lists: {}", escape_controls(app.user_lists->to_json().dump()));
  return true;
}

void run_file_picker(App& app, const PipelineSteps& steps) {
  IssueRecord& issue = app.issue.value();
  // Files the user named fix the selection, so neither the planner nor the picker runs. The check
  // reads user_lists rather than files, so a selection made by the first pass does not block the
  // second.
  if (!issue.user_lists.files.empty()) return;
  // A non-empty files list here means an earlier pass already picked files, hence the recompiling
  // label.
  app.disable_input(!issue.files.empty() ? "Recompiling list of relevant files" : "Identifying relevant files");
  issue.ignore = steps.plan_ignore(app);
  log()->info("Ignore: {}", escape_controls(Json(issue.ignore).dump()));
  issue.files = steps.pick_files(app);
  log()->info("Selections: {}", escape_controls(Json(issue.files).dump()));
  app.print("\nRelevant files:", "bold");
  for (const std::string& path : issue.files) app.print("  - " + path, "blue");
}

void run_query_pass(App& app, const PipelineSteps& steps) {
  app.disable_input("Thinking about the goal");
  Json questions = steps.ask_questions(app);
  // Null, an object or any other non-array fails the goal here, before the loop below walks it.
  if (!questions.is_array()) throw std::runtime_error("the clarification step gave no list of questions");
  // The questions move into the issue, and the loop below writes each answer into its own entry
  // there.
  Json& clarification = *(app.issue.value().clarification = std::move(questions));
  // An empty list skips the questions but still restores COMMAND mode.
  if (clarification.empty()) {
    app.print("\nNo clarification needed.");
    app.input_mode = InputMode::COMMAND;
    return;
  }
  app.print("\nPlease provide answers to the following questions (Ctrl+S/Ctrl+Enter to submit):");
  int number = 0;
  for (Json& item : clarification) {
    // A question entry without a "question" key makes at() throw, which fails the goal like any
    // other error.
    const std::string question = "\nQ" + std::to_string(++number) + ": " + item.at("question").get<std::string>();
    // The question, the box and the mode in one step: no key falls between them.
    item["answer"] = app.wait_for_input(InputMode::WAITING_FOR_TEXT, StyledText{span(question, "default")});
  }
  app.print("\nClarifications:", "underline");
  number = 0;
  for (const Json& item : clarification) {
    const std::string n = std::to_string(++number);
    app.print("\nQ" + n + ": " + item.at("question").get<std::string>());
    app.print("A" + n + ": " + item.at("answer").get<std::string>(), "blue");
  }
  app.input_mode = InputMode::COMMAND;
}

void run_plan_offer(App& app, const PipelineSteps& steps) {
  app.disable_input("Working on a solution");
  Json proposal = steps.propose(app, std::nullopt, std::nullopt);
  app.print("\nHere's the proposed solution:\n");
  app.print(proposal.at("text").get<std::string>(), "markdown");
  // Repeats until the trimmed, lower-cased reply is exactly y or n. For example, "yes" prints the
  // red line and asks again.
  for (;;) {
    app.print("\nDo you accept the proposal?");
    app.print("  (Y) Proceed with writing code.", "green");
    app.print("  (N) Provide feedback to generate a new proposal.", "red");
    const std::string choice = lower(trim_unicode(app.wait_for_input(InputMode::PICKER, {}, /*clear_box=*/true)));
    if (choice == "y") {
      IssueRecord& issue = app.issue.value();
      issue.proposal = proposal.at("text").get<std::string>();
      // The proposal's files replace the selection only when the user named none; named files stay
      // as given.
      if (issue.user_lists.files.empty()) {
        // Checks the proposal's paths against this goal's tree.
        std::vector<std::string> chosen = steps.filter(app, strings_of(proposal.at("files")));
        // A proposal that names no file of the project would leave the code change with
        // nothing to look at: the selection so far stands.
        if (!chosen.empty())
          issue.files = std::move(chosen);
        else
          log()->info("The accepted proposal names no file of the project; the selection stays.");
      }
      break;
    }
    if (choice == "n") {
      const std::string feedback =
          app.wait_for_input(InputMode::WAITING_FOR_TEXT,
                             StyledText{span("\nPlease enter your feedback on the proposed solution.", "default")});
      app.disable_input("Updating the solution");
      // The revision receives the previous text and the feedback; its files list is the one a
      // later y uses.
      proposal = steps.propose(app, proposal.at("text").get<std::string>(), feedback);
      app.print("\nHere's a revised proposal:");
      app.print(proposal.at("text").get<std::string>(), "markdown");
      continue;
    }
    app.print("\nInvalid input. Please enter 'y' or 'n'.", "red");
  }
  app.input_mode = InputMode::COMMAND;
}

void run_edit_composer(App& app, const PipelineSteps& steps) {
  app.disable_input("Writing code");
  // Stored on the issue, where print_explanations reads it after the writer has run.
  app.issue.value().deltas = steps.compose_changes(app);
}

void print_explanations(App& app) {
  app.print("\nExplanation of code changes:", "underline");
  // No issue and no deltas both get the same yellow line as an empty change set.
  const Json* deltas = app.issue && app.issue->deltas ? &*app.issue->deltas : nullptr;
  if (!deltas || deltas->empty()) {
    app.print("No code changes were generated.", "yellow");
    return;
  }
  // Modified entries come before deleted ones, and an absent or null list is skipped. An entry
  // lacking filepath or explanation throws after the files are already written, and the run then
  // ends with the failure line.
  for (const char* list : {"modified_files", "deleted_files"}) {
    const Json* entries = find(*deltas, list);
    if (!entries) continue;
    for (const Json& entry : *entries) {
      app.print("\n" + entry.at("filepath").get<std::string>(), "blue");
      app.print(entry.at("explanation").get<std::string>(), "markdown");
    }
  }
}

void print_change_problems(App& app, const ChangeReport& report) {
  for (const std::string& problem : report.problems) app.print(problem, "yellow");
}

void print_change_count(App& app, const ChangeReport& report) {
  // Singular only for exactly 1: 0 gives "0 changes", 1 gives "1 change".
  const std::string count = std::to_string(report.applied) + (report.applied == 1 ? " change" : " changes");
  if (report.problems.empty()) {
    app.print("\n" + count + " applied.", "green");
  } else {
    // For example, 3 applied with 2 problems prints "3 changes applied; 2 not applied (see
    // above)." in yellow.
    app.print("\n" + count + " applied; " + std::to_string(report.problems.size()) + " not applied (see above).",
              "yellow");
  }
}

}  // namespace drovik
