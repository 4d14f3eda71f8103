// Project initialisation: the file counts, the ".gitignore" entry, the yes/no loop and whole
// runs against the real scan, the real summary refresh and a fake model on loopback.
#include "init/repo_bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/tree.h"
#include "codebase/tree_scan.h"
#include "fake_app.h"
#include "summaries/source_digests.h"
#include "summaries/summary_fixture.h"
#include "summaries/summary_store.h"
#include "temp_dir.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeApp;
using testing::FakeServices;
using testing::FakeSummariser;
using ::testing::HasSubstr;
using testing::ScopedCwd;
using testing::TempDir;

// Reads the whole file as raw bytes, so "\r\n" and a lone "\r" reach the comparisons unchanged. A
// file that cannot be opened gives an empty string.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The yellow notice expected once at the start of each prompt loop, before the first count. The
// leading newline is part of the expected text.
const std::string kNotice =
    "\nBased on the currently defined .drovik/config.yaml file, the number of files that require analysis is as "
    "follows. Please review .drovik/config.yaml to ensure that files or extensions not required are filtered out to "
    "reduce the number of files to be analysed. This will speed up the process and reduce your costs, now and in the "
    "future.";
// The three (text, style) lines expected after every count, in this order.
const std::vector<std::pair<std::string, std::string>> kQuestion = {
    {"\nDo you want to proceed?", "default"},
    {"  (Y) Proceed", "green"},
    {"  (N) I've modified.drovik/config.yaml, give me a new count", "red"},
};

// Flattens the fake application's entries into (text, style) pairs, so a whole transcript can be
// compared with one EXPECT_EQ.
std::vector<std::pair<std::string, std::string>> printed(const FakeApp& app) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : app.entries()) out.emplace_back(entry.text, entry.style);
  return out;
}

// Builds a flat tree: a root directory with an empty name and one file child per name.
// get_all_files on the result gives back the names in order.
Json tree_of(const std::vector<std::string>& names) {
  Json root{{"name", ""}, {"type", "directory"}, {"children", Json::array()}};
  for (const std::string& name : names) root["children"].push_back(testing::file_node(name));
  return root;
}

// ---- Counting.

TEST(FileCounts, KeyOfEachPath) {
  struct Case {
    const char* path;
    const char* key;
  };
  // The key starts at the first dot of the last path component, after any leading dots. So
  // ".eslintrc.json" gives ".json" and "..hidden.txt" gives ".txt". A component without a later
  // dot, or ending in a bare dot, gives "no extension". Case is kept, so ".MD" and ".md" are
  // different keys.
  const Case cases[] = {
      {"main.py", ".py"},
      {"src/main.py", ".py"},
      {"data/archive.tar.gz", ".tar.gz"},
      {"app.component.spec.ts", ".component.spec.ts"},
      {".eslintrc.json", ".json"},
      {"..hidden.txt", ".txt"},
      {".gitignore", "no extension"},
      {"Makefile", "no extension"},
      {"LICENSE", "no extension"},
      {"notes.", "no extension"},
      {"dir/", "no extension"},
      {"site.old/readme", "no extension"},
      {"README.MD", ".MD"},
      {"guide.md", ".md"},
  };
  // Streaming the path names the failing case in the report.
  for (const Case& c : cases) EXPECT_EQ(extension_key(c.path), c.key) << c.path;
}

TEST(FileCounts, LargestCountFirstAndTiesInOrderOfFirstAppearance) {
  struct Case {
    std::vector<std::string> files;
    std::string output;
  };
  // Keys are sorted by count, largest first, and equal counts keep the order in which their key
  // first appeared. In the first case ".md" (second file) comes before "no extension" (fourth) and
  // ".tar.gz" (fifth), all with 1. An empty list prints only the total line.
  const std::vector<Case> cases = {
      {{"a.py", "docs/guide.md", "b.py", "Makefile", "data/set.tar.gz"},
       "\nTotal files to analyse: 5\n  .py: 2\n  .md: 1\n  no extension: 1\n  .tar.gz: 1\n"},
      {{}, "\nTotal files to analyse: 0\n"},
      {{"x.MD", "y.md", "z.md", "w.MD", "v.MD", ".env", "LICENSE"},
       "\nTotal files to analyse: 7\n  .MD: 3\n  .md: 2\n  no extension: 2\n"},
      {{"a.c", "b.h", "c.h", "d.c"}, "\nTotal files to analyse: 4\n  .c: 2\n  .h: 2\n"},
  };
  for (const Case& c : cases) {
    FakeApp app;
    print_file_counts(app, c.files);
    // The whole count, total and per-key lines, is a single default-style entry.
    ASSERT_EQ(app.entries().size(), 1u);
    EXPECT_EQ(app.entries()[0].text, c.output);
    EXPECT_EQ(app.entries()[0].style, "default");
  }
}

