#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/cloud_profile.h"
#include "base/env.h"
#include "commands/slash_routines.h"
#include "fake_app.h"
#include "loopback_client.h"
#include "recording_service.h"
#include "telemetry/analytics.h"
#include "temp_dir.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RecordingService;

const std::string kUsersPath = "/firestore/v1/projects/demo-project/databases/(default)/documents/users";

// "/login" with a browser stand-in: once the sign-in page is served it reads the page's
// nonce and posts a record as the page would. The identity and document services and the
// analytics collector are loopback fakes.
class LoginCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s;
    s.LOCAL_PORT = testing::free_port();
    // Long enough that only a hang runs it out on a loaded machine; the test of a sign-in that
    // never comes shortens it.
    s.LOGIN_TIMEOUT_SECONDS = 60;
    s.IDENTITY_BASE_URL = services.url() + "/identity";
    s.FIRESTORE_BASE_URL = services.url() + "/firestore";
    s.ANALYTICS_BASE_URL = analytics.url();
    s.GA_MEASUREMENT_ID = "G-T";
    s.GA_API_SECRET = "ga-secret";
    replace_settings_for_testing(s);
    replace_cloud_profile_for_testing(make_cloud_profile("AIzaKey", "d", "demo-project", "b", "1", "a", "m"));
  }
  void TearDown() override {
    if (browser.joinable()) browser.join();
    ASSERT_TRUE(flush_usage_events(10s));
  }

  void browser_posts(std::string record) {
    browser = std::thread([record = std::move(record)] {
      const std::string address = "http://localhost:" + std::to_string(settings().LOCAL_PORT);
      for (int i = 0; i < 200; ++i) {
        try {
          std::string page = testing::curl_request("GET", address + "/").body;
          const std::string marker = "const signInNonce = \"";
          std::string nonce = page.substr(page.find(marker) + marker.size(), 64);
          testing::curl_request(
              "POST", address + "/callback",
              {"Origin: " + address, "X-Drovik-Sign-In-Nonce: " + nonce, "Content-Type: application/json"}, &record);
          return;
        } catch (const std::exception&) {
          std::this_thread::sleep_for(20ms);
        }
      }
    });
  }
  std::vector<std::string> event_names() {
    flush_usage_events(10s);
    std::vector<std::string> names;
    for (const auto& request : analytics.requests())
      names.push_back(Json::parse(request.body)["events"][0]["name"].get<std::string>());
    return names;
  }

  RecordingService services;
  RecordingService analytics;
  testing::FakeApp app;
  std::thread browser;
  testing::ScopedEnv no_browser{"BROWSER", "true"};
};

TEST_F(LoginCommandTest, SignsInRegistersStoresAndReports) {
  services.reply(200, R"({"users":[{"localId":"account-1","email":"ann@example.com"}]})");
  services.reply(404, R"({"error":{"code":404}})");
  services.reply(200, R"({"name":"users/account-1"})");
  browser_posts(R"({"user_id":"account-1","email":"ann@example.com","id_token":"id-1","refresh_token":"refresh-1"})");
  handle_login_command(std::nullopt);

  auto entries = app.entries();
  ASSERT_GE(entries.size(), 2u);
  const std::string address = "http://localhost:" + std::to_string(settings().LOCAL_PORT);
  ASSERT_EQ(entries[0].spans.size(), 2u);
  EXPECT_EQ(entries[0].spans[0].text, "\nIf the login page didn't automatically open, please visit: ");
  EXPECT_EQ(entries[0].spans[1].text, address);
  EXPECT_EQ(entries[0].spans[1].style, "blue");
  EXPECT_EQ(entries[0].spans[1].link, address);
  EXPECT_EQ(entries.back().text, "\nYou've been successfully logged in as ann@example.com.");
  EXPECT_EQ(entries.back().style, "green");

  SignIn now = app.sign_in();
  EXPECT_EQ(now.user_id, "account-1");
  EXPECT_EQ(now.user_email, "ann@example.com");
  EXPECT_EQ(now.firebase_id_token, "id-1");
  EXPECT_EQ(now.firebase_refresh_token, "refresh-1");
  EXPECT_TRUE(app.login_saved);
  EXPECT_EQ(app.saved_refresh_token, "refresh-1");
  EXPECT_EQ(app.busy_message, "Logging you in");
  EXPECT_TRUE(app.input_enabled);

  auto requests = services.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/identity/v1/accounts:lookup");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, kUsersPath + "/account-1");
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(event_names(), std::vector<std::string>{"dc_login_success"});
}

TEST_F(LoginCommandTest, AFailedRegistrationStillSignsIn) {
  services.reply(200, R"({"users":[{"localId":"account-2"}]})");
  services.set_default({500, "{}"});
  browser_posts(R"({"user_id":"account-2","email":null,"id_token":"id-2"})");
  handle_login_command(std::nullopt);
  EXPECT_THAT(app.transcript(), HasSubstr("You've been successfully logged in as"));
  EXPECT_EQ(app.sign_in().user_email, std::nullopt);
  EXPECT_TRUE(app.login_saved);
  EXPECT_EQ(app.saved_refresh_token, std::nullopt);  // none is stored as none
  EXPECT_EQ(event_names(), std::vector<std::string>{"dc_login_success"});
}

