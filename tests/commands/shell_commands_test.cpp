// The shell's own commands: help, quit, init, logout, login and goal.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/cloud_profile.h"
#include "base/env.h"
#include "base/last_goal.h"
#include "base/yaml.h"
#include "commands/slash_routines.h"
#include "fake_app.h"
#include "temp_dir.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

// Each test runs in its own temporary home, with HOME, XDG_STATE_HOME and the working directory
// all inside it, so the config file and the stored last goal never touch the real ones.
class ShellCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Members are built before SetUp runs, so the settings read here already see the temporary
    // HOME.
    Settings s = read_settings_from_environment();
    // A relative path, so with the working directory set to the temporary home the file lands
    // where config_text reads it.
    s.APP_CONFIG_FILE = ".drovik.yaml";
    replace_settings_for_testing(s);
  }
  std::string config_text() {
    std::ifstream in(home.path() / ".drovik.yaml");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Declaration order matters: home is built first so the others can use its path, and destroyed
  // last, after the environment and working directory are restored.
  TempDir home;
  ScopedEnv home_variable{"HOME", home.path().string()};
  ScopedEnv state_variable{"XDG_STATE_HOME", (home.path() / "state").string()};
  ScopedCwd in_home{home.path()};
  FakeApp app;
};

TEST_F(ShellCommands, HelpScreen) {
  handle_help_command();
  const std::vector<std::vector<std::pair<std::string, std::string>>> expected = {
      {{"\n\nHELP\n", "bold underline"}},
      {{"Commands:\n", "green"}},
      {{"/help", "green"}, {" to display this help message.", "white"}},
      {{"/quit", "green"}, {" or Ctrl+Q to quit the app.", "white"}},
      {{"/init", "green"}, {" to initialize the codebase.", "white"}},
      {{"/goal", "green"}, {" to set a goal for drovik.", "white"}},
      {{"/login", "green"}, {" to login.", "white"}},
      {{"/logout", "green"}, {" to logout.", "white"}},
      {{"/usage", "green"}, {" to display usage stats for the session.", "white"}},
      {{"/feedback", "green"}, {" to send us feedback.", "white"}},
      {{"\nCtrl+Enter", "green"}, {" or ", "white"}, {"Ctrl+S", "green"}, {" to submit multi-line inputs.", "white"}},
  };
  // Twelve entries: the eleven compared in the loop below and the documentation link line.
  ASSERT_EQ(app.spans().size(), 12u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(app.spans()[i].size(), expected[i].size()) << "entry " << i + 1;
    for (std::size_t k = 0; k < expected[i].size(); ++k) {
      EXPECT_EQ(app.spans()[i][k].text, expected[i][k].first) << "entry " << i + 1;
      EXPECT_EQ(app.spans()[i][k].style, expected[i][k].second) << "entry " << i + 1;
    }
  }
  const StyledText link = app.spans()[11];
  ASSERT_EQ(link.size(), 2u);
  EXPECT_EQ(link[0].text, "\nDetailed instructions are avaiable at ");
  EXPECT_EQ(link[1].style, "blue");
  EXPECT_EQ(link[1].link, link[1].text);
  EXPECT_EQ(link[1].text.rfind("https://", 0), 0u);
  EXPECT_TRUE(link[1].text.ends_with("/README.html"));

  // The same screen every time, signed in or not.
  app.set_sign_in(SignIn{"id", "r", "e", "u"});
  handle_help_command();
  ASSERT_EQ(app.spans().size(), 24u);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(app.spans()[i].size(), app.spans()[i + 12].size());
}

TEST_F(ShellCommands, QuitOnlyExits) {
  // Quitting only marks the app as exited and writes nothing to the screen.
  handle_quit_command();
  EXPECT_TRUE(app.exited);
  EXPECT_TRUE(app.entries().empty());
}

TEST_F(ShellCommands, InitRunsAsABackgroundTaskThatHoldsTheOperation) {
  // Nobody is signed in, so the initialisation ends at its first check, from its task.
  handle_init_command();
  app.join_tasks();
  ASSERT_EQ(app.entries().size(), 1u);
  EXPECT_EQ(app.entries()[0].text, "\nYou must be logged in to execute /init command.");
  EXPECT_EQ(app.entries()[0].style, "red");
  EXPECT_TRUE(app.input_enabled);
  EXPECT_FALSE(app.running_operation());
  EXPECT_FALSE(fs::exists(home.path() / ".drovik"));
}