// ---- The ".gitignore" entry.

TEST(GitignoreEntry, AppendedOnceAsAWholeLine) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nothing: no file
    std::optional<std::string> after;   // nothing: no file
    bool appended;
  };
  // The entry counts as present only as a whole line ".drovik/", optionally followed by spaces and
  // CR. A final newline is added before appending only when the file ends in neither "\n" nor
  // "\r". An empty file gets the entry with no newline before it. A missing file is not created
  // and gives false.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, std::nullopt, false},
      {"empty", "", ".drovik/\n", true},
      {"no final newline", "node_modules/", "node_modules/\n.drovik/\n", true},
      {"final newline", "node_modules/\n", "node_modules/\n.drovik/\n", true},
      {"final CR LF", "a\r\n", "a\r\n.drovik/\n", true},
      {"final lone CR", "a\r", "a\r.drovik/\n", true},
      {"already present", "a\n.drovik/\nb\n", "a\n.drovik/\nb\n", false},
      {"present with trailing spaces", "a\r\n.drovik/   \r\n", "a\r\n.drovik/   \r\n", false},
      // Git reads any other blank as part of the pattern, which then misses the directory.
      {"only with leading blanks", "  .drovik/\n", "  .drovik/\n.drovik/\n", true},
      {"only with a leading tab", "\t.drovik/\n", "\t.drovik/\n.drovik/\n", true},
      {"only with a trailing tab", ".drovik/\t\n", ".drovik/\t\n.drovik/\n", true},
      {"only with an escaped trailing space", ".drovik/\\ \n", ".drovik/\\ \n.drovik/\n", true},
      {"present as the last line without newline", "a\n.drovik/", "a\n.drovik/", false},
      {"only in a comment", "# keep .drovik/ out\n", "# keep .drovik/ out\n.drovik/\n", true},
      {"only as a comment of the entry", "#.drovik/\n", "#.drovik/\n.drovik/\n", true},
      {"only inside a longer path", "tools/.drovik/cache\n", "tools/.drovik/cache\n.drovik/\n", true},
      {"the name without the slash", ".drovik\n", ".drovik\n.drovik/\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path file = root.path() / ".gitignore";
    if (c.before) root.write(".gitignore", *c.before);
    // The return value says whether the file was changed.
    EXPECT_EQ(add_gitignore_entry(root.path()), c.appended);
    if (c.after) {
      EXPECT_EQ(slurp(file), *c.after);
      EXPECT_FALSE(add_gitignore_entry(root.path()));  // a second run adds nothing
      EXPECT_EQ(slurp(file), *c.after);
    } else {
      EXPECT_FALSE(fs::exists(file));
    }
  }
}

TEST(GitignoreEntry, AnUnreadableEntryIsAnError) {
  TempDir root;
  // A directory in place of the file makes reading fail. It must throw rather than return false.
  fs::create_directory(root.path() / ".gitignore");
  EXPECT_THROW(add_gitignore_entry(root.path()), std::exception);
}

// ---- The yes/no loop.

