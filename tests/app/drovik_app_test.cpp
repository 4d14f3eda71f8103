/*
 * Tests the DroVik application shell in headless mode: the user configuration file, the welcome
 * screen and log, printing from many threads, the busy spinner, waiting for input from background
 * tasks, keys sent through the component tree, and automatic sign-in against a local fake backend.
 * The Shell fixture points HOME, XDG_STATE_HOME and the working directory at temporary directories
 * and replaces the settings so that network calls fail at once. start() then builds a DroVik,
 * mounts it and runs the work that mount posted. Each test plays the UI thread itself through
 * send(), run_pending() and run_until(), while background work goes through run_task(), and ask()
 * turns a task's answer into a future. The AutoLogin fixture adds a LoopbackServer that answers
 * the token and account-lookup requests.
 */
#include "app/drovik_app.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/cloud_profile.h"
#include "base/env.h"
#include "base/last_goal.h"
#include "base/yaml.h"
#include "loopback_server.h"
#include "screen_probe.h"
#include "temp_dir.h"
#include "tui/keys.h"
#include "tui/output_log.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using ftxui::Event;
using ::testing::HasSubstr;
using testing::LoopbackServer;
using ::testing::Not;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using namespace std::chrono_literals;

// Keys as the terminal layer hands them on: Ctrl+S and Ctrl+Q as special events carrying their
// control bytes, and Ctrl+J (which Ctrl+Enter is rewritten into) as keys::kCtrlJ. The tests use
// kCtrlS and kCtrlJ to submit and kCtrlQ to quit.
const Event kCtrlS = Event::Special("\x13");
const Event kCtrlJ = Event::Special(std::string(keys::kCtrlJ));
const Event kCtrlQ = Event::Special("\x11");

// Binary mode returns the bytes unchanged. A file that cannot be opened gives an empty string,
// because the stream yields nothing.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Shell : public ::testing::Test {
 protected:
  // This runs after the members are built, so HOME already names the temporary home.
  // APP_CONFIG_FILE is a bare name, and the tests find the file under home.path(). The complete
  // cloud profile makes sign-in count as configured; WithoutABackendItStartsSignedOutAndSaysSo
  // replaces it with an empty one.
  void SetUp() override {
    Settings s = read_settings_from_environment();
    s.APP_CONFIG_FILE = ".drovik.yaml";
    s.LOG_FILE = (home.path() / "drovik.log").string();
    s.LOGGING_LEVEL = "debug";
    // Nothing listens on the discard port: the update check and sign-in fail at once.
    s.PACKAGE_INDEX_URL = "http://127.0.0.1:9/pypi/drovik/json";
    s.TOKEN_BASE_URL = s.IDENTITY_BASE_URL = "http://127.0.0.1:9";
    s.GA_MEASUREMENT_ID.clear();
    s.GA_API_SECRET.clear();
    replace_settings_for_testing(s);
    replace_cloud_profile_for_testing(
        make_cloud_profile("key", "auth.example", "project", "bucket", "sender", "app", "G-1"));
  }
  // The app is closed with a limit before it is destroyed, so running tasks can end first. Tests
  // that reset app themselves leave it null, and then nothing is done here.
  void TearDown() override {
    if (app) app->close(5s);
    app.reset();
  }

  // With manual_spinner, frames move only on tick_spinner(), which makes the spinner tests step by
  // step. With mount=false the app stays unmounted: prints are held and the welcome text is not
  // shown yet. run_pending() applies what mount posted.
  DroVik& start(bool mount = true, bool manual_spinner = true) {
    DroVikOptions options;
    options.headless = true;
    options.manual_spinner = manual_spinner;
    app = std::make_unique<DroVik>(options);
    if (mount) {
      app->mount();
      app->run_pending();
    }
    return *app;
  }

  // The log's rows, one entry per row for entries without line breaks.
  std::vector<std::string> log_rows(int width = 100) {
    // Four rows for each entry plus four keeps the rendered log tall enough for the tests' short
    // entries. For example, 11 entries give 48 rows. The blank rows left over are trimmed below.
    int rows = static_cast<int>(app->output_log().size()) * 4 + 4;
    std::string text = screen_text(app->output_log().render_screen(width, rows));
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.size() >= 1) line.erase(0, 1);  // the log's left padding
      out.push_back(line);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    while (!out.empty() && out.front().empty()) out.erase(out.begin());
    return out;
  }
  // Every row ends in "\n", so a search for text followed by "\n" proves that the text ends its
  // row.
  std::string log_text() {
    std::string all;
    for (const auto& row : log_rows()) all += row + "\n";
    return all;
  }

  // A '\n' is sent as Enter. In COMMAND mode Enter submits the line; while waiting for text it
  // breaks the line instead.
  void type(std::string_view text) {
    for (char c : text) app->send(c == '\n' ? Event::Return : Event::Character(c));
  }

  // Runs `ask` as a background task; the answer (or the error's name) arrives in the future.
  std::future<std::string> ask(std::function<std::string(DroVik&)> ask) {
    // The promise is shared so that the task's copy of the lambda keeps it alive after this
    // function returns. Only InputCancelled is turned into an answer; other exceptions are not
    // caught here.
    auto promise = std::make_shared<std::promise<std::string>>();
    app->run_task([this, ask, promise] {
      try {
        promise->set_value(ask(*app));
      } catch (const InputCancelled&) {
        promise->set_value("<cancelled>");
      }
    });
    return promise->get_future();
  }

  // Members are built in declaration order: both temporary directories exist before HOME,
  // XDG_STATE_HOME and the working directory are pointed at them, and they are destroyed after
  // those are put back.
  TempDir home;
  TempDir project;
  ScopedEnv home_variable{"HOME", home.path().string()};
  ScopedEnv state_variable{"XDG_STATE_HOME", (home.path() / "state").string()};
  ScopedCwd in_project{project.path()};
  std::unique_ptr<DroVik> app;
};

// ---- Construction and the user configuration.