TEST_F(ShellCommands, InitWhileAnotherOperationRunsGetsOneLine) {
  for (const char* running : {"/goal", "/init"}) {
    FakeApp busy;
    // The token is held for the whole loop body, so the operation stays running while /init is
    // tried.
    std::optional<OperationToken> operation = busy.try_begin_operation(running);
    handle_init_command();
    busy.join_tasks();
    ASSERT_EQ(busy.entries().size(), 1u);
    EXPECT_EQ(busy.entries()[0].text, "\n/init cannot start while " + std::string(running) +
                                          " is running: one goal or initialisation at a time.");
    EXPECT_EQ(busy.entries()[0].style, "red");
    // The refusal leaves the running operation in place rather than ending it.
    EXPECT_EQ(busy.running_operation(), running);  // the running one keeps it
    EXPECT_TRUE(busy.input_enabled);
  }
}

TEST_F(ShellCommands, LogoutRemovesOnlyTheToken) {
  app.set_sign_in(SignIn{"id", "refresh", "me@example.com", "user"});
  // The config holds a token next to another login key and a top-level key; only the token is to
  // go.
  app.app_config = UserConfig::from_json(Json{{"login", {{"token", "secret"}, {"auto", false}}}, {"extra", 1}});
  handle_logout_command();
  EXPECT_FALSE(app.is_logged_in());
  SignIn now = app.sign_in();
  // Every sign-in field is cleared, not just the tokens.
  EXPECT_FALSE(now.firebase_id_token || now.firebase_refresh_token || now.user_email || now.user_id);
  Json expected = {{"login", {{"auto", false}}}, {"extra", 1}};
  EXPECT_EQ(app.app_config.to_json(), expected);
  EXPECT_EQ(parse_yaml(config_text()), expected);
  // The rewritten file does not contain the token anywhere.
  EXPECT_EQ(config_text().find("secret"), std::string::npos);
  ASSERT_EQ(app.entries().size(), 1u);
  EXPECT_EQ(app.entries()[0].text, "\nLogout successful!");
  EXPECT_EQ(app.entries()[0].style, "green");
}

TEST_F(ShellCommands, LogoutWithoutATokenWritesNothing) {
  // No token key, including a login value that is a plain string: the config is left as it was, no
  // file is written, and each call still reports success.
  for (Json config : {Json{{"login", {{"auto", true}}}}, Json{{"other", 1}}, Json{{"login", "odd"}}}) {
    app.app_config = UserConfig::from_json(config);
    handle_logout_command();
    EXPECT_EQ(app.app_config.to_json(), config);
    EXPECT_FALSE(fs::exists(home.path() / ".drovik.yaml"));
  }
  EXPECT_EQ(app.entries().size(), 3u);
  for (const auto& entry : app.entries()) EXPECT_EQ(entry.text, "\nLogout successful!");
}

TEST_F(ShellCommands, LogoutRemovesANullToken) {
  // A null token still counts as present: it is removed and the file rewritten.
  app.app_config = UserConfig::from_json(Json{{"login", {{"token", nullptr}, {"auto", true}}}});
  handle_logout_command();
  EXPECT_EQ(parse_yaml(config_text()), (Json{{"login", {{"auto", true}}}}));
}

TEST_F(ShellCommands, LogoutThatCannotRewriteTheFileSaysSo) {
  Settings s = settings();
  // The directory does not exist, so rewriting the file fails.
  s.APP_CONFIG_FILE = "missing/dir/config.yaml";
  replace_settings_for_testing(s);
  app.app_config = UserConfig::from_json(Json{{"login", {{"token", "secret"}}}});
  app.set_sign_in(SignIn{"id", "refresh", "me@example.com", "user"});
  EXPECT_NO_THROW(handle_logout_command());
  EXPECT_FALSE(app.is_logged_in());
  EXPECT_FALSE(app.app_config.to_json().at("login").contains("token")) << "forgotten in memory all the same";
  auto entries = app.entries();
  // The success line comes first, then a yellow warning about the file that does not echo the
  // token.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, "\nLogout successful!");
  EXPECT_EQ(entries[1].style, "yellow");
  EXPECT_EQ(entries[1].text.find("secret"), std::string::npos);
}

TEST_F(ShellCommands, LoginWithAPlaceholderKeyFailsAtOnce) {
  // A placeholder API key: the address line is still shown, then the failure, and no sign-in is
  // saved.
  replace_cloud_profile_for_testing(make_cloud_profile("YOUR_API_KEY", "d", "p", "b", "1", "a", "m"));
  handle_login_command(std::nullopt);
  auto entries = app.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, "\nIf the login page didn't automatically open, please visit: http://localhost:" +
                                 std::to_string(settings().LOCAL_PORT));
  EXPECT_EQ(entries[1].text, "\nUnable to login, please try again later.");
  EXPECT_EQ(entries[1].style, "red");
  EXPECT_TRUE(app.input_enabled);
  EXPECT_FALSE(app.login_saved);
}

