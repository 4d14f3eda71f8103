// The sign-in page in a real headless Chromium against the identity emulator. The vendor's
// scripts are served on loopback on their public paths, with the host names mapped to that
// server, so the page keeps its production script addresses. Needs chromium, chromedriver,
// the vendor scripts (tools/setup.sh --for-tests) and a running emulator (the CTest fixture).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "backend/cloud_profile.h"
#include "backend/firebase.h"
#include "base/env.h"
#include "loopback_client.h"
#include "script_host.h"
#include "signin/local_server.h"
#include "signin/web_signin.h"
#include "temp_dir.h"
#include "webdriver.h"

namespace drovik {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Page settings with the same demo project values the suite puts into the cloud profile; only
// apiKey can be replaced, as the placeholder-key test does.
Json demo_settings(const std::string& api_key = "demo-api-key") {
  return Json{{"apiKey", api_key},          {"authDomain", "demo-drovik.firebaseapp.com"},
              {"projectId", "demo-drovik"}, {"storageBucket", "demo-drovik.appspot.com"},
              {"messagingSenderId", "0"},   {"appId", "1:0:web:0"},
              {"measurementId", ""}};
}

// One browser, script host and temporary directory are shared by all tests in the suite, so each
// test reloads the page and clears what it reads, such as the console lines.
class BrowserSignInTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The emulator's host and port are read from the file named by
  // the environment variable, so test settings and the cloud profile are installed before any
  // server starts.
  static void SetUpTestSuite() {
    emulator_host_ = new std::string(read_file(testing::required_env("DROVIK_TEST_AUTH_EMULATOR_FILE")));
    // Trailing whitespace is removed, for example a final newline in the file, so the URLs built
    // from the host have no stray characters.
    while (!emulator_host_->empty() && std::isspace(static_cast<unsigned char>(emulator_host_->back())))
      emulator_host_->pop_back();
    Settings s;
    s.IDENTITY_BASE_URL = "http://" + *emulator_host_ + "/identitytoolkit.googleapis.com";
    replace_settings_for_testing(s);
    replace_cloud_profile_for_testing(make_cloud_profile("demo-api-key", "demo-drovik.firebaseapp.com", "demo-drovik",
                                                         "demo-drovik.appspot.com", "0", "1:0:web:0", ""));
    // Created in dependency order: the script host uses the directory, and the browser uses both.
    // TearDownTestSuite deletes them in reverse.
    dir_ = new testing::TempDir();
    scripts_ = new testing::ScriptHost(*dir_);
    // release() hands the owning pointer from start_browser to the static, which TearDownTestSuite
    // deletes.
    driver_ = testing::start_browser(*scripts_, *dir_).release();
  }
  static void TearDownTestSuite() {
    delete driver_;
    delete scripts_;
    delete dir_;
    delete emulator_host_;
  }

  // Each call takes a free port and a new nonce, so a test can start its own server. The settings
  // are captured by value, so the page sees the same JSON on every load.
  LocalServerOptions server_options(Json settings = demo_settings()) {
    LocalServerOptions options;
    options.port = testing::free_port();
    options.nonce = make_sign_in_nonce();
    options.page_settings = [settings] { return settings; };
    options.auth_emulator_url = "http://" + *emulator_host_;
    options.scripts_base_url = "https://www.gstatic.com";
    // The account lookup goes to the identity emulator, so a token the page posts is checked
    // against a real emulator account.
    options.lookup_account = [](const std::string& id_token) { return get_auth_user_data(id_token, {}); };
    return options;
  }
  // The localhost form of the address; the open_browser callback in the popup test is expected to
  // receive exactly this URL.
  static std::string address(int port) { return "http://localhost:" + std::to_string(port); }