TEST(FileCountLoop, ScriptedAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    // One question is asked after each scan, so this count covers both.
    std::size_t scans;  // and questions
    bool cancelled;
  };
  // Answers are trimmed and case-insensitive. Anything other than yes, including an empty answer,
  // triggers a new count. When the scripted answers run out, the pending wait is cancelled. So
  // {"n"} gets a second scan, and the second question throws.
  const std::vector<Case> cases = {
      {"yes at once", {"y"}, 1, false},
      {"no, then yes", {"n", "y"}, 2, false},
      {"an upper-case yes with blanks", {" Y  "}, 1, false},
      {"an empty answer counts again", {"", "y"}, 2, false},
      {"no twice, then yes", {"n", "N", "y"}, 3, false},
      {"the wait is cancelled", {"n"}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    for (const std::string& answer : c.answers) app.answer(answer);
    // The loop is entered with input already disabled, as in a real run.
    app.disable_input("Initializing codebase");  // as the caller leaves it
    std::vector<std::string> busy_during_scans;
    // Records the prompt state at each call and returns a different tree each time ("scan1.py",
    // "scan2.py", …). This shows which scan's tree is returned and how many scans ran.
    auto scan = [&](App&) {
      busy_during_scans.push_back(app.input_enabled ? "enabled" : app.busy_message);
      return tree_of({"scan" + std::to_string(busy_during_scans.size()) + ".py"});
    };
    Json tree;
    if (c.cancelled) {
      EXPECT_THROW(prompt_file_analysis(app, scan), InputCancelled);
    } else {
      tree = prompt_file_analysis(app, scan);
      // The tree of the last scan, not of the first.
      EXPECT_EQ(get_all_files(tree), std::vector<std::string>{"scan" + std::to_string(c.scans) + ".py"});
    }
    // Every count runs with the prompt busy: no command can start beside the initialisation.
    EXPECT_EQ(busy_during_scans, std::vector<std::string>(c.scans, "Initializing codebase"));
    // One picker question per scan, so the question count equals the scan count.
    EXPECT_EQ(app.asked_modes(), std::vector<InputMode>(c.scans, InputMode::PICKER));

    // Every fake tree holds a single ".py" file, so each count prints the same text. The notice
    // appears only once, before the first count.
    auto expected = std::vector<std::pair<std::string, std::string>>{{kNotice, "yellow"}};
    for (std::size_t i = 1; i <= c.scans; ++i) {
      expected.emplace_back("\nTotal files to analyse: 1\n  .py: 1\n", "default");
      expected.insert(expected.end(), kQuestion.begin(), kQuestion.end());
    }
    EXPECT_EQ(printed(app), expected);
  }
}

// ---- Whole runs.

class Bootstrap : public ::testing::Test {
 protected:
  // The ".gitignore" has no final newline, so the appended entry must be preceded by one.
  // "node_modules/lib.js" is expected never to show up in the counts.
  void SetUp() override {
    dir.write("main.py", "print('hello')\n");
    dir.write("util.py", "def util():\n    return 1\n");
    dir.write("notes.md", "# Notes\n");
    dir.write("node_modules/lib.js", "module.exports = 1;\n");
    dir.write(".gitignore", "node_modules/");
  }

  // A sign-in with every field non-empty. The refusal test varies the id token and the user id.
  void sign_in() { app.set_sign_in(SignIn{"id-token", "refresh-token", "me@example.com", "user-1"}); }

  // Takes the application's "/init" operation. The dereference assumes no other operation is
  // running on this app.
  OperationToken begin() { return std::move(*app.try_begin_operation("/init")); }

  BootstrapServices services() {
    BootstrapServices s;
    // Wraps the real tree scan with a counter and an optional hook, both under the fixture's mutex
    // together with the events.
    s.scan = [this](App& a) {
      {
        std::lock_guard lock(mutex);
        // The hook gets the number of scans already done, so 1 means "just before the second
        // count".
        if (before_scan) before_scan(scans);
        ++scans;
      }
      return tree_scan(a);
    };
    s.summarise = [this](App& a) {
      DigestConfig config;
      // Two workers and a single retry, with a wait that returns at once. A failing model
      // therefore ends the refresh quickly, without sleeping.
      config.max_workers = 2;
      config.max_retries = 1;
      config.timing.wait = [](double, std::stop_token) { return true; };
      return source_digests(a, config);
    };
    s.track_success = [this](const std::optional<std::string>& user) {
      std::lock_guard lock(mutex);
      // Events record the user id, or "-" when there is none.
      events.push_back("dc_init_success " + user.value_or("-"));
    };
    s.track_failure = [this](const std::optional<std::string>& user, const std::string& reason) {
      std::lock_guard lock(mutex);
      events.push_back("dc_init_fail " + user.value_or("-") + " " + reason);
    };
    return s;
  }

