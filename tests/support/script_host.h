#pragma once

// What a browser test needs besides the page: the identity vendor's scripts served on their
// public paths over TLS on loopback, with a stand-in for gapi.iframes, and a headless
// Chromium whose host names for those scripts lead to that server; and the user's clicks in
// the sign-in popup.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/read_file.h"
#include "loopback_client.h"
#include "temp_dir.h"
#include "webdriver.h"

namespace drovik::testing {

inline std::string required_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set: run the tests through ctest");
  return value;
}

// Serves the vendor scripts on their public paths and the gapi.iframes stand-in, over TLS.
class ScriptHost {
 public:
  explicit ScriptHost(const testing::TempDir& dir) {
    const auto key = dir.path() / "key.pem", certificate = dir.path() / "cert.pem";
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" +
                                key.string() + "' -out '" + certificate.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    server_ = std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str());
    // Chromium keeps up to six connections a host open, to both host names, and each holds a
    // worker until its keep-alive ends. With the default eight workers the helper frame's
    // script could wait five seconds for one: all the time the identity SDK gives that frame
    // before it reports a network error instead of opening the popup.
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    const std::filesystem::path vendor = required_env("DROVIK_TEST_SIGNIN_VENDOR_DIR");
    const std::string stub = read_file(required_env("DROVIK_TEST_GAPI_STUB"));
    server_->Get("/js/api.js", [stub](const httplib::Request&, httplib::Response& response) {
      response.set_content(stub, "text/javascript");
    });
    server_->Get("/firebasejs/.*", [vendor](const httplib::Request& request, httplib::Response& response) {
      std::filesystem::path file = vendor / request.path.substr(1);
      if (request.path.find("..") != std::string::npos || !std::filesystem::is_regular_file(file)) {
        response.status = 404;
        return;
      }
      response.set_content(read_file(file), request.path.ends_with(".css") ? "text/css" : "text/javascript");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~ScriptHost() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

/// A headless Chromium through chromedriver (paths from DROVIK_TEST_CHROMEDRIVER and
/// DROVIK_TEST_CHROMIUM), its profile in `dir`, its script hosts mapped to `scripts`.
inline std::unique_ptr<WebDriver> start_browser(const ScriptHost& scripts, const TempDir& dir) {
  const std::string rules = "MAP apis.google.com 127.0.0.1:" + std::to_string(scripts.port()) +
                            ", MAP www.gstatic.com 127.0.0.1:" + std::to_string(scripts.port()) +
                            ", MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1";
  return std::make_unique<WebDriver>(
      required_env("DROVIK_TEST_CHROMEDRIVER"), required_env("DROVIK_TEST_CHROMIUM"), free_port(),
      std::vector<std::string>{"--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                               "--no-first-run", "--ignore-certificate-errors", "--host-resolver-rules=" + rules,
                               "--user-data-dir=" + (dir.path() / "profile").string()});
}

/// Clicks the provider's button on the sign-in page and, in the identity emulator's popup, signs
/// in with a new emulated account or the first known one, then returns to the page. Throws,
/// with what the page shows, when no popup opens.
inline void sign_in_in_popup(WebDriver& driver, const std::string& provider, bool new_account) {
  const std::string button = "button.firebaseui-idp-button[data-provider-id=\"" + provider + "\"]";
  const std::string network_error = ".firebaseui-id-dismiss-info-bar";
  if (driver.find(button).empty())
    throw std::runtime_error("the page shows no " + provider + " button: " + driver.text_of("body"));
  const std::string page = driver.window();
  const std::vector<std::string> before = driver.windows();
  driver.click(button);
  // The identity SDK gives its hidden helper frame five seconds to answer before it reports a
  // network error instead of opening the popup; a loaded machine can miss that once. The page
  // offers to dismiss the error and the user clicks again, and so does this, once.
  bool clicked_again = false;
  std::string popup;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       popup.empty() && std::chrono::steady_clock::now() < deadline;) {
    for (const std::string& handle : driver.windows())
      if (std::find(before.begin(), before.end(), handle) == before.end()) popup = handle;
    if (popup.empty() && !clicked_again && !driver.find(network_error, std::chrono::seconds(0)).empty()) {
      std::fprintf(stderr, "sign_in_in_popup: the page reported a network error; clicking %s again\n",
                   provider.c_str());
      driver.click(network_error);
      driver.click(button);
      clicked_again = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (popup.empty()) throw std::runtime_error("no popup window opened; the page shows: " + driver.text_of("body"));
  driver.switch_to(popup);
  if (new_account) {
    driver.click(".js-new-account");
    driver.click("#autogen-button");
    driver.click("#sign-in");
  } else {
    driver.click(".js-reuse-account");
  }
  driver.switch_to(page);
}

}  // namespace drovik::testing
