// The launcher as a user meets it: the real program, started with a chosen environment and
// arguments, refuses to start with one line on standard error and a failing status.
#include <fcntl.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "permissions.h"
#include "summaries/summary_store.h"
#include "temp_dir.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

struct Outcome {
  int status = -1;
  std::string error_output;
};

// Standard input from /dev/null or a pseudo-terminal, standard output thrown away; or both
// on a pseudo-terminal, so the program gets as far as its full screen.
enum class Input { kNull, kTerminal, kFullTerminal };

// Runs the program with exactly `environment`, in `directory` when one is given.
Outcome run_launcher(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                     Input input, const fs::path& directory = {}) {
  std::vector<std::string> argument_texts{DROVIK_BINARY};
  argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : argument_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> variable_texts;
  for (const auto& [name, value] : environment) variable_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& text : variable_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  int terminal = -1;
  std::string terminal_name = "/dev/null";
  if (input != Input::kNull) {
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(terminal, 0);
    EXPECT_EQ(::grantpt(terminal), 0);
    EXPECT_EQ(::unlockpt(terminal), 0);
    terminal_name = ::ptsname(terminal);
    const winsize size{24, 80, 0, 0};
    EXPECT_EQ(::ioctl(terminal, TIOCSWINSZ, &size), 0);
  }
  int pipe_ends[2];
  EXPECT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, terminal_name.c_str(), O_RDWR | O_NOCTTY, 0);
  if (input == Input::kFullTerminal)
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t child = 0;
  const int error = ::posix_spawn(&child, DROVIK_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  EXPECT_EQ(error, 0) << "cannot start " << DROVIK_BINARY;
  // What the program draws is read and dropped, so its writes never wait for a reader; the
  // reads end once the program has closed the terminal.
  std::thread screen_reader;
  if (input == Input::kFullTerminal && error == 0)
    screen_reader = std::thread([terminal] {
      char screen[4096];
      while (::read(terminal, screen, sizeof screen) > 0 || errno == EINTR) {
      }
    });

  Outcome outcome;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    outcome.error_output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  if (error == 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  if (screen_reader.joinable()) screen_reader.join();
  if (terminal >= 0) ::close(terminal);
  return outcome;
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(installed_encodings) / "o200k_base.json"))
      GTEST_SKIP() << "the token encodings are not installed in " << installed_encodings;
    fs::create_directories(dir.path() / "home");
    fs::create_directories(dir.path() / "project");
  }

  // A directory of encodings: links to the installed files named, and files written here.
  fs::path encodings(const std::vector<std::string>& linked, const std::map<std::string, std::string>& written = {}) {
    const fs::path folder = dir.path() / ("encodings-" + std::to_string(++folders_));
    fs::create_directories(folder);
    for (const std::string& name : linked) fs::create_symlink(fs::path(installed_encodings) / name, folder / name);
    for (const auto& [name, text] : written) dir.write((folder.filename() / name).string(), text);
    return folder;
  }

  // Everything the program reads from its environment, pointing into the test's directory;
  // `changes` adds to it or replaces entries.
  std::map<std::string, std::string> environment(const std::map<std::string, std::string>& changes = {}) const {
    std::map<std::string, std::string> variables{
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (dir.path() / "home").string()},
        {"XDG_STATE_HOME", (dir.path() / "state").string()},
        {"DROVIK_LOG_FILE", (dir.path() / "drovik.log").string()},
        {"DROVIK_ENCODINGS_DIR", installed_encodings},
        {"DROVIK_BACKEND_CONFIG", (dir.path() / "no-backend.yaml").string()},
        {"DROVIK_GA_MEASUREMENT_ID", ""},
        {"DROVIK_PACKAGE_INDEX_URL", "http://127.0.0.1:9/pypi/drovik/json"},
    };
    for (const char* name : {"DROVIK_FIREBASE_API_KEY", "DROVIK_FIREBASE_AUTH_DOMAIN", "DROVIK_FIREBASE_PROJECT_ID",
                             "DROVIK_FIREBASE_STORAGE_BUCKET", "DROVIK_FIREBASE_MESSAGING_SENDER_ID",
                             "DROVIK_FIREBASE_APP_ID", "DROVIK_FIREBASE_MEASUREMENT_ID"})
      variables[name] = "test";
    for (const auto& [name, value] : changes) variables[name] = value;
    return variables;
  }

  TempDir dir;
  const std::string installed_encodings = read_settings_from_environment().ENCODINGS_DIR;

 private:
  int folders_ = 0;
};

