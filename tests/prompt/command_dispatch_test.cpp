/*
 * Tests command dispatch: the tables of valid, single-line and login-required commands, and how
 * dispatch_command treats unknown commands, commands that need a login, commands that run at once
 * and commands run in the background. Usage events go to a loopback HTTP server that stands in for
 * analytics' /mp/collect endpoint and records each event's name and user id. QueuedTasksApp keeps
 * background tasks in a queue, so a test can see what dispatch did before any of them runs and
 * then run them when it chooses. events() flushes pending usage events before it reads what the
 * server received.
 */
#include "prompt/command_dispatch.h"

#include <deque>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "backend/cloud_profile.h"
#include "base/env.h"
#include "base/json.h"
#include "fake_app.h"
#include "loopback_server.h"
#include "telemetry/analytics.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::LoopbackServer;

// Background tasks are kept, not run, so a test sees what the dispatcher did by itself.
class QueuedTasksApp : public FakeApp {
 public:
  void run_task(std::function<void()> task) override { queued.push_back(std::move(task)); }
  void exit() override {
    // Records how many events the server had received when exit was called, so a test can check
    // that an event was sent before exiting.
    exit_order = events_seen_at_exit ? events_seen_at_exit() : 0;
    FakeApp::exit();
  }
  void run_queued() {
    while (!queued.empty()) {
      // Tasks run first in, first out, and a task queued while the queue is being run also gets
      // its turn.
      auto task = std::move(queued.front());
      queued.pop_front();
      try {
        task();
      } catch (const InputCancelled&) {
        // A task that asks more than the test answers ends here, as on closing.
      }
    }
  }
  std::deque<std::function<void()>> queued;
  std::function<std::size_t()> events_seen_at_exit;
  std::size_t exit_order = 0;
};

// A Measurement Protocol stand-in that records each event's name and user id.
class Dispatch : public ::testing::Test {
 protected:
  struct Sent {
    std::string name;
    std::optional<std::string> user_id;
  };

  void SetUp() override {
    analytics.server.Post("/mp/collect", [this](const httplib::Request& request, httplib::Response& response) {
      // Only the first event of each request is read. The handler runs on the server's thread,
      // which is why sent is updated under the mutex.
      Json body = Json::parse(request.body);
      std::lock_guard lock(mutex);
      sent.push_back(
          {body["events"][0]["name"].get<std::string>(),
           body.contains("user_id") ? std::optional<std::string>(body["user_id"].get<std::string>()) : std::nullopt});
      response.status = 204;
    });
    analytics.start();
    Settings s = read_settings_from_environment();
    s.GA_MEASUREMENT_ID = "G-TEST";
    s.GA_API_SECRET = "secret";
    s.ANALYTICS_BASE_URL = analytics.url();
    replace_settings_for_testing(s);
    replace_cloud_profile_for_testing(make_cloud_profile("key", "auth", "project", "bucket", "1", "app", "G-1"));
  }
  void TearDown() override {
    Settings s = settings();
    // Only the measurement id is cleared, so settings left after this fixture carry no measurement
    // id.
    s.GA_MEASUREMENT_ID.clear();
    replace_settings_for_testing(s);
  }
  std::vector<Sent> events() {
    flush_usage_events(5s);
    std::lock_guard lock(mutex);
    return sent;
  }
  std::vector<std::string> printed() {
    std::vector<std::string> out;
    for (const auto& entry : app.entries()) out.push_back(entry.text);
    return out;
  }

  LoopbackServer analytics;
  std::mutex mutex;
  std::vector<Sent> sent;
  QueuedTasksApp app;
};

TEST(CommandTables, MembershipIsExact) {
  for (std::string_view command : valid_commands) {
    EXPECT_TRUE(is_valid_command(command));
    EXPECT_TRUE(is_single_line_command(command)) << "every known command can be sent with Enter";
  }
  // Equal sizes, together with every valid command being single-line, make the two tables hold the
  // same commands.
  EXPECT_EQ(valid_commands.size(), single_line_commands.size());
  // Matching is exact: case, leading or trailing spaces, a bare slash and the empty string all
  // fail, and "/exit" is not a command.
  for (const char* refused : {"/HELP", "help", " /help", "/help ", "/", "", "/exit"}) {
    EXPECT_FALSE(is_valid_command(refused)) << refused;
    EXPECT_FALSE(is_single_line_command(refused)) << refused;
  }
  std::vector<std::string_view> needs_login;
  for (std::string_view command : valid_commands)
    if (is_login_required(command)) needs_login.push_back(command);
  EXPECT_EQ(needs_login, (std::vector<std::string_view>{"/init", "/usage", "/feedback", "/goal"}));
}