  fs::path config() const { return dir.path() / ".drovik" / "config.yaml"; }

  TempDir dir;
  // Members are built in declaration order: the directory first, then the working-directory
  // switch, then the fakes.
  ScopedCwd cwd{dir.path()};
  FakeServices llm;
  FakeApp app;  // after the working directory: it takes it as the project root
  // The summariser fake sits on the loopback OpenAI service of llm. Its asks() and script are used
  // to count and fail model calls.
  FakeSummariser model{llm.openai};
  std::mutex mutex;
  // Optional hook run before each scan, set by a test to edit files between counts.
  std::function<void(int)> before_scan;
  int scans = 0;
  std::vector<std::string> events;
};

TEST_F(Bootstrap, NobodySignedInChangesNothing) {
  // Each sign-in lacks an id token or a user id, either absent or empty. The refresh token and
  // e-mail do not make up for it.
  const std::vector<SignIn> who = {
      SignIn{},
      SignIn{std::nullopt, "refresh", "me@example.com", "user-1"},
      SignIn{"id-token", "refresh", "me@example.com", std::nullopt},
      SignIn{"", "refresh", "me@example.com", "user-1"},
      SignIn{"id-token", "refresh", "me@example.com", ""},
  };
  for (std::size_t i = 0; i < who.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh app per case isolates the printed lines. The shared directory lets the checks after
    // the loop cover all five refusals.
    FakeApp quiet;
    quiet.set_sign_in(who[i]);
    std::optional<OperationToken> operation = quiet.try_begin_operation("/init");
    EXPECT_EQ(repo_bootstrap(quiet, std::move(*operation), services()), InitOutcome::kNotSignedIn);
    EXPECT_EQ(printed(quiet), (std::vector<std::pair<std::string, std::string>>{
                                  {"\nYou must be logged in to execute /init command.", "red"}}));
    // Even a refusal re-enables input exactly once and releases the operation.
    EXPECT_TRUE(quiet.input_enabled);
    EXPECT_EQ(quiet.times_enabled, 1);
    EXPECT_FALSE(quiet.running_operation());
  }
  EXPECT_FALSE(fs::exists(dir.path() / ".drovik"));
  EXPECT_EQ(slurp(dir.path() / ".gitignore"), "node_modules/");
  EXPECT_EQ(scans, 0);
  EXPECT_TRUE(events.empty());
}