constexpr const char* kEncodingsAdvice = " (run tools/setup.sh, or point DROVIK_ENCODINGS_DIR at them)";

// Each problem found before the full screen is one line that says what is wrong, and the
// program ends with status 1 (2 for an unknown argument) without touching the terminal.
TEST_F(LauncherTest, EachStartUpProblemIsOneLineSayingWhatIsWrong) {
  struct Case {
    std::string what;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> changes;
    Input input;
    int status;
    std::string says;
  };
  const fs::path without_cl100k = encodings({"o200k_base.json", "model_to_encoding.json"});
  const fs::path broken_cl100k =
      encodings({"o200k_base.json", "model_to_encoding.json"}, {{"cl100k_base.json", "{\"bpe_ranks\": \"\"}"}});
  const fs::path broken_o200k = encodings({"model_to_encoding.json"}, {{"o200k_base.json", "{}"}});
  const fs::path without_table = encodings({"o200k_base.json", "cl100k_base.json"});
  // The tables are built at the first count, not before the full screen: the check before it
  // reads every line of the rank list.
  const fs::path bad_rank_line = encodings(
      {"model_to_encoding.json"},
      {{"o200k_base.json", R"({"pat_str": "\\S+", "special_tokens": {}, "bpe_ranks": "! 0 YQ== Y*== Yw=="})"}});
  const std::string not_a_terminal =
      "drovik: standard input is not a terminal: start drovik in an interactive terminal";
  const Case cases[] = {
      {"an empty argument", {""}, {}, Input::kNull, 2, "drovik: unknown option \"\" (try --help)"},
      {"an option for tests only",
       {"--e2e-ask-yes-no"},
       {},
       Input::kNull,
       2,
       "drovik: unknown option \"--e2e-ask-yes-no\" (try --help)"},
      {"an argument with a line break", {"a\nb"}, {}, Input::kNull, 2, "drovik: unknown option \"a\\nb\" (try --help)"},
      {"a time-out beyond any whole number",
       {},
       {{"DROVIK_LOGIN_TIMEOUT_SECONDS", "99999999999"}},
       Input::kNull,
       1,
       "drovik: setting DROVIK_LOGIN_TIMEOUT_SECONDS must be a whole number from 1 to 2147483647, not "
       "\"99999999999\""},
      {"a negative delay",
       {},
       {{"DROVIK_SUMMARISER_RATE_LIMIT_DELAY", "-1"}},
       Input::kNull,
       1,
       "drovik: setting DROVIK_SUMMARISER_RATE_LIMIT_DELAY must be a number of at least 0, not \"-1\""},
      {"a thread for each of 2,000 workers",
       {},
       {{"DROVIK_SUMMARISER_MAX_WORKERS", "2000"}},
       Input::kNull,
       1,
       "drovik: setting DROVIK_SUMMARISER_MAX_WORKERS must be a whole number from 1 to 256, not \"2000\""},
      {"a backend file that is a directory",
       {},
       {{"DROVIK_BACKEND_CONFIG", dir.path().string()}},
       Input::kNull,
       1,
       "drovik: cannot read the backend file " + dir.path().string() + ": Is a directory"},
      {"a model counted with an encoding that is missing",
       {},
       {{"DROVIK_ENCODINGS_DIR", without_cl100k.string()}, {"DROVIK_MODEL_O4_MINI", "gpt-4"}},
       Input::kNull,
       1,
       "drovik: the token encodings are missing or damaged: cannot open encoding file " +
           (without_cl100k / "cl100k_base.json").string() + ": No such file or directory" + kEncodingsAdvice},
      {"a model counted with an encoding that does not parse",
       {},
       {{"DROVIK_ENCODINGS_DIR", broken_cl100k.string()}, {"DROVIK_MODEL_GPT_4O_MINI", "gpt-3.5-turbo"}},
       Input::kNull,
       1,
       "drovik: the token encodings are missing or damaged: the encoding file " +
           (broken_cl100k / "cl100k_base.json").string() +
           " is malformed: encoding cl100k_base: the rank list is empty" + kEncodingsAdvice},
      {"the encoding of every count does not parse",
       {},
       {{"DROVIK_ENCODINGS_DIR", broken_o200k.string()}},
       Input::kNull,
       1,
       "drovik: the token encodings are missing or damaged: the encoding file " +
           (broken_o200k / "o200k_base.json").string() + " is malformed: encoding o200k_base: no pat_str" +
           kEncodingsAdvice},
      {"the encoding of every count has a malformed token",
       {},
       {{"DROVIK_ENCODINGS_DIR", bad_rank_line.string()}},
       Input::kNull,
       1,
       "drovik: the token encodings are missing or damaged: the encoding file " +
           (bad_rank_line / "o200k_base.json").string() +
           " is malformed: encoding o200k_base: bad base64 \"Y*==\" in the rank list" + kEncodingsAdvice},
      {"no model table",
       {},
       {{"DROVIK_ENCODINGS_DIR", without_table.string()}},
       Input::kNull,
       1,
       "drovik: the token encodings are missing or damaged: cannot open the model table " +
           (without_table / "model_to_encoding.json").string() + ": No such file or directory" + kEncodingsAdvice},
      // No model of the catalogue counts with cl100k_base by default: its absence is no
      // problem, and the start goes on to the terminal.
      {"an encoding no model uses is missing",
       {},
       {{"DROVIK_ENCODINGS_DIR", without_cl100k.string()}},
       Input::kNull,
       1,
       not_a_terminal},
      {"standard input is no terminal", {}, {}, Input::kNull, 1, not_a_terminal},
      {"standard output is no terminal",
       {},
       {},
       Input::kTerminal,
       1,
       "drovik: standard output is not a terminal: start drovik in an interactive terminal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = run_launcher(c.arguments, environment(c.changes), c.input);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.error_output, c.says + "\n");
  }
}

std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(directory)) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A project whose summary store another user's writer left behind, killed after it had
// committed `entries` summaries: the store, its -wal and its -shm.
void leave_killed_writer(const fs::path& store, int entries) {
  fs::create_directories(store.parent_path());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SummaryStore writer(store, SummaryStore::Mode::READ_WRITE);
    for (int i = 0; i < entries; ++i) writer.put("file" + std::to_string(i), {"c", Json{{"summary", "s"}}});
    std::_Exit(0);  // as if killed: nothing is checkpointed or closed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A summary store that this user may not write and SQLite cannot read as it lies is no
// reason to refuse the start: the program reaches its full screen with the summaries it can
// read, or none, and its log says why.
TEST_F(LauncherTest, AStoreThisUserCannotWriteNeverStopsTheStart) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& store)> leave;
    std::string logged;
  };
  const auto shm_of = [](fs::path store) { return store += "-shm"; };
  const Case cases[] = {
      {"a killed writer's -wal without its -shm (a copy of the project)",
       [&](const fs::path& store) { fs::remove(shm_of(store)); }, "read from its file and write-ahead log into memory"},
      {"a killed writer's -shm that this user cannot read",
       [&](const fs::path& store) { fs::permissions(shm_of(store), fs::perms::none); },
       "drovik starts without the stored summaries: "},
  };
  const fs::path probe = dir.write("probe.txt", "");
  fs::permissions(probe, fs::perms::owner_read);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path project = dir.path() / "project";
    const fs::path store = summary_store_path(project);
    fs::remove_all(project);
    leave_killed_writer(store, 20);
    c.leave(store);
    for (const auto& item : fs::directory_iterator(store.parent_path()))
      if (item.path() != shm_of(store)) fs::permissions(item.path(), fs::perms::owner_read);
    fs::permissions(store.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    const std::vector<std::string> before = names_in(store.parent_path());
    fs::remove(dir.path() / "drovik.log");

    Outcome outcome;
    const bool enforced = testing::run_without_permission_override(probe, O_WRONLY, [&] {
      // The program would get the capabilities back when it starts unless they leave the
      // bounding set too.
      for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
      outcome = run_launcher({"--measure-startup"}, environment(), Input::kFullTerminal, project);
    });
    fs::permissions(store.parent_path(), fs::perms::owner_all);
    if (!enforced) GTEST_SKIP() << "file modes are not enforced for this process";

    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.error_output, StartsWith("drovik: first frame after "));
    std::ifstream log_file(dir.path() / "drovik.log");
    const std::string log{std::istreambuf_iterator<char>(log_file), {}};
    EXPECT_THAT(log, HasSubstr(c.logged));
    // Nothing was made beside the store: the program had no right to.
    EXPECT_EQ(names_in(store.parent_path()), before);
  }
}

}  // namespace
}  // namespace drovik