TEST_F(Dispatch, UnknownCommandIsRefusedWithoutAnEvent) {
  for (const char* command : {"/nope", "/HELP"}) {
    // An unknown command returns false and prints the not-recognised message once each time.
    EXPECT_FALSE(dispatch_command(app, command));
  }
  EXPECT_EQ(printed(),
            (std::vector<std::string>{std::string(kCommandNotRecognised), std::string(kCommandNotRecognised)}));
  EXPECT_TRUE(events().empty());
}

TEST_F(Dispatch, SignInRequiredCommandsAreRefusedWhileSignedOut) {
  for (const char* command : {"/goal", "/init", "/usage", "/feedback"}) {
    // A command refused for want of a login still returns true. Each refusal prints one message,
    // and nothing is queued or sent.
    EXPECT_TRUE(dispatch_command(app, command)) << command;
  }
  EXPECT_EQ(printed().front(), "\nYou must be logged in before you can run the /goal command. Login using /login");
  EXPECT_EQ(printed().size(), 4u);
  EXPECT_TRUE(app.queued.empty()) << "no handler started";
  EXPECT_TRUE(events().empty()) << "no usage event for a refused command";
}

TEST_F(Dispatch, HelpRunsAtOnceAndSendsItsEventWithoutAUser) {
  EXPECT_TRUE(dispatch_command(app, "/help"));
  // /help prints at once, without queuing a task, and its event carries no user id while signed
  // out.
  EXPECT_EQ(printed().size(), 12u);
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "dc_cmd_help");
  EXPECT_FALSE(sent[0].user_id.has_value());
}

TEST_F(Dispatch, TheEventNamesTheSignedInUser) {
  app.set_sign_in(SignIn{"id", "refresh", "me@example.com", "user-7"});
  EXPECT_TRUE(dispatch_command(app, "/goal"));
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "dc_cmd_goal");
  EXPECT_EQ(sent[0].user_id, "user-7");
}

TEST_F(Dispatch, BackgroundCommandsReturnBeforeTheirHandlerRuns) {
  // A key the sign-in refuses at once, so the queued "/login" ends without a browser.
  replace_cloud_profile_for_testing(make_cloud_profile("", "d", "p", "b", "1", "a", "m"));
  app.set_sign_in(SignIn{"id", "refresh", "me@example.com", "user-7"});
  for (const char* command : {"/login", "/goal"}) {
    // Both commands return true with nothing printed and two tasks queued, so their handlers have
    // not run yet.
    EXPECT_TRUE(dispatch_command(app, command, std::vector<std::string>{command, "second line"}));
  }
  EXPECT_EQ(app.queued.size(), 2u);
  EXPECT_TRUE(printed().empty());
  // The answer is given ahead of time, so the queued /goal finds it when it asks its question.
  app.answer("");  // the goal question gets an empty answer
  app.run_queued();
  // The /login task is queued first, so its printed link is the first entry.
  EXPECT_EQ(printed().front().rfind("\nIf the login page didn't automatically open, please visit: ", 0), 0u);
}

TEST_F(Dispatch, QuitSendsItsEventBeforeExiting) {
  app.events_seen_at_exit = [this] {
    flush_usage_events(5s);
    std::lock_guard lock(mutex);
    return sent.size();
  };
  EXPECT_TRUE(dispatch_command(app, "/quit"));
  EXPECT_TRUE(app.exited);
  // An exit order of 1 means the quit event had reached the server by the time exit was called.
  EXPECT_EQ(app.exit_order, 1u) << "the quit event was queued before exit";
  EXPECT_EQ(events().at(0).name, "dc_cmd_quit");
}

TEST_F(Dispatch, LoginRunsAgainWhenSignedIn) {
  app.set_sign_in(SignIn{"id", "refresh", "me@example.com", "user-7"});
  EXPECT_TRUE(dispatch_command(app, "/login"));
  // Being signed in already does not block /login: its handler is queued again.
  EXPECT_EQ(app.queued.size(), 1u);
}

}  // namespace
}  // namespace drovik