TEST_F(Bootstrap, AnEditBetweenCountsShowsInTheNextCountAndYesBuildsTheSummaries) {
  sign_in();
  app.answer("n");
  app.answer("y");
  // While the question is open the user leaves Markdown out.
  before_scan = [this](int done) {
    // Runs between the first and second count, while the first question is open. It appends an
    // ignore pattern for Markdown to the configuration.
    if (done == 1) std::ofstream(config(), std::ios::app) << "- '*.md'\n";
  };
  EXPECT_EQ(repo_bootstrap(app, begin(), services()), InitOutcome::kInitialised);

  auto entries = printed(app);
  // The configuration is created and ".gitignore" updated before the first count. That first count
  // includes the new config.yaml itself: 2 .py, 1 .md, 1 .yaml, total 4.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"\nCreated .drovik/config.yaml", "green"},
      {"You may edit this file to customise the files drovik will consider or ignore.", "green"},
      {"Run /init again if you modify this file.", "green"},
      {"\nAdded .drovik/ to .gitignore", "default"},
      {kNotice, "yellow"},
      // The configuration file itself is a YAML file of the project.
      {"\nTotal files to analyse: 4\n  .py: 2\n  .md: 1\n  .yaml: 1\n", "default"},
  };
  expected.insert(expected.end(), kQuestion.begin(), kQuestion.end());
  expected.emplace_back("\nTotal files to analyse: 3\n  .py: 2\n  .yaml: 1\n", "default");
  expected.insert(expected.end(), kQuestion.begin(), kQuestion.end());
  // Summary progress lines follow the questions, so only the leading entries are compared, and the
  // last entry must be the success line.
  ASSERT_GT(entries.size(), expected.size());
  EXPECT_EQ(std::vector(entries.begin(), entries.begin() + static_cast<long>(expected.size())), expected);
  EXPECT_EQ(entries.back(), std::make_pair(std::string("\nCodebase initialized successfully!"), std::string("green")));
  const std::string transcript = app.transcript();
  EXPECT_THAT(transcript, HasSubstr("] Analysed: main.py"));
  EXPECT_THAT(transcript, HasSubstr("] Analysed: util.py"));

  EXPECT_EQ(events, std::vector<std::string>{"dc_init_success user-1"});
  EXPECT_EQ(slurp(dir.path() / ".gitignore"), "node_modules/\n.drovik/\n");
  EXPECT_EQ(app.project_config["ignore"].back(), "*.md");
  // After the edit "notes.md" is gone, leaving three files. Each gets a summary, and the stored
  // database reloads to the same three.
  EXPECT_EQ(get_all_files(app.codebase_structure),
            (std::vector<std::string>{"main.py", "util.py", ".drovik/config.yaml"}));
  EXPECT_EQ(app.codebase_summaries.size(), 3u);
  EXPECT_TRUE(app.codebase_summaries.contains("main.py"));
  EXPECT_TRUE(fs::exists(dir.path() / ".drovik" / "summaries.db"));
  EXPECT_EQ(load_codebase_summaries(dir.path() / ".drovik" / "summaries.db").size(), 3u);
  EXPECT_TRUE(app.input_enabled);
  // Input is re-enabled exactly once, at the very end.
  EXPECT_EQ(app.times_enabled, 1);
  EXPECT_FALSE(app.running_operation());
}

TEST_F(Bootstrap, ASecondRunKeepsTheConfigurationAndTheIgnoreFile) {
  sign_in();
  app.answer("y");
  ASSERT_EQ(repo_bootstrap(app, begin(), services()), InitOutcome::kInitialised);
  const std::string configuration = slurp(config());
  const std::string ignore_file = slurp(dir.path() / ".gitignore");
  // The number of model calls after the first run. A second run over unchanged files must not
  // raise it.
  const std::size_t asked = model.asks().size();

  FakeApp again;
  // A fresh app in the same directory with the same sign-in. The configuration already exists, so
  // no "Created" lines are printed and the notice comes first.
  again.set_sign_in(app.sign_in());
  again.answer("y");
  std::optional<OperationToken> operation = again.try_begin_operation("/init");
  ASSERT_EQ(repo_bootstrap(again, std::move(*operation), services()), InitOutcome::kInitialised);
  EXPECT_EQ(slurp(config()), configuration);
  EXPECT_EQ(slurp(dir.path() / ".gitignore"), ignore_file);
  EXPECT_EQ(printed(again).front(), std::make_pair(kNotice, std::string("yellow")));
  EXPECT_EQ(model.asks().size(), asked);  // nothing changed, nothing asked again
}

TEST_F(Bootstrap, AFailedSummaryRefreshIsReportedAndWhatWasWrittenStays) {
  sign_in();
  app.answer("y");
  // Every model request fails, so the summary refresh gives up after its single retry.
  model.script = [](const testing::SummaryAsk&, int) { return std::optional(testing::service_failure()); };
  EXPECT_EQ(repo_bootstrap(app, begin(), services()), InitOutcome::kFailed);

  const auto last = printed(app).back();
  EXPECT_EQ(last.second, "red");
  ASSERT_THAT(last.first, ::testing::StartsWith("\nError initializing codebase: Problem generating summaries"));
  // The failure event must carry exactly the reason text shown to the user.
  const std::string reason = last.first.substr(std::string("\nError initializing codebase: ").size());
  EXPECT_EQ(events, std::vector<std::string>{"dc_init_fail user-1 " + reason});
  // Files written before the refresh failed stay on disk, and no summaries are kept in the app.
  EXPECT_TRUE(fs::is_regular_file(config()));
  EXPECT_EQ(slurp(dir.path() / ".gitignore"), "node_modules/\n.drovik/\n");
  EXPECT_TRUE(app.codebase_summaries.empty());
  EXPECT_TRUE(app.input_enabled);
  EXPECT_FALSE(app.running_operation());
}