TEST_F(Shell, StartsInCommandModeSignedOutWithTheDefaultsWritten) {
  // The app is not mounted: the constructor alone loads and writes the configuration.
  DroVik& a = start(/*mount=*/false);
  EXPECT_EQ(a.input_mode, InputMode::COMMAND);
  EXPECT_EQ(a.session_usage().input_tokens, 0);
  EXPECT_EQ(a.session_usage().output_tokens, 0);
  EXPECT_EQ(a.session_usage().session_cost, 0.0);
  EXPECT_FALSE(a.is_logged_in());
  SignIn none = a.sign_in();
  EXPECT_FALSE(none.firebase_id_token || none.firebase_refresh_token || none.user_email || none.user_id);
  EXPECT_EQ(a.spinner_message(), "Working");
  EXPECT_EQ(a.codebase_structure, Json::object());
  EXPECT_TRUE(a.codebase_summaries.empty());
  EXPECT_EQ(a.project_root, fs::current_path());
  EXPECT_EQ(a.app_config.to_json(), (Json{{"login", {{"auto", true}}}}));

  // The defaults are written under the temporary HOME with owner-only permissions, and the file
  // parses back to the configuration held in memory.
  const fs::path file = home.path() / ".drovik.yaml";
  ASSERT_TRUE(fs::exists(file));
  struct stat info {};
  stat(file.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(parse_yaml(read_text(file)), a.app_config.to_json());
}

TEST_F(Shell, KeepsWhatTheFileHeldAndMergesOnlyMissingDefaults) {
  // The values read from the file win over the defaults (auto stays false), and unknown keys such
  // as theme are kept.
  home.write(".drovik.yaml", "# mine\nlogin:\n  token: t0\n  auto: false\ntheme: dark\n");
  DroVik& a = start(false);
  Json expected = {{"login", {{"token", "t0"}, {"auto", false}}}, {"theme", "dark"}};
  EXPECT_EQ(a.app_config.to_json(), expected);
  std::string written = read_text(home.path() / ".drovik.yaml");
  EXPECT_EQ(parse_yaml(written), expected);
  EXPECT_EQ(written.find("# mine"), std::string::npos) << "the file is rewritten from the data";
}

// A file whose content cannot serve as the configuration is kept beside itself before the
// defaults replace it; a yellow line says where.
TEST_F(Shell, AnUnusableConfigurationIsKeptThenReplaced) {
  // The last entry of first_rows is only the start of the yellow row, because that row ends in a
  // generated copy name. The first case has two rows before it: the parser's error line and a
  // blank row.
  struct Case {
    const char* content;
    std::vector<std::string> first_rows;  // up to the welcome line
  };
  const Case cases[] = {
      {"login: [unclosed\n  token: secret\n",
       {"Error loading .drovik.yaml: Invalid YAML format.", "", ".drovik.yaml is not valid YAML: it was kept as "}},
      {"- login\n- token: secret\n", {".drovik.yaml does not hold a mapping: it was kept as "}},
      {"just a line of text\n", {".drovik.yaml does not hold a mapping: it was kept as "}},
  };
  const fs::path file = home.path() / ".drovik.yaml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The configuration and any copies left by earlier cases are removed, so each case counts only
    // its own copy.
    for (const auto& entry : fs::directory_iterator(home.path()))
      if (entry.path().filename().string().starts_with(".drovik.yaml")) fs::remove(entry.path());
    home.write(".drovik.yaml", c.content);
    DroVik& a = start();

    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(home.path()))
      if (entry.path().filename().string().starts_with(".drovik.yaml.invalid-")) copies.push_back(entry.path());
    // Exactly one copy is made; it holds the original bytes and gets the same 0600 permissions as
    // the configuration.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_text(copies[0]), c.content);
    struct stat info {};
    stat(copies[0].c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    std::vector<std::string> rows = log_rows(/*width=*/300);  // the copy's path on one row
    ASSERT_GT(rows.size(), c.first_rows.size() + 2);
    // All rows but the last expected one are compared whole; the yellow row is checked by its
    // prefix and by the copy name it contains.
    for (std::size_t i = 0; i + 1 < c.first_rows.size(); ++i) EXPECT_EQ(rows[i], c.first_rows[i]);
    const std::string& yellow = rows[c.first_rows.size() - 1];
    EXPECT_TRUE(yellow.starts_with(c.first_rows.back())) << yellow;
    EXPECT_NE(yellow.find(".drovik.yaml.invalid-"), std::string::npos) << yellow;
    // The welcome text follows the yellow row directly.
    EXPECT_EQ(rows[c.first_rows.size()], "Welcome to drovik!");
    auto screen = a.render(300, 50);
    EXPECT_EQ(testing::pixel_at_text(screen, "it was kept as").foreground_color, ftxui::Color(ftxui::Color::Yellow));

    EXPECT_EQ(a.app_config.to_json(), (Json{{"login", {{"auto", true}}}}));
    EXPECT_EQ(parse_yaml(read_text(file)), a.app_config.to_json());
    // The app is closed and reset inside the loop so that each case starts a fresh DroVik;
    // TearDown then finds app null.
    app->close(1s);
    app.reset();
  }
}

// A name so long that no copy fits beside it (the copy's name would pass the file system's
// limit): without a copy the unusable file is never replaced, not at start, not by /login.
TEST_F(Shell, AnUnusableFileWithoutACopyIsLeftAsItIs) {
  const std::string name(240, 'c');
  Settings s = settings();
  s.APP_CONFIG_FILE = name;
  replace_settings_for_testing(s);
  const std::string broken = "login: [unclosed\n  token: mine\n";
  home.write(name, broken);
  DroVik& a = start();
  // A width of 1000 keeps the long name and message on one row. The message is rows[2] because the
  // parser's error line and a blank row come first.
  const std::vector<std::string> rows = log_rows(/*width=*/1000);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[2], name +
                         " is not valid YAML and no copy of it could be kept, so it was left as it is: drovik "
                         "runs with the defaults.");
  EXPECT_EQ(a.app_config.to_json(), (Json{{"login", {{"auto", true}}}}));
  EXPECT_EQ(read_text(home.path() / name), broken);
  // The new token is kept only in memory; the unusable file keeps its bytes.
  a.save_login_details("new-token");
  EXPECT_EQ(read_text(home.path() / name), broken);
  EXPECT_EQ(a.app_config.to_json().at("login").at("token"), "new-token") << "signed in for this run all the same";
}

// A second start with the same kind of mistake keeps a second copy beside the first.
TEST_F(Shell, EachUnusableFileGetsACopyOfItsOwn) {
  const fs::path file = home.path() / ".drovik.yaml";
  // Each start finds an unusable file, keeps a copy of it and writes the defaults. The next loop
  // turn then overwrites the configuration with the second mistake.
  for (const char* content : {"first: [\n", "second: [\n"}) {
    home.write(".drovik.yaml", content);
    start(false);
    app->close(1s);
    app.reset();
  }
  std::set<std::string> kept;
  for (const auto& entry : fs::directory_iterator(home.path()))
    if (entry.path().filename().string().starts_with(".drovik.yaml.invalid-")) kept.insert(read_text(entry.path()));
  // Both contents survive, so the second copy did not reuse the first copy's name.
  EXPECT_EQ(kept, (std::set<std::string>{"first: [\n", "second: [\n"}));
}