TEST_F(LoginCommandTest, NoRecordLeavesTheEarlierSignInAlone) {
  Settings s = settings();
  s.LOGIN_TIMEOUT_SECONDS = 1;
  replace_settings_for_testing(s);
  app.set_sign_in({"old-id", "old-refresh", "old@example.com", "old-user"});
  handle_login_command(std::nullopt);  // nobody signs in: the flow times out after 1 s
  auto entries = app.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].text, "\nUnable to login, please try again later.");
  EXPECT_EQ(entries[1].style, "red");
  EXPECT_EQ(app.sign_in().user_id, "old-user");
  EXPECT_FALSE(app.login_saved);
  EXPECT_TRUE(app.input_enabled);
  EXPECT_EQ(app.times_enabled, 1);
  EXPECT_EQ(event_names(), std::vector<std::string>{"dc_login_fail"});
}

// Over SSH or on a machine without a display no browser opens: the screen says so, right
// after the address, with the ports to forward to the user's own machine (the identity
// emulator's too in local mode), and the sign-in still waits for the address to be opened by
// hand.
TEST_F(LoginCommandTest, SaysOnScreenWhenNoBrowserCouldBeOpened) {
  const std::string port = std::to_string(settings().LOCAL_PORT);
  const std::string hosted =
      "Could not open a browser here: open the address above in a browser on your own "
      "machine (over SSH, forward port " +
      port + " to it).";
  const std::string local =
      "Could not open a browser here: open the address above in a browser on your own "
      "machine (over SSH, forward port " +
      port + " to it, and the identity emulator's port 9099 too).";
  struct Case {
    std::string name, browser, emulator;
    bool opens;
    std::string said;
  };
  const Case cases[] = {
      {"a browser command that fails", "false", "", false, hosted},
      {"no browser command", "/nonexistent/drovik-test-browser", "", false, hosted},
      {"no browser command in local mode", "/nonexistent/drovik-test-browser", "127.0.0.1:9099", false, local},
      {"a browser that opens", "true", "", true, ""},
  };
  const Settings original = settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sender reads the settings while the last case's usage event goes out.
    ASSERT_TRUE(flush_usage_events(10s));
    Settings s = original;
    s.AUTH_EMULATOR_HOST = c.emulator;
    replace_settings_for_testing(s);
    const std::size_t before = app.entries().size();
    testing::ScopedEnv browser_command{"BROWSER", c.browser};
    services.reply(200, R"({"users":[{"localId":"account-3","email":"cy@example.com"}]})");
    services.reply(200, R"({"name":"users/account-3"})");
    browser_posts(R"({"user_id":"account-3","email":"cy@example.com","id_token":"id-3"})");
    handle_login_command(std::nullopt);
    browser.join();
    auto all = app.entries();
    const std::vector<testing::FakeApp::Entry> entries(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries.back().text, "\nYou've been successfully logged in as cy@example.com.");
    if (c.opens) {
      EXPECT_EQ(entries.size(), 2u);
    } else {
      ASSERT_EQ(entries.size(), 3u);
      EXPECT_EQ(entries[1].text, c.said);
      EXPECT_EQ(entries[1].style, "yellow");
    }
  }
}

// Browsers try [::1] first for "localhost": a program holding [::1] at the sign-in's port
// would get the browser's requests, so the sign-in does not start and no browser is opened.
TEST_F(LoginCommandTest, AnotherProgramOnTheIpv6LoopbackEndsTheSignIn) {
  if (!testing::has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  testing::TempDir dir;
  dir.write("browser", "#!/bin/sh\necho \"$1\" > \"$(dirname \"$0\")/opened\"\n");
  std::filesystem::permissions(dir.path() / "browser", std::filesystem::perms(0700));
  testing::ScopedEnv browser_command{"BROWSER", (dir.path() / "browser").string()};
  const int other = testing::listen_on_loopback(AF_INET6, settings().LOCAL_PORT);
  ASSERT_GE(other, 0);
  handle_login_command(std::nullopt);
  ::close(other);
  auto entries = app.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].text, "\nUnable to login, please try again later.");
  EXPECT_EQ(entries[1].style, "red");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "opened")) << "a browser was opened";
  EXPECT_TRUE(app.input_enabled);
  EXPECT_EQ(event_names(), std::vector<std::string>{"dc_login_fail"});
}

// Ctrl+Q while the browser is awaited: the wait ends with the application, long before the
// sign-in's time limit, and a cancelled sign-in is no failure.
TEST_F(LoginCommandTest, QuittingEndsTheWaitWithoutAFailure) {
  Settings s = settings();
  s.LOGIN_TIMEOUT_SECONDS = 20;
  replace_settings_for_testing(s);
  std::thread quit([this] {
    // Once the sign-in page is served, the wait for the browser has begun.
    const std::string address = "http://localhost:" + std::to_string(settings().LOCAL_PORT);
    for (int i = 0; i < 500; ++i) {
      try {
        testing::curl_request("GET", address + "/");
        break;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(10ms);
      }
    }
    app.close();
  });
  EXPECT_THROW(handle_login_command(std::nullopt), OperationCancelled);
  quit.join();
  for (const auto& entry : app.entries()) EXPECT_NE(entry.style, "red") << entry.text;
  EXPECT_FALSE(app.login_saved);
  EXPECT_TRUE(app.input_enabled);
  EXPECT_EQ(event_names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace drovik