TEST_F(ShellCommands, LoginWithoutABackendSaysWhatIsMissing) {
  // An empty profile: one red line naming the missing settings from apiKey to measurementId, no
  // address line, and the user stays signed out.
  replace_cloud_profile_for_testing(CloudProfile{});
  handle_login_command(std::nullopt);
  const auto entries = app.entries();
  ASSERT_EQ(entries.size(), 1u);
  const auto& entry = entries[0];
  EXPECT_EQ(entry.style, "red");
  EXPECT_TRUE(entry.text.starts_with("\nSign-in is not configured: the backend settings apiKey, ")) << entry.text;
  EXPECT_NE(entry.text.find("measurementId"), std::string::npos) << entry.text;
  EXPECT_EQ(entry.text.find('\n', 1), std::string::npos) << "one line";
  EXPECT_FALSE(app.is_logged_in());
}

TEST_F(ShellCommands, GoalIsStrippedSavedAndHandedToThePipeline) {
  // Leading ideographic space, spaces and a line break, and a trailing no-break space, are
  // stripped; the line break inside the goal is kept.
  app.answer("\u3000 \n Add a cache\n#focus(src/)  \u00a0\n");
  handle_goal_command();
  EXPECT_EQ(app.asked_modes(), std::vector<InputMode>{InputMode::WAITING_FOR_GOAL});
  EXPECT_EQ(app.last_goal, std::optional<std::string>("Add a cache\n#focus(src/)"));
  // The goal is kept both in the app and in the stored last goal.
  EXPECT_EQ(load_last_goal(), std::optional<std::string>("Add a cache\n#focus(src/)"));
  // Nobody is signed in: the pipeline's own first check answers, from its task, and hands
  // the prompt and the operation back.
  app.join_tasks();
  // Two entries: the goal prompt and the pipeline's refusal, after which the prompt is back in
  // command mode.
  auto entries = app.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text,
            "\nPlease enter your goal (Press Up-Arrow for the last goal. Ctrl+S or Ctrl+Enter to submit.)");
  EXPECT_EQ(entries[1].text, "\nYou must be logged in to use drovik.");
  EXPECT_EQ(entries[1].style, "red");
  EXPECT_EQ(app.input_mode, InputMode::COMMAND);
  EXPECT_TRUE(app.input_enabled);
  EXPECT_FALSE(app.running_operation());
}

TEST_F(ShellCommands, GoalWhileAnotherOperationRunsAsksNothing) {
  for (const char* running : {"/goal", "/init"}) {
    FakeApp busy;
    std::optional<OperationToken> operation = busy.try_begin_operation(running);
    handle_goal_command();
    // While another operation runs no goal is asked for at all; only the refusal line is shown.
    EXPECT_TRUE(busy.asked_modes().empty());
    ASSERT_EQ(busy.entries().size(), 1u);
    EXPECT_EQ(busy.entries()[0].text, "\n/goal cannot start while " + std::string(running) +
                                          " is running: one goal or initialisation at a time.");
    EXPECT_EQ(busy.entries()[0].style, "red");
    EXPECT_EQ(busy.running_operation(), running);
  }
}

// No-break and ideographic spaces are as blank as a space: a goal of them alone would start
// the pipeline and its paid requests for nothing.
TEST_F(ShellCommands, AnEmptyGoalCancelsAndKeepsTheStoredOne) {
  // Tabs, no-break space, ideographic space and the line separator U+2028, alone or mixed; each
  // case starts from a fresh app with "earlier goal" stored both on disk and in memory.
  for (const char* blank : {" \n\t ", "\u00a0", "\u3000", " \u00a0\n\u3000\u2028\t"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(blank)));
    FakeApp asked;
    save_last_goal("earlier goal");
    asked.last_goal = "earlier goal";
    asked.answer(blank);
    handle_goal_command();
    auto entries = asked.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].text, "\nGoal input cancelled or empty.");
    EXPECT_EQ(entries[1].style, "yellow");
    EXPECT_EQ(asked.input_mode, InputMode::COMMAND);
    // The prompt is enabled exactly once after a cancelled goal.
    EXPECT_EQ(asked.times_enabled, 1);
    EXPECT_EQ(asked.last_goal, "earlier goal");
    EXPECT_EQ(load_last_goal(), "earlier goal");
    EXPECT_FALSE(asked.running_operation());
  }
}

TEST_F(ShellCommands, GoalAskedWhenTheApplicationClosesEndsQuietly) {
  EXPECT_THROW(handle_goal_command(), InputCancelled);  // no answer: the application is closing
  // The temporary home starts with no stored goal, and the cancelled question stores none.
  EXPECT_FALSE(load_last_goal().has_value());
}

}  // namespace
}  // namespace drovik