TEST_F(Shell, AConfigurationThatIsNotTextStopsTheStart) {
  // The token's bytes do not form valid text. Unlike unusable YAML, this makes the constructor
  // throw instead of keeping a copy.
  home.write(".drovik.yaml", "login:\n  token: \xc3\x28\n");
  EXPECT_THROW(start(false), std::runtime_error);
}

TEST_F(Shell, SaveLoginDetails) {
  struct Case {
    const char* name;
    // An empty string means no file; *c.file tests its first character.
    const char* file;  // before the start; empty for none
    std::optional<std::string> token;
    Json expected;
  };
  const Case cases[] = {
      {"replaces the token, keeps auto off",
       "login:\n  token: old\n  auto: false\n",
       "new",
       {{"login", {{"token", "new"}, {"auto", false}}}}},
      {"stores a null token as a present key", "", std::nullopt, {{"login", {{"auto", true}, {"token", nullptr}}}}},
      {"creates login when the file has none",
       "other: 1\n",
       "t",
       {{"other", 1}, {"login", {{"token", "t"}, {"auto", true}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home.path() / ".drovik.yaml");
    if (*c.file) home.write(".drovik.yaml", c.file);
    DroVik& a = start(false);
    // After the start the defaults have put login back in memory. This case removes it there, so
    // that save_login_details meets a configuration without login.
    if (std::string(c.name) == "creates login when the file has none") {
      Json document = a.app_config.to_json();
      document.erase("login");
      a.app_config = UserConfig::from_json(document);
    }
    // std::nullopt is stored as a token key holding null, as the second case expects.
    a.save_login_details(c.token);
    Json stored = parse_yaml(read_text(home.path() / ".drovik.yaml"));
    // Only login is compared, because the other keys differ from case to case.
    EXPECT_EQ(stored["login"], c.expected["login"]);
    EXPECT_EQ(a.app_config.to_json().at("login"), c.expected["login"]);
    app->close(1s);
    app.reset();
  }
}

TEST_F(Shell, SaveLoginDetailsNeverThrows) {
  DroVik& a = start(false);
  // The path lies under a directory that does not exist, so writing fails. save_login_details
  // swallows the failure and keeps its change in memory.
  Settings s = settings();
  s.APP_CONFIG_FILE = "no/such/dir/config.yaml";
  replace_settings_for_testing(s);
  EXPECT_NO_THROW(a.save_login_details("t"));
  EXPECT_EQ(a.app_config.to_json().at("login").at("token"), "t") << "the change in memory stays";
  Json document = a.app_config.to_json();
  // A login that is a string rather than a mapping must not make the save throw either.
  document["login"] = "not a mapping";
  a.app_config = UserConfig::from_json(document);
  EXPECT_NO_THROW(a.save_login_details("t"));
}

// ---- The screen.

TEST_F(Shell, WelcomeTextInOrderWithItsColours) {
  DroVik& a = start();
  // Seventeen rows come from eleven entries, because some entries span several lines or blank
  // rows.
  const std::vector<std::string> expected = {
      "Welcome to drovik!",
      "(Preview Release)",
      "",
      "Working directory: " + project.path().string(),
      "",
      "Make sure the working directory above is the project root.",
      "",
      "Steps to start droviking!\U0001F918",
      "",
      "  1. Sign in to drovik using /login",
      "  2. Initialise drovik using /init",
      "     (This will take some time but only needs to be done once.)",
      "",
      "Once ready, tell drovik your goal using /goal",
      "Enter /help for instructions.",
      "",
      "Use Ctrl+Enter or Ctrl+S to submit multi-line inputs.",
  };
  EXPECT_EQ(log_rows(), expected);
  EXPECT_EQ(a.output_log().size(), 11u);

  auto screen = a.render(100, 40);
  // The blue background covers the first welcome row only; the "(Preview" row below it is not
  // blue.
  EXPECT_EQ(testing::pixel_at_text(screen, "Welcome").background_color, ftxui::Color(ftxui::Color::Blue));
  EXPECT_EQ(testing::pixel_at_text(screen, project.path().string()).foreground_color,
            ftxui::Color(ftxui::Color::Green));
  EXPECT_EQ(testing::pixel_at_text(screen, "/goal").foreground_color, ftxui::Color(ftxui::Color::Green));
  EXPECT_EQ(testing::pixel_at_text(screen, "Ctrl+S").foreground_color, ftxui::Color(ftxui::Color::Green));
  EXPECT_TRUE(testing::pixel_at_text(screen, "Steps").bold);
  EXPECT_NE(testing::pixel_at_text(screen, "(Preview").background_color, ftxui::Color(ftxui::Color::Blue));
}

TEST_F(Shell, APathWithBlanksAndAccentsIsShownWhole) {
  // The directory name holds blanks and non-ASCII bytes. The working directory changes before
  // start(), so project_root and the welcome text use this path.
  fs::path odd = project.path() / "my project \xC3\xA9t\xC3\xA9";
  fs::create_directory(odd);
  ScopedCwd there(odd);
  start();
  EXPECT_NE(log_text().find("Working directory: " + odd.string() + "\n"), std::string::npos);
}

TEST_F(Shell, BoxAndContainerHeights) {
  DroVik& a = start();
  // The two background colours tell the container from the box. count_rows counts how many rows in
  // column x carry a colour.
  const ftxui::Color container = ftxui::Color::RGB(0x3f, 0x3f, 0x3f);
  const ftxui::Color box = ftxui::Color::RGB(0x2f, 0x2f, 0x2f);
  auto count_rows = [&](const ftxui::Screen& screen, int x, ftxui::Color colour) {
    int n = 0;
    for (int y = 0; y < screen.dimy(); ++y)
      if (screen.PixelAt(x, y).background_color == colour) ++n;
    return n;
  };
  auto lines = [](int count, const std::string& line) {
    std::string text = line;
    for (int i = 1; i < count; ++i) text += "\n" + line;
    return text;
  };
  // The box is 58 cells wide here: a line of 11 words of "abcd " fills a row.
  auto words = [](int count) {
    std::string text = "abcd";
    for (int i = 1; i < count; ++i) text += " abcd";
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    int box_rows;
  };
  for (const Case& c :
       {Case{"one line", "line", 1}, Case{"three lines", lines(3, "line"), 3}, Case{"ten lines", lines(10, "line"), 10},
        Case{"fifteen lines", lines(15, "line"), 10}, Case{"one line wrapped into three rows", words(33), 3},
        Case{"two lines wrapped into five rows", words(12) + "\n" + words(23), 5},
        Case{"one line wrapped into thirty rows", words(330), 10}}) {
    a.input().set_text(c.text);
    auto screen = a.render(60, 40);
    // The container shows at its left edge; the box starts one cell in.
    EXPECT_EQ(count_rows(screen, 0, container), c.box_rows + 2) << c.name;
    EXPECT_EQ(count_rows(screen, 1, container), 2) << c.name;
    // Row 38 is the last row but one of the 40-row screen.
    EXPECT_EQ(screen.PixelAt(1, 39 - 1).background_color, box) << "the box sits on the last row but one";
  }
}

TEST_F(Shell, LongLogLinesWrapAndNeverScrollSideways) {
  DroVik& a = start();
  a.print(std::string(150, 'x'));
  std::string text = screen_text(a.render(60, 40));
  // A run of 58 x's is found and none of 59, so the 150 characters wrap into rows of at most 58
  // cells instead of scrolling sideways.
  EXPECT_NE(text.find(std::string(58, 'x')), std::string::npos);
  EXPECT_EQ(text.find(std::string(59, 'x')), std::string::npos);
}

// ---- Printing.

TEST_F(Shell, PrintStyles) {
  DroVik& a = start();
  // Style names are matched without regard to case ("MarkDown" renders markdown) but are not
  // trimmed: " markdown" leaves its stars in place. "default" treats bracket markup as plain text.
  a.print("a **strong** word", "MarkDown");
  a.print("[bold]not markup[/bold] *stays*", "default");
  a.print("**literal**", " markdown");
  a.print("plain only");
  std::string text = log_text();
  EXPECT_NE(text.find("a strong word"), std::string::npos);
  EXPECT_NE(text.find("[bold]not markup[/bold] *stays*"), std::string::npos);
  EXPECT_NE(text.find("**literal**"), std::string::npos);
  auto screen = a.render(100, 40);
  EXPECT_TRUE(testing::pixel_at_text(screen, "strong").bold);
  EXPECT_FALSE(testing::pixel_at_text(screen, "plain only").bold);
}

TEST_F(Shell, EntriesPrintedBeforeMountComeFirst) {
  DroVik& a = start(/*mount=*/false);
  // Prints made before mount, including one from another thread, are held and come ahead of the
  // welcome text once mount and run_pending() have run.
  a.print("held one", "yellow");
  std::thread([&] { a.print("held from a thread"); }).join();
  a.mount();
  a.run_pending();
  std::vector<std::string> rows = log_rows();
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0], "held one");
  EXPECT_EQ(rows[1], "held from a thread");
  EXPECT_EQ(rows[2], "Welcome to drovik!");
}

TEST_F(Shell, EachThreadsEntriesKeepTheirOrder) {
  DroVik& a = start();
  const std::size_t before = a.output_log().size();
  // Four writer threads print 150 numbered lines each while the UI thread prints 150 of its own.
  // run_pending() on every tenth UI print applies queued entries while the others are still
  // arriving. run_until waits for all 750 entries.
  constexpr int threads = 4, lines = 150;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([&a, t] {
      for (int i = 0; i < lines; ++i) a.print("t" + std::to_string(t) + " " + std::to_string(i));
    });
  // The UI thread prints too, meanwhile.
  for (int i = 0; i < lines; ++i) {
    a.print("ui " + std::to_string(i));
    if (i % 10 == 0) a.run_pending();
  }
  for (auto& w : writers) w.join();
  ASSERT_TRUE(a.run_until([&] { return a.output_log().size() == before + (threads + 1) * lines; }));

  std::map<std::string, int> next;
  for (const std::string& row : log_rows()) {
    auto space = row.find(' ');
    // Rows that do not start with a sender name and a number, such as the welcome text, are
    // skipped.
    if (space == std::string::npos || (row[0] != 't' && row.rfind("ui ", 0) != 0)) continue;
    std::string who = row.substr(0, space);
    std::string number = row.substr(space + 1);
    if (number.empty() || !std::isdigit(static_cast<unsigned char>(number[0]))) continue;
    // Each sender's numbers must run 0, 1, 2 and so on without gaps, so threads may interleave but
    // each one's order holds.
    EXPECT_EQ(std::stoi(number), next[who]) << who;
    next[who] = std::stoi(number) + 1;
  }
  EXPECT_EQ(next.size(), static_cast<std::size_t>(threads + 1));
}

// ---- The busy indicator.

std::string frame(std::string message, std::size_t index) {
  // There are eight frames used in turn, so index 9 shows frame 1 and index 10 shows frame 2.
  return message + "... " + std::string(DroVik::kSpinnerFrames[index % 8]);
}

TEST_F(Shell, SpinnerFramesInOrderAndTheBoxRestoredAfter) {
  DroVik& a = start();
  // Disabling dims the box and empties it at once; the first frame only arrives when run_pending()
  // turns the loop.
  a.disable_input();
  EXPECT_TRUE(a.input().disabled());
  EXPECT_EQ(a.input().opacity(), 0.5);
  EXPECT_EQ(a.input().background(), "#404040");
  EXPECT_EQ(a.input().text(), "") << "the first frame shows when the loop next turns";
  a.run_pending();
  EXPECT_EQ(a.input().text(), frame("Working", 0));
  for (std::size_t i = 1; i <= 9; ++i) {
    a.tick_spinner();
    a.run_pending();
    EXPECT_EQ(a.input().text(), frame("Working", i));
  }
  // A second disable changes the message from the next frame on and starts no second spinner.
  a.disable_input("Writing code");
  a.run_pending();
  // The message changes only from the next frame, which is still index 9 with the old message.
  EXPECT_EQ(a.input().text(), frame("Working", 9));
  a.tick_spinner();
  a.run_pending();
  EXPECT_EQ(a.input().text(), frame("Writing code", 10));

  // Enabling stops the spinner and restores the box without a loop turn. A later tick_spinner()
  // therefore draws nothing.
  a.enable_input();
  EXPECT_FALSE(a.spinner_running());
  EXPECT_FALSE(a.input().disabled());
  EXPECT_EQ(a.input().text(), "");
  EXPECT_EQ(a.input().opacity(), 1.0);
  EXPECT_EQ(a.input().background(), "#2f2f2f");
  EXPECT_TRUE(a.input().Focused());
  a.tick_spinner();
  a.run_pending();
  EXPECT_EQ(a.input().text(), "") << "a stopped spinner shows no late frame";

  auto busy = a.render(60, 20);
  // Once enabled, the box's cell on row 18 of the 20-row screen has its normal background again.
  EXPECT_EQ(busy.PixelAt(1, 18).background_color, ftxui::Color(ftxui::Color::RGB(0x2f, 0x2f, 0x2f)));
}

TEST_F(Shell, DisableThenEnableBeforeTheLoopTurnsShowsNoFrame) {
  DroVik& a = start();
  // The first frame was posted but not yet drawn; enabling before the loop turns drops it.
  a.disable_input("Quick");
  a.enable_input();
  a.run_pending();
  EXPECT_EQ(a.input().text(), "");
  EXPECT_FALSE(a.input().disabled());
  // Enabling an enabled box still empties and restores it.
  a.input().set_text("typed");
  a.enable_input();
  EXPECT_EQ(a.input().text(), "");
}

TEST_F(Shell, BusyBoxIsDimmedOnItsOwnBackground) {
  DroVik& a = start();
  a.disable_input("Thinking");
  a.run_pending();
  auto screen = a.render(60, 20);
  const ftxui::Pixel& pixel = testing::pixel_at_text(screen, "Thinking");
  EXPECT_EQ(pixel.background_color, ftxui::Color(ftxui::Color::RGB(0x40, 0x40, 0x40)));
  // The busy text is dimmed, so it is not drawn in pure white.
  EXPECT_NE(pixel.foreground_color, ftxui::Color(ftxui::Color::RGB(0xff, 0xff, 0xff)));
}

TEST_F(Shell, KeysAreSwallowedWhileBusy) {
  DroVik& a = start();
  a.disable_input("Busy");
  a.run_pending();
  const std::size_t entries = a.output_log().size();
  // Typed keys, Enter and Ctrl+S all leave the frame in the box and add no log entry.
  type("/help\n");
  a.send(kCtrlS);
  EXPECT_EQ(a.input().text(), frame("Busy", 0));
  EXPECT_EQ(a.output_log().size(), entries);
}

TEST_F(Shell, SpinnerTimerMovesAboutTenFramesASecond) {
  // The real timer drives the frames here. Four different texts within three seconds leave a wide
  // margin at about ten frames a second.
  DroVik& a = start(true, /*manual_spinner=*/false);
  a.disable_input();
  std::set<std::string> seen;
  a.run_until(
      [&] {
        seen.insert(a.input().text());
        return seen.size() >= 4;
      },
      3s);
  EXPECT_GE(seen.size(), 4u) << "frames did not move";
  a.enable_input();
}

// ---- Waiting for input.

TEST_F(Shell, TextAnswerIsStrippedAndTheModeGoesBack) {
  DroVik& a = start();
  auto answer = ask([](DroVik& app) {
    // The wait runs on a task thread. The UI thread shows the prompt and switches the mode;
    // run_until below waits for that switch.
    std::string text = app.wait_for_input(InputMode::WAITING_FOR_TEXT, StyledText{testing::span("\nYour feedback?")});
    // When the task resumes the box is empty and the mode is COMMAND again.
    return text + "|" + std::string(to_string(app.input_mode.load()));
  });
  ASSERT_TRUE(a.run_until([&] { return a.input_mode == InputMode::WAITING_FOR_TEXT; }));
  EXPECT_NE(log_text().find("Your feedback?"), std::string::npos);
  type("  first line\n");
  EXPECT_EQ(a.input().text(), "  first line\n") << "Enter breaks the line";
  type("second  ");
  // Ctrl+S submits the box. The answer is trimmed at both ends ("  first line\nsecond  " becomes
  // "first line\nsecond"), the box is emptied, and the mode returns to COMMAND before the task
  // resumes.
  a.send(kCtrlS);
  EXPECT_EQ(a.input().text(), "");
  EXPECT_EQ(a.input_mode, InputMode::COMMAND);
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "first line\nsecond|COMMAND");
}

