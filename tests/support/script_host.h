#pragma once

// What a browser test needs besides the page: the identity vendor's scripts served on their
// public paths over TLS on loopback, with a stand-in for gapi.iframes, and a headless
// Chromium whose host names for those scripts lead to that server.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

#include "loopback_client.h"
#include "temp_dir.h"
#include "webdriver.h"

namespace drovik::testing {

inline std::string required_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set: run the tests through ctest");
  return value;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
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

}  // namespace drovik::testing