TEST_F(Bootstrap, AConfigurationThatCannotBeWrittenIsReported) {
  sign_in();
  // A plain file named ".drovik" blocks creating the configuration directory. The run fails before
  // ".gitignore" is touched or any scan runs.
  dir.write(".drovik", "a plain file");
  EXPECT_EQ(repo_bootstrap(app, begin(), services()), InitOutcome::kFailed);
  ASSERT_EQ(app.entries().size(), 1u);
  EXPECT_THAT(app.entries()[0].text, ::testing::StartsWith("\nError initializing codebase: "));
  EXPECT_THAT(app.entries()[0].text, HasSubstr(".drovik"));
  EXPECT_EQ(app.entries()[0].style, "red");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], ::testing::StartsWith("dc_init_fail user-1 "));
  EXPECT_EQ(slurp(dir.path() / ".gitignore"), "node_modules/");
  EXPECT_EQ(scans, 0);
}

TEST_F(Bootstrap, AClosingApplicationEndsTheRunWithoutAReport) {
  sign_in();  // no answer scripted: the wait is cancelled
  EXPECT_THROW(repo_bootstrap(app, begin(), services()), InputCancelled);
  // Cancellation is not reported as an error and sends no failure event.
  for (const auto& [text, style] : printed(app)) EXPECT_THAT(text, ::testing::Not(HasSubstr("Error")));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(app.input_enabled);
  EXPECT_EQ(app.times_enabled, 1);
  EXPECT_FALSE(app.running_operation());
}

// Inside the goal pipeline the outcome goes back to it, and the prompt stays with it.
TEST_F(Bootstrap, WithinAnOperationTheCallerSeesTheOutcomeAndKeepsThePrompt) {
  // Each case runs inside a "/goal" operation. The outcome is returned instead of the prompt being
  // released.
  struct Case {
    const char* name;
    bool signed_in;
    bool refresh_fails;
    InitOutcome outcome;
  };
  const Case cases[] = {
      {"initialised", true, false, InitOutcome::kInitialised},
      {"refused", false, false, InitOutcome::kNotSignedIn},
      {"failed", true, true, InitOutcome::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp pipeline;
    if (c.signed_in) pipeline.set_sign_in(SignIn{"id-token", "refresh-token", "me@example.com", "user-1"});
    pipeline.answer("y");
    // Captures the case by reference. Only the failing case scripts a service failure for each
    // request.
    model.script = [&c](const testing::SummaryAsk&, int) -> std::optional<testing::Reply> {
      if (c.refresh_fails) return testing::service_failure();
      return std::nullopt;
    };
    // Removes ".drovik" so each case creates its configuration and summaries anew.
    fs::remove_all(dir.path() / ".drovik");
    std::optional<OperationToken> goal = pipeline.try_begin_operation("/goal");
    EXPECT_EQ(repo_bootstrap_within(pipeline, *goal, services()), c.outcome);
    // Inside the caller's operation the prompt is never re-enabled, and "/goal" stays running.
    EXPECT_FALSE(pipeline.input_enabled);
    EXPECT_EQ(pipeline.times_enabled, 0);
    EXPECT_EQ(pipeline.running_operation(), "/goal");
  }
}

TEST_F(Bootstrap, RunsOnlyAsTheApplicationsOperation) {
  sign_in();
  // A default-built token is not the app's operation. Both entry points throw before printing
  // anything.
  EXPECT_THROW(repo_bootstrap(app, OperationToken{}, services()), std::logic_error);
  EXPECT_THROW(repo_bootstrap_within(app, OperationToken{}, services()), std::logic_error);
  EXPECT_TRUE(app.entries().empty());
}

}  // namespace
}  // namespace drovik