TEST_F(Shell, YesNoAnswer) {
  DroVik& a = start();
  auto answer =
      ask([](DroVik& app) { return app.wait_for_input(InputMode::PICKER, StyledText{testing::span("Go on?")}); });
  ASSERT_TRUE(a.run_until([&] { return a.input_mode == InputMode::PICKER; }));
  // In PICKER mode other letters, Enter and Up neither answer nor stay in the box. A capital N is
  // returned as "n".
  type("x");
  a.send(Event::Return);
  a.send(Event::ArrowUp);
  EXPECT_EQ(a.input().text(), "");
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  a.send(Event::Character("N"));
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "n");
  EXPECT_EQ(a.input_mode, InputMode::COMMAND);
}

TEST_F(Shell, AskingEnablesABusyBoxAndClearsItWhenAsked) {
  DroVik& a = start();
  // Asking while busy stops the spinner and enables the box. Ctrl+J submits the empty box as an
  // answer.
  a.disable_input("Working");
  a.run_pending();
  auto first = ask([](DroVik& app) { return app.wait_for_input(InputMode::WAITING_FOR_TEXT); });
  ASSERT_TRUE(a.run_until([&] { return a.input_mode == InputMode::WAITING_FOR_TEXT; }));
  EXPECT_FALSE(a.input().disabled());
  EXPECT_EQ(a.input().text(), "");
  a.send(kCtrlJ);
  EXPECT_EQ(first.get(), "") << "an empty answer is an answer";

  // With clear_box set, text left in the box is removed when the wait begins.
  a.input().set_text("left over");
  auto second =
      ask([](DroVik& app) { return app.wait_for_input(InputMode::WAITING_FOR_GOAL, {}, /*clear_box=*/true); });
  ASSERT_TRUE(a.run_until([&] { return a.input_mode == InputMode::WAITING_FOR_GOAL; }));
  EXPECT_EQ(a.input().text(), "");
  type("goal");
  a.send(kCtrlS);
  EXPECT_EQ(second.get(), "goal");
}

