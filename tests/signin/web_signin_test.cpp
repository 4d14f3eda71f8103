#include "signin/web_signin.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "loopback_client.h"
#include "loopback_server.h"
#include "signin/sign_in_page.h"
#include "temp_dir.h"

namespace drovik {
namespace {

using testing::curl_request;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;

bool contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// What the page does after a sign-in, done with libcurl: read the page's nonce, post a record.
long post_like_the_page(const std::string& address, const std::string& body) {
  std::string page = curl_request("GET", address + "/").body;
  const std::string marker = "const signInNonce = \"";
  auto at = page.find(marker);
  if (at == std::string::npos) return -1;
  std::string nonce = page.substr(at + marker.size(), 64);
  return curl_request(
             "POST", address + "/callback",
             {"Origin: " + address, std::string(kNonceHeader) + ": " + nonce, "Content-Type: application/json"}, &body)
      .status;
}

class WebSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options.port = testing::free_port();
    options.timeout = std::chrono::seconds(10);
    options.api_key = "key-1";
    options.page_settings = [] { return Json{{"apiKey", "key-1"}}; };
    options.scripts_base_url = "https://scripts.example";
    options.lookup_account = [](const std::string&) {
      return Json{{"localId", "account-1"}, {"email", "a@example.com"}};
    };
  }
  void TearDown() override {
    if (browser.joinable()) browser.join();
  }
  // A browser that signs in and posts `body`, answering `opened`.
  void browser_posts(std::string body, bool opened = true) {
    options.open_browser = [this, body, opened](const std::string& url) {
      opened_url = url;
      browser = std::thread([this, url, body] { post_status = post_like_the_page(url, body); });
      return opened;
    };
  }

  BrowserSignInOptions options;
  std::thread browser;
  std::string opened_url;
  std::atomic<long> post_status{0};
};

TEST_F(WebSignInTest, RefusesPlaceholderKeysBeforeStartingAnything) {
  for (std::string key : {"", "YOUR_API_KEY", "TEST_KEY_REPLACE_ME", "xxYOUR_API_KEYxx", "a-TEST_KEY_REPLACE_ME-b"}) {
    SCOPED_TRACE(key);
    options.api_key = key;
    bool opened = false;
    options.open_browser = [&](const std::string&) { return opened = true; };
    LogCapture log("web_signin");
    EXPECT_EQ(authenticate_via_browser(options), std::nullopt);
    EXPECT_FALSE(opened);
    EXPECT_THAT(
        log.at(spdlog::level::err),
        ElementsAre("\n--- Firebase Configuration Error ---", "ERROR: Firebase configuration is not set correctly.",
                    "Ensure cloud_profile exists and has valid values, or that CLOUD_PROFILE is properly loaded.",
                    "------------------------------------\n"));
    EXPECT_TRUE(testing::port_bindable(options.port));
  }
}

TEST_F(WebSignInTest, ReturnsTheRecordThePagePosts) {
  browser_posts(R"({"user_id":"u","email":null,"id_token":"t","refresh_token":null,"more":1})");
  LogCapture log("web_signin");
  std::optional<Json> record = authenticate_via_browser(options);
  ASSERT_TRUE(record);
  EXPECT_EQ(opened_url, "http://localhost:" + std::to_string(options.port));
  EXPECT_EQ((*record)["user_id"], "account-1");
  EXPECT_EQ((*record)["email"], "a@example.com");
  EXPECT_EQ((*record)["id_token"], "t");
  EXPECT_TRUE((*record)["refresh_token"].is_null());
  EXPECT_EQ((*record)["more"], 1);
  browser.join();
  EXPECT_EQ(post_status, 200);
  EXPECT_TRUE(contains(log.at(spdlog::level::info), "Waiting for user login in browser (Timeout: 10 seconds)..."));
  EXPECT_TRUE(contains(log.at(spdlog::level::info), "Authentication successful!"));
  EXPECT_TRUE(contains(log.at(spdlog::level::debug), "Initiating background server shutdown."));
}

TEST_F(WebSignInTest, GoesOnWaitingWhenTheBrowserDidNotOpen) {
  browser_posts(R"({"user_id":"u","email":"e","id_token":"t"})", /*opened=*/false);
  LogCapture log("web_signin");
  EXPECT_TRUE(authenticate_via_browser(options));
  EXPECT_TRUE(contains(log.at(spdlog::level::warn),
                       "Warning: Could not automatically open browser. Please manually navigate to: http://localhost:" +
                           std::to_string(options.port)));

  options.port = testing::free_port();
  options.open_browser = [](const std::string&) -> bool { throw std::runtime_error("no display"); };
  options.timeout = std::chrono::milliseconds(100);
  EXPECT_EQ(authenticate_via_browser(options), std::nullopt);
  EXPECT_TRUE(contains(log.at(spdlog::level::err), "Warning: Error calling open_in_default_browser (no display)."));
}