  // Waits until `script` returns true in the page; false when it never did.
  bool eventually(const std::string& script, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (driver_->execute(script) == Json(true)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Raw pointers because they live for the whole suite; they are set in SetUpTestSuite and start
  // as null below.
  static std::string* emulator_host_;
  static testing::TempDir* dir_;
  static testing::ScriptHost* scripts_;
  static testing::WebDriver* driver_;
};

std::string* BrowserSignInTest::emulator_host_ = nullptr;
testing::TempDir* BrowserSignInTest::dir_ = nullptr;
testing::ScriptHost* BrowserSignInTest::scripts_ = nullptr;
testing::WebDriver* BrowserSignInTest::driver_ = nullptr;

// The sign-in flow runs on its own thread because it waits for the page's post; the test thread
// meanwhile drives the browser through the popup.
TEST_F(BrowserSignInTest, APopupSignInEndsInARecordTheProgramAccepts) {
  BrowserSignInOptions options;
  LocalServerOptions server = server_options();
  options.port = server.port;
  options.timeout = 60s;
  options.api_key = "demo-api-key";
  options.page_settings = server.page_settings;
  options.auth_emulator_url = server.auth_emulator_url;
  options.scripts_base_url = server.scripts_base_url;
  options.lookup_account = server.lookup_account;
  std::promise<std::string> opened;
  // Instead of launching a browser, the callback hands the URL to the test through the promise and
  // reports success. The test waits on that promise before it navigates.
  options.open_browser = [&](const std::string& url) {
    opened.set_value(url);
    return true;
  };
  driver_->console();  // forget earlier lines
  // The future's destructor would wait for the flow to finish, so the flow is always joined before
  // the test returns.
  auto flow = std::async(std::launch::async, [&] { return authenticate_via_browser(options); });
  std::string url = opened.get_future().get();
  EXPECT_EQ(url, address(options.port));
  driver_->go(url);
  testing::sign_in_in_popup(*driver_, "github.com", /*new_account=*/true);

  ASSERT_TRUE(
      eventually("return document.getElementById('message').textContent === "
                 "'Login successful! You can close this window.';"))
      << driver_->text_of("body");
  // The flow yields the record the page posted and the server accepted; an empty optional fails
  // the test here.
  std::optional<Json> record = flow.get();
  ASSERT_TRUE(record);
  const std::string id_token = record->at("id_token").get<std::string>();
  // The record's user id and email must match what the emulator reports for the token itself.
  Json account = get_auth_user_data(id_token, {});
  EXPECT_EQ(record->at("user_id"), account.at("localId"));
  EXPECT_EQ(record->at("email"), account.at("email"));
  ASSERT_TRUE(record->at("refresh_token").is_string());
  EXPECT_EQ(driver_->execute("return getComputedStyle(document.getElementById('error-message')).display;"), "none");

  std::vector<std::string> console = driver_->console();
  EXPECT_TRUE(std::any_of(console.begin(), console.end(),
                          [](const std::string& line) { return line.find("Sign-in succeeded") != std::string::npos; }));
  // No console line may contain either token, though the page does log that sign-in succeeded.
  for (const std::string& line : console) {
    EXPECT_THAT(line, Not(HasSubstr(id_token)));
    EXPECT_THAT(line, Not(HasSubstr(record->at("refresh_token").get<std::string>())));
  }
}

// The server is started directly with a lookup that always throws, so the page's post is refused
// after a successful popup.
TEST_F(BrowserSignInTest, ARefusedRecordShowsTheStatusAndTheReply) {
  LocalServerOptions options = server_options();
  options.lookup_account = [](const std::string&) -> Json { throw std::runtime_error("refused"); };
  auto outcome = std::make_shared<SignInOutcome>();
  auto server = start_local_server_thread(options, outcome);
  ASSERT_NE(server, nullptr);
  driver_->go(address(options.port));
  testing::sign_in_in_popup(*driver_, "google.com", /*new_account=*/true);
  ASSERT_TRUE(eventually("return getComputedStyle(document.getElementById('error-message')).display === 'block';"));
  // The page shows the status line and the reply body the server sent, while the main message
  // keeps its in-progress text.
  EXPECT_EQ(driver_->text_of("#error-message"),
            "Login OK, but failed to send data to application (Status: 401 Unauthorized). Response: "
            "{\"status\": \"error\", \"message\": \"The identity service did not confirm the ID token\"}. "
            "Please check the console app.");
  EXPECT_EQ(driver_->text_of("#message"), "Login successful! Processing...");
  shutdown_server_sync(server);
}

// Calls the page's failure callback directly with made-up error objects, so no real failure is
// needed. Only the mapping from error to shown text is tested.
TEST_F(BrowserSignInTest, ThePageShowsItsErrorsInItsOwnWords) {
  auto outcome = std::make_shared<SignInOutcome>();
  LocalServerOptions options = server_options();
  auto server = start_local_server_thread(options, outcome);
  ASSERT_NE(server, nullptr);
  driver_->go(address(options.port));
  ASSERT_FALSE(driver_->find("button.firebaseui-idp-button").empty());

  struct Case {
    std::string error;  // a JavaScript object literal
    std::string shown_error, shown_message;
  };
  const Case cases[] = {
      {"{code: 'firebaseui/anonymous-upgrade-merge-conflict'}", "Merge conflict. Please try signing in again.", ""},
      {"{code: 'firebaseui/auth-domain-config-required'}", "Configuration error: authDomain is required.", ""},
      {"{code: 'auth/operation-not-allowed'}", "Sign-in method not enabled in Firebase console.", ""},
      {"{code: 'firebaseui/operation-not-allowed'}", "Sign-in method not enabled in Firebase console.", ""},
      {"{code: 'auth/popup-closed-by-user'}", "", "Sign-in cancelled."},
      {"{code: 'auth/cancelled-popup-request'}", "", ""},
      {"{code: 'auth/unauthorized-domain'}",
       "Domain not authorized. Ensure 'localhost' is in Firebase Auth authorized domains.", ""},
      {"{code: 'auth/redirect-uri-mismatch'}",
       "Redirect URI Mismatch. Check OAuth provider console settings for your Firebase auth domain "
       "(`demo-drovik.firebaseapp.com`).",
       ""},
      {"{code: 'auth/internal-error', customData: {_tokenResponse: {error: 'redirect_uri_mismatch'}}}",
       "Redirect URI Mismatch. Check OAuth provider console settings for your Firebase auth domain "
       "(`demo-drovik.firebaseapp.com`).",
       ""},
      {"{code: 'auth/email-already-in-use'}", "This email address is already in use by another account.", ""},
      {"{code: 'auth/weak-password'}", "The password is too weak.", ""},
      {"{code: 'auth/other', message: '<b>odd</b>'}", "Sign-in error: <b>odd</b> (Code: auth/other)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Both elements are cleared first so each case reads only its own output; the third value
    // counts element children of the error box.
    Json shown = driver_->execute(
        "document.getElementById('error-message').textContent = '';"
        "document.getElementById('message').textContent = '';"
        "uiConfig.callbacks.signInFailure(" +
        c.error +
        ");"
        "return [document.getElementById('error-message').textContent,"
        "        document.getElementById('message').textContent,"
        "        document.querySelectorAll('#error-message *').length];");
    EXPECT_EQ(shown[0], c.shown_error);
    EXPECT_EQ(shown[1], c.shown_message);
    // Zero element children means the message was set as text, which covers the case whose message
    // contains <b>.
    EXPECT_EQ(shown[2], 0);  // text, never markup
  }
  // None of these failures completes the sign-in outcome.
  EXPECT_FALSE(outcome->done());
  shutdown_server_sync(server);
}

TEST_F(BrowserSignInTest, TheProviderButtonsStandEightPixelsApart) {
  auto outcome = std::make_shared<SignInOutcome>();
  LocalServerOptions options = server_options();
  auto server = start_local_server_thread(options, outcome);
  ASSERT_NE(server, nullptr);
  driver_->go(address(options.port));
  ASSERT_FALSE(driver_->find("button.firebaseui-idp-button").empty());
  // Each button sits alone in its list item, so it is the last child of its parent.
  Json layout = driver_->execute(
      "const buttons = [...document.querySelectorAll('.firebaseui-idp-button')];"
      "return {gaps: buttons.slice(1).map((button, i) => button.getBoundingClientRect().top -"
      "                                                  buttons[i].getBoundingClientRect().bottom),"
      "        margins: buttons.map(button => getComputedStyle(button).marginBottom)};");
  // Three buttons give two gaps, each 8 pixels between one button's bottom and the next one's top.
  // The last button has no bottom margin.
  EXPECT_EQ(layout["gaps"], Json::array({8, 8}));
  EXPECT_EQ(layout["margins"], Json::array({"8px", "8px", "0px"}));
  shutdown_server_sync(server);
}

// A placeholder API key makes the page show its configuration error and render no provider buttons
// at all.
TEST_F(BrowserSignInTest, APlaceholderKeyStopsThePageBeforeAnyButton) {
  auto outcome = std::make_shared<SignInOutcome>();
  LocalServerOptions options = server_options(demo_settings("TEST_KEY_REPLACE_ME"));
  auto server = start_local_server_thread(options, outcome);
  ASSERT_NE(server, nullptr);
  driver_->go(address(options.port));
  ASSERT_TRUE(eventually("return getComputedStyle(document.getElementById('error-message')).display === 'block';"));
  EXPECT_EQ(driver_->text_of("#error-message"),
            "Firebase configuration is missing or incomplete. Check application setup.");
  EXPECT_EQ(driver_->execute("return document.querySelectorAll('.firebaseui-idp-button').length;"), 0);
  shutdown_server_sync(server);
}

}  // namespace
}  // namespace drovik