TEST_F(Shell, ANewerWaitCancelsAnOlderOne) {
  DroVik& a = start();
  auto older = ask([](DroVik& app) { return app.wait_for_input(InputMode::WAITING_FOR_TEXT); });
  ASSERT_TRUE(a.run_until([&] { return a.input_mode == InputMode::WAITING_FOR_TEXT; }));
  auto newer = ask([](DroVik& app) { return app.wait_for_input(InputMode::PICKER); });
  ASSERT_TRUE(a.run_until([&] { return a.input_mode == InputMode::PICKER; }));
  // The older wait ends with InputCancelled as soon as the newer one takes over the box.
  EXPECT_EQ(older.get(), "<cancelled>");
  a.send(Event::Character("y"));
  EXPECT_EQ(newer.get(), "y");
}

TEST_F(Shell, SubmittingWithNothingPendingChangesNothing) {
  DroVik& a = start();
  // The mode is set without any wait pending. Submitting then changes neither the text nor the
  // mode.
  a.input_mode = InputMode::WAITING_FOR_TEXT;
  type("kept");
  a.send(kCtrlS);
  EXPECT_EQ(a.input().text(), "kept");
  EXPECT_EQ(a.input_mode, InputMode::WAITING_FOR_TEXT);
}

TEST_F(Shell, ClosingCancelsPendingAndLaterWaits) {
  DroVik& a = start();
  auto pending = ask([](DroVik& app) { return app.wait_for_input(InputMode::WAITING_FOR_TEXT); });
  ASSERT_TRUE(a.run_until([&] { return a.input_mode == InputMode::WAITING_FOR_TEXT; }));
  // A wait still in the queue, not yet set up by the UI thread, is cancelled too.
  auto queued = ask([](DroVik& app) { return app.wait_for_input(InputMode::PICKER); });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(a.close(5s));
  EXPECT_EQ(pending.get(), "<cancelled>");
  EXPECT_EQ(queued.get(), "<cancelled>");
  // After close, a wait started from a fresh thread is cancelled at once instead of blocking.
  std::promise<std::string> late;
  std::thread([&] {
    try {
      late.set_value(a.wait_for_input(InputMode::WAITING_FOR_TEXT));
    } catch (const InputCancelled&) {
      late.set_value("<cancelled>");
    }
  }).join();
  EXPECT_EQ(late.get_future().get(), "<cancelled>");
}