TEST_F(WebSignInTest, AnIncompleteRecordGivesNothingAndLogsNamesOnly) {
  browser_posts(R"({"user_id":"u","id_token":"secret-token-value"})");
  LogCapture log("web_signin");
  EXPECT_EQ(authenticate_via_browser(options), std::nullopt);
  browser.join();
  EXPECT_EQ(post_status, 400);
  EXPECT_TRUE(contains(log.at(spdlog::level::err), "Authentication callback received invalid data: user_id, id_token"));
  EXPECT_THAT(log.all(), Not(HasSubstr("secret-token-value")));
}

TEST_F(WebSignInTest, EndsWithNothingOnTimeOutCancellationOrAServerError) {
  options.timeout = std::chrono::milliseconds(150);
  options.open_browser = [](const std::string&) { return true; };
  {
    LogCapture log("web_signin");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(authenticate_via_browser(options), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_TRUE(
        contains(log.at(spdlog::level::warn), "Authentication timed out. No login detected within the time limit."));
    EXPECT_TRUE(contains(log.at(spdlog::level::info), "(Timeout: 0.15 seconds)"));
  }
  {
    options.port = testing::free_port();
    options.timeout = std::chrono::seconds(30);
    std::stop_source stop;
    options.stop = stop.get_token();
    options.open_browser = [&](const std::string&) {
      browser = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
      });
      return true;
    };
    LogCapture log("web_signin");
    EXPECT_EQ(authenticate_via_browser(options), std::nullopt);
    EXPECT_TRUE(contains(log.at(spdlog::level::warn), "Authentication task was cancelled."));
    EXPECT_TRUE(contains(log.at(spdlog::level::debug), "Initiating background server shutdown."));
    browser.join();
  }
  {
    options.port = testing::free_port();
    options.stop = {};
    browser_posts("not json");
    LogCapture log("web_signin");
    EXPECT_EQ(authenticate_via_browser(options), std::nullopt);
    EXPECT_TRUE(contains(log.at(spdlog::level::err),
                         "An error occurred during authentication waiting: Invalid JSON received: "));
  }
}

TEST_F(WebSignInTest, APortInUseEndsTheSignInWithoutABrowser) {
  testing::LoopbackServer other;  // any program on the port
  other.start();
  options.port = other.port();
  bool opened = false;
  options.open_browser = [&](const std::string&) { return opened = true; };
  LogCapture log("web_signin");
  EXPECT_EQ(authenticate_via_browser(options), std::nullopt);
  EXPECT_FALSE(opened);
  EXPECT_TRUE(
      contains(log.at(spdlog::level::err), "\nERROR: Port " + std::to_string(options.port) + " is already in use."));
  EXPECT_TRUE(contains(log.at(spdlog::level::err), "Caught exception from future after server start failure: "));
}

TEST(OpenInDefaultBrowser, RunsTheBrowserCommandWithoutAShell) {
  testing::TempDir dir;
  auto out = dir.path() / "opened";
  testing::ScopedEnv browser("BROWSER", "touch " + out.string() + "-%s");
  EXPECT_TRUE(open_in_default_browser("x;y"));
  EXPECT_TRUE(std::filesystem::exists(out.string() + "-x;y"));
  testing::ScopedEnv failing("BROWSER", "false");
  EXPECT_FALSE(open_in_default_browser("http://localhost:1"));
  testing::ScopedEnv missing("BROWSER", "/nonexistent/browser");
  EXPECT_FALSE(open_in_default_browser("http://localhost:1"));
}

// libcurl opens some descriptors without close-on-exec (the pair that wakes each thread's
// transfer handle at a stop); a browser, which may outlive drovik, must not hold them.
TEST(OpenInDefaultBrowser, TheBrowserInheritsNoDescriptorButTheStandardThree) {
  testing::TempDir dir;
  const std::filesystem::path script = dir.path() / "browser";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nif [ -e /proc/$$/fd/$1 ]; then echo open; else echo closed; fi > \"$0.out\"\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const int inherited = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(inherited, 3);
  testing::ScopedEnv browser("BROWSER", script.string() + " " + std::to_string(inherited));
  EXPECT_TRUE(open_in_default_browser("http://localhost:1"));
  ::close(inherited);
  std::ifstream seen(script.string() + ".out");
  std::string word;
  seen >> word;
  EXPECT_EQ(word, "closed");
}

}  // namespace
}  // namespace drovik
