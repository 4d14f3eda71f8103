/*
 * Drives a headless Chromium for tests by talking HTTP to a chromedriver child process. The
 * constructor spawns chromedriver, polls its status until it answers ready, and opens one browser
 * session whose id every later call needs. The public methods build request bodies and go through
 * session(), which adds the session's path, and call(), which makes one blocking libcurl request
 * and unwraps the reply's "value". The destructor ends the session, then stops and reaps
 * chromedriver.
 */
#pragma once

// A small client of the W3C WebDriver protocol over libcurl, enough to drive a headless
// Chromium through chromedriver in tests: sessions, navigation, elements, windows, scripts.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "base/json.h"

// The process's own environment is passed on to chromedriver unchanged.
extern char** environ;

namespace drovik::testing {

class WebDriver {
 public:
  /// Starts `chromedriver` on `port` and opens a session of `chromium` with `arguments`.
  WebDriver(const std::string& chromedriver, const std::string& chromium, int port, std::vector<std::string> arguments)
      : base_("http://127.0.0.1:" + std::to_string(port)) {
    std::string port_flag = "--port=" + std::to_string(port);
    std::vector<char*> argv{const_cast<char*>(chromedriver.c_str()), port_flag.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Chromedriver's stdout and stderr go to /dev/null so they do not mix with the test's output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int error = posix_spawn(&driver_, chromedriver.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + chromedriver);
    // Up to 200 polls 50 ms apart, about 10 seconds. A refused connection before chromedriver
    // listens throws and is swallowed; if it never gets ready, the session request below throws
    // instead.
    for (int i = 0; i < 200; ++i) {
      try {
        if (call("GET", "/status").value("ready", false)) break;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Json options{{"binary", chromium}, {"args", arguments}};
    // acceptInsecureCerts lets the browser take self-signed certificates; the browser logging
    // preference asks for the console messages that console() later reads.
    Json capabilities{{"capabilities",
                       {{"alwaysMatch",
                         {{"browserName", "chrome"},
                          {"acceptInsecureCerts", true},
                          {"goog:chromeOptions", options},
                          {"goog:loggingPrefs", {{"browser", "ALL"}}}}}}}};
    Json session = call("POST", "/session", capabilities);
    session_ = session.at("sessionId").get<std::string>();
  }
  ~WebDriver() {
    try {
      // Errors are swallowed because a destructor must not throw; chromedriver is then stopped and
      // waited for, so no zombie stays behind.
      if (!session_.empty()) call("DELETE", "/session/" + session_);
    } catch (const std::exception&) {
    }
    ::kill(driver_, SIGTERM);
    int status = 0;
    ::waitpid(driver_, &status, 0);
  }
  // Copies are refused because two objects would end the same session and kill the same process.
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  void go(const std::string& url) { session("POST", "/url", Json{{"url", url}}); }
  Json execute(const std::string& script, Json arguments = Json::array()) {
    return session("POST", "/execute/sync", Json{{"script", script}, {"args", arguments}});
  }
  /// The element's id, waiting up to `limit` for it to appear; empty when it never did.
  std::string find(const std::string& css, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // As a do-while it makes at least one try, even with a zero limit. An absent element makes
    // call() throw, which here means waiting 100 ms and asking again.
    do {
      try {
        Json found = session("POST", "/element", Json{{"using", "css selector"}, {"value", css}});
        // The reply's value is an object whose single member is the element id; its key is not
        // looked at.
        return found.begin().value().get<std::string>();
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    } while (std::chrono::steady_clock::now() < deadline);
    return {};
  }
  void click(const std::string& css) {
    std::string element = find(css);
    if (element.empty()) throw std::runtime_error("no element " + css);
    session("POST", "/element/" + element + "/click", Json::object());
  }
  std::string text_of(const std::string& css) {
    return execute("var e = document.querySelector(arguments[0]); return e ? e.textContent : null;", Json::array({css}))
        .get<std::string>();
  }
  std::vector<std::string> windows() { return session("GET", "/window/handles").get<std::vector<std::string>>(); }
  std::string window() { return session("GET", "/window").get<std::string>(); }
  void switch_to(const std::string& handle) { session("POST", "/window", Json{{"handle", handle}}); }
  /// The browser console's lines since the last call.
  std::vector<std::string> console() {
    std::vector<std::string> lines;
    for (const Json& entry : session("POST", "/se/log", Json{{"type", "browser"}}))
      lines.push_back(entry.value("message", ""));
    return lines;
  }

 private:
  Json session(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return call(method, "/session/" + session_ + path, body);
  }
  // Each request uses a fresh curl handle, released before anything is thrown.
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    CURL* curl = curl_easy_init();
    std::string answer;
    std::string text = body.is_null() ? std::string() : body.dump();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, (base_ + path).c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // text must outlive curl_easy_perform, since CURLOPT_POSTFIELDS keeps only the pointer.
    if (!body.is_null()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // No proxy is used for any host, so proxy settings in the environment cannot divert the
    // loopback requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
          static_cast<std::string*>(out)->append(data, size * count);
          return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) throw std::runtime_error(std::string("webdriver: ") + curl_easy_strerror(result));
    // Parsed without exceptions: bad JSON becomes a discarded value, which is checked next.
    Json reply = Json::parse(answer, nullptr, false);
    if (status != 200 || reply.is_discarded())
      throw std::runtime_error("webdriver " + method + " " + path + ": " + std::to_string(status) + " " +
                               answer.substr(0, 300));
    // Each result comes wrapped in "value"; a reply without that member yields a null Json.
    return reply.value("value", Json());
  }

  std::string base_;
  std::string session_;
  pid_t driver_ = 0;
};

}  // namespace drovik::testing