TEST_F(Shell, ClosingDoesNotWaitLongForABlockedTask) {
  DroVik& a = start();
  std::atomic<bool> release{false};
  a.run_task([&] {
    while (!release) std::this_thread::sleep_for(5ms);  // a network call that does not return
  });
  auto began = std::chrono::steady_clock::now();
  // close returns false when a task is still running at the limit, and it returns soon after that
  // limit. Releasing the task afterwards lets TearDown's close succeed.
  EXPECT_FALSE(a.close(100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  release = true;
  a.run_until([&] { return a.running_tasks() == 0; });
}

TEST_F(Shell, PostsAfterClosingAreDropped) {
  DroVik& a = start();
  a.close(1s);
  bool ran = false;
  // After close, both post() and print() drop their work, so run_pending() runs nothing.
  a.post([&] { ran = true; });
  a.print("late");
  a.run_pending();
  EXPECT_FALSE(ran);
}

TEST_F(Shell, WaitingOnTheUiThreadIsRefused) {
  DroVik& a = start();
  // A wait on the thread that handles the keys could never be answered, so it throws
  // std::logic_error instead of blocking.
  EXPECT_THROW(a.wait_for_input(InputMode::WAITING_FOR_TEXT), std::logic_error);
}

// ---- Keys through the whole tree.

// Quitting requests the application's stop at once, before the terminal is handed back, so
// every operation is already winding down while the application closes.
TEST_F(Shell, CtrlQAndQuitEndTheApplication) {
  DroVik& a = start();
  EXPECT_FALSE(a.is_closing());
  // Ctrl+Q requests the stop synchronously, inside send(), before any close.
  a.send(kCtrlQ);
  EXPECT_TRUE(a.exit_requested());
  EXPECT_TRUE(a.stop_token().stop_requested());
  app->close(1s);
  app.reset();
  DroVik& b = start();
  // "/quit" does the same and empties the box.
  type("/quit\n");
  EXPECT_TRUE(b.exit_requested());
  EXPECT_TRUE(b.stop_token().stop_requested());
  EXPECT_EQ(b.input().text(), "");
}

TEST_F(Shell, ClosingStopsATaskThatWaitsOnTheStop) {
  DroVik& a = start();
  a.run_task([&a] {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // The wait wakes only through the stop token. close requests the stop, the task ends, and
    // close returns true.
    never.wait(lock, a.stop_token(), [] { return false; });
  });
  EXPECT_TRUE(a.close(5s));
}

TEST_F(Shell, TheSuspendKeyWithoutATerminalChangesNothing) {
  DroVik& a = start();
  type("kept");
  const std::size_t entries = a.output_log().size();
  // send() reports both keys as handled, but without a terminal session they change neither the
  // box nor the log.
  EXPECT_TRUE(a.send(Event::Special(std::string(keys::kSuspend))));
  EXPECT_TRUE(a.send(Event::Special(std::string(keys::kRedraw))));
  EXPECT_EQ(a.input().text(), "kept");
  EXPECT_EQ(a.output_log().size(), entries);
  EXPECT_FALSE(a.exit_requested());
}

TEST_F(Shell, TabIndentsAndFocusStaysInTheBox) {
  DroVik& a = start();
  type("ab");
  // Tab puts two spaces at the cursor. Shift+Tab changes nothing, and focus never leaves the box.
  a.send(Event::Tab);
  type("c");
  a.send(Event::TabReverse);
  EXPECT_EQ(a.input().text(), "ab  c");
  EXPECT_TRUE(a.input().Focused());
}

TEST_F(Shell, PastedLinesLandInTheBoxAndSubmitNothing) {
  DroVik& a = start();
  const std::size_t entries = a.output_log().size();
  // Between the paste markers, Enter becomes a line break and Ctrl+S is ignored, so nothing is
  // submitted and no log entry appears.
  a.send(Event::Special(std::string(keys::kPasteStart)));
  type("/help");
  a.send(Event::Return);
  a.send(kCtrlS);
  type("second");
  a.send(Event::Special(std::string(keys::kPasteEnd)));
  EXPECT_EQ(a.input().text(), "/help\nsecond");
  EXPECT_EQ(a.output_log().size(), entries);
}

TEST_F(Shell, GoalWhileSignedOutIsRefusedAndTheBoxEmptied) {
  DroVik& a = start();
  // The command is refused before any wait, the box is emptied and the mode stays COMMAND.
  type("/goal\n");
  EXPECT_EQ(a.input().text(), "");
  EXPECT_NE(log_text().find("You must be logged in before you can run the /goal command. Login using /login"),
            std::string::npos);
  EXPECT_EQ(a.input_mode, InputMode::COMMAND);
}

TEST_F(Shell, GoalIsAskedSavedAndRecalledWithUp) {
  DroVik& a = start();
  a.set_sign_in(SignIn{"id", "refresh", "me@example.com", "user-1"});
  a.input().set_text("stale text");
  a.send(Event::ArrowUp);
  EXPECT_EQ(a.input().text(), "stale text") << "Up in COMMAND mode is ordinary editing";
  a.input().set_text("");
  // Blanks around the command and its case do not matter.
  type("  /GOAL  \n");
  ASSERT_TRUE(a.run_until([&] { return a.input_mode == InputMode::WAITING_FOR_GOAL; }));
  a.send(Event::ArrowUp);
  EXPECT_EQ(a.input().text(), "") << "no stored goal: nothing to recall";
  type("  Make it faster\n#file(src/*.cpp)  ");
  // Signed out once the goal is typed, the goal itself ends at its own sign-in test and
  // leaves the prompt free for the next "/goal".
  a.set_sign_in(SignIn{});
  a.send(kCtrlS);
  ASSERT_TRUE(
      a.run_until([&] { return load_last_goal() == std::optional<std::string>("Make it faster\n#file(src/*.cpp)"); }));
  ASSERT_TRUE(
      a.run_until([&] { return a.last_goal == std::optional<std::string>("Make it faster\n#file(src/*.cpp)"); }));
  ASSERT_TRUE(a.run_until([&] {
    return log_text().find("You must be logged in to use drovik.") != std::string::npos && !a.running_operation();
  }));
  EXPECT_EQ(a.input_mode, InputMode::COMMAND);

  a.set_sign_in(SignIn{"id", "refresh", "me@example.com", "user-1"});
  type("/goal\n");
  ASSERT_TRUE(a.run_until([&] { return a.input_mode == InputMode::WAITING_FOR_GOAL; }));
  // Up recalls the stored goal into an empty box; a box holding even one blank keeps its text.
  a.send(Event::ArrowUp);
  EXPECT_EQ(a.input().text(), "Make it faster\n#file(src/*.cpp)");
  a.input().set_text(" ");
  a.send(Event::ArrowUp);
  EXPECT_EQ(a.input().text(), " ") << "only an empty box recalls";
  // An empty goal cancels.
  a.input().set_text(" \n ");
  a.send(kCtrlS);
  ASSERT_TRUE(a.run_until([&] { return log_text().find("Goal input cancelled or empty.") != std::string::npos; }));
  EXPECT_EQ(a.input_mode, InputMode::COMMAND);
  // Cancelling with a blank goal leaves the stored goal as it was.
  EXPECT_EQ(load_last_goal(), std::optional<std::string>("Make it faster\n#file(src/*.cpp)"));
}

// ---- Automatic sign-in against a fake backend.

class AutoLogin : public Shell {
 protected:
  // Registers both endpoints with the given statuses, starts the server and points both base URLs
  // at it. The token handler counts its calls and keeps the last form body.
  void serve(int token_status, int lookup_status,
             std::string lookup_body = R"({"users":[{"email":"me@example.com"}]})") {
    backend.server.Post("/v1/token", [this, token_status](const httplib::Request& request,
                                                          httplib::Response& response) {
      ++token_requests;
      last_form = request.body;
      response.status = token_status;
      // The body is sent whatever the status, so an error status alone makes the request fail.
      response.set_content(R"({"id_token":"id-1","refresh_token":"refresh-1","user_id":"user-1"})", "application/json");
    });
    backend.server.Post("/v1/accounts:lookup",
                        [lookup_status, lookup_body](const httplib::Request&, httplib::Response& response) {
                          response.status = lookup_status;
                          response.set_content(lookup_body, "application/json");
                        });
    backend.start();
    Settings s = settings();
    s.TOKEN_BASE_URL = s.IDENTITY_BASE_URL = backend.url();
    replace_settings_for_testing(s);
  }
  std::string success_line() { return "You've been successfully logged in as me@example.com."; }

  LoopbackServer backend;
  std::atomic<int> token_requests{0};
  std::string last_form;
};

TEST_F(AutoLogin, RenewsTheSignInAndSaysSoOnce) {
  home.write(".drovik.yaml", "login:\n  token: stored-token\n");
  serve(200, 200);
  DroVik& a = start();
  ASSERT_TRUE(a.run_until([&] { return a.sign_in().user_email.has_value(); }));
  ASSERT_TRUE(a.run_until([&] { return log_text().find(success_line()) != std::string::npos; }));
  SignIn now = a.sign_in();
  EXPECT_EQ(now.firebase_id_token, "id-1");
  EXPECT_EQ(now.firebase_refresh_token, "refresh-1");
  EXPECT_EQ(now.user_id, "user-1");
  EXPECT_TRUE(a.is_logged_in());
  // The token read from the file is sent as the refresh_token form field.
  EXPECT_NE(last_form.find("refresh_token=stored-token"), std::string::npos);
  std::vector<std::string> rows = log_rows();
  EXPECT_EQ(rows.back(), success_line()) << "after the whole welcome text";
  // The success line appears exactly once and is the last row, after the whole welcome text.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), success_line()), 1);
  // The renewed token is not written back.
  EXPECT_EQ(parse_yaml(read_text(home.path() / ".drovik.yaml"))["login"]["token"], "stored-token");
}

TEST_F(AutoLogin, DoesNothingWhenSwitchedOffOrWithoutAToken) {
  for (const char* file :
       {"login:\n  token: t\n  auto: false\n", "login:\n  auto: true\n", "login:\n  token: t\n  auto: 0\n"}) {
    SCOPED_TRACE(file);
    home.write(".drovik.yaml", file);
    if (!backend.server.is_running()) serve(200, 200);
    DroVik& a = start();
    EXPECT_TRUE(app->close(5s));
    EXPECT_FALSE(a.is_logged_in());
    app.reset();
  }
  EXPECT_EQ(token_requests, 0);
}

// Without a backend drovik still starts: the welcome text, then one yellow line; no
// automatic sign-in however the configuration asks for one; "/login" says what is missing
// and the commands that need a user are refused as for anyone signed out.
TEST_F(AutoLogin, WithoutABackendItStartsSignedOutAndSaysSo) {
  home.write(".drovik.yaml", "login:\n  token: stored-token\n  auto: true\n");
  serve(200, 200);
  // An empty cloud profile means that sign-in is not configured.
  replace_cloud_profile_for_testing(CloudProfile{});
  DroVik& a = start();
  ASSERT_TRUE(a.run_until([&] { return a.running_tasks() == 0; }));
  a.run_pending();
  EXPECT_EQ(token_requests, 0);
  EXPECT_FALSE(a.is_logged_in());

  std::vector<std::string> rows = log_rows(/*width=*/300);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[rows.size() - 3], "Use Ctrl+Enter or Ctrl+S to submit multi-line inputs.");
  EXPECT_EQ(rows[rows.size() - 2], "");
  // The yellow row equals kSignInNotConfigured without its first character.
  EXPECT_EQ(rows.back(), std::string(DroVik::kSignInNotConfigured).substr(1));
  EXPECT_NE(rows.back().find("README.md"), std::string::npos);
  EXPECT_EQ(a.output_log().size(), 12u) << "the welcome text's eleven entries and one more";
  EXPECT_EQ(testing::pixel_at_text(a.render(300, 50), "Sign-in is not configured").foreground_color,
            ftxui::Color(ftxui::Color::Yellow));

  type("/login\n");
  // "/login" adds exactly one entry, the red line describing the missing settings.
  ASSERT_TRUE(a.run_until([&] { return a.output_log().size() == 13u && a.running_tasks() == 0; }));
  a.run_pending();
  rows = log_rows(/*width=*/300);
  EXPECT_TRUE(rows.back().starts_with("Sign-in is not configured: the backend settings apiKey")) << rows.back();
  EXPECT_EQ(testing::pixel_at_text(a.render(300, 50), "Sign-in is not configured: the backend").foreground_color,
            ftxui::Color(ftxui::Color::Red));

  for (const std::string command : {"/goal", "/init", "/usage", "/feedback"}) {
    type(command + "\n");
    EXPECT_EQ(log_rows(/*width=*/300).back(),
              "You must be logged in before you can run the " + command + " command. Login using /login");
  }
  EXPECT_EQ(a.input_mode, InputMode::COMMAND);
  EXPECT_EQ(token_requests, 0);
}

// Silent on the screen; the log says what kind of failure it was (an expired token is
// refused with an HTTP status), never the token.
TEST_F(AutoLogin, ARefusedTokenEndsSilently) {
  // A 400 reply refuses the stored token. The screen stays unchanged and the file keeps the token.
  home.write(".drovik.yaml", "login:\n  token: expired-Qx7\n");
  serve(400, 200);
  DroVik& a = start();
  const std::size_t entries = a.output_log().size();
  ASSERT_TRUE(a.run_until([&] { return a.running_tasks() == 0; }));
  a.run_pending();
  EXPECT_EQ(token_requests, 1);
  EXPECT_FALSE(a.is_logged_in());
  EXPECT_EQ(a.output_log().size(), entries);
  EXPECT_EQ(parse_yaml(read_text(home.path() / ".drovik.yaml"))["login"]["token"], "expired-Qx7");
  ASSERT_TRUE(app->close(5s));
  const std::string logged = read_text(home.path() / "drovik.log");
  // The log names the failing step and the status but never the token itself.
  EXPECT_THAT(logged, HasSubstr("Automatic sign-in failed while renewing the token: HTTP 400 from "));
  EXPECT_THAT(logged, Not(HasSubstr("expired-Qx7")));
}

TEST_F(AutoLogin, AServiceOutOfReachIsLoggedAsATransportError) {
  // No serve() here: the settings still point at the address that refuses connections.
  home.write(".drovik.yaml", "login:\n  token: t-Qx7\n");  // the services' address refuses connections
  DroVik& a = start();
  ASSERT_TRUE(a.run_until([&] { return a.running_tasks() == 0; }));
  EXPECT_FALSE(a.is_logged_in());
  ASSERT_TRUE(app->close(5s));
  const std::string logged = read_text(home.path() / "drovik.log");
  EXPECT_THAT(logged, HasSubstr("Automatic sign-in failed while renewing the token: transport error: "));
  EXPECT_THAT(logged, Not(HasSubstr("t-Qx7")));
}

TEST_F(AutoLogin, AFailedAccountLookupIsLoggedWithItsStatus) {
  home.write(".drovik.yaml", "login:\n  token: t\n");
  // The token step succeeds, so a 503 from the lookup still leaves the user signed in; only the
  // log records the failure.
  serve(200, 503);
  DroVik& a = start();
  ASSERT_TRUE(a.run_until([&] { return a.running_tasks() == 0; }));
  EXPECT_TRUE(a.is_logged_in());
  ASSERT_TRUE(app->close(5s));
  EXPECT_THAT(read_text(home.path() / "drovik.log"),
              HasSubstr("Automatic sign-in failed while reading the account: HTTP 503 from "));
}

TEST_F(AutoLogin, ANullTokenIsStillTried) {
  // A token holding null still leads to one token request.
  home.write(".drovik.yaml", "login:\n  token: null\n");
  serve(400, 200);
  DroVik& a = start();
  // Waited for, not closed on: closing would abandon the attempt.
  ASSERT_TRUE(a.run_until([&] { return a.running_tasks() == 0; }));
  EXPECT_EQ(token_requests, 1);
}

TEST_F(AutoLogin, AFailedLookupLeavesTheUserSignedInWithoutAnEmail) {
  home.write(".drovik.yaml", "login:\n  token: t\n");
  // An empty users list gives no email and no log entry, but the sign-in stays.
  serve(200, 200, R"({"users":[]})");
  DroVik& a = start();
  const std::size_t entries = a.output_log().size();
  ASSERT_TRUE(a.run_until([&] { return a.running_tasks() == 0; }));
  a.run_pending();
  EXPECT_TRUE(a.is_logged_in());
  EXPECT_FALSE(a.sign_in().user_email.has_value());
  EXPECT_EQ(a.output_log().size(), entries);
}

TEST_F(Shell, IsLoggedInNeedsBothTokenAndUser) {
  DroVik& a = start(false);
  // is_logged_in needs both the id token and the user id to be present; empty strings count as
  // present.
  a.set_sign_in(SignIn{"id", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_FALSE(a.is_logged_in());
  a.set_sign_in(SignIn{"", std::nullopt, std::nullopt, ""});
  EXPECT_TRUE(a.is_logged_in());
}

}  // namespace
}  // namespace drovik
