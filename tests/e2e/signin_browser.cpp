// A user signing in with a browser, for the end-to-end tests: opens the sign-in page at the
// given address in a headless Chromium, signs in with a new emulated GitHub account in the
// popup and waits for the page to confirm. Exits 0 once the page says the program took the
// sign-in; otherwise prints what the page showed and exits 1.
// Usage: signin_browser URL   (environment as for the browser tests)
#include <chrono>
#include <cstdio>
#include <thread>

#include "script_host.h"

namespace {

using namespace std::chrono_literals;

int run(const std::string& url) {
  drovik::testing::TempDir dir;
  drovik::testing::ScriptHost scripts(dir);
  auto driver = drovik::testing::start_browser(scripts, dir);
  driver->go(url);
  drovik::testing::sign_in_in_popup(*driver, "github.com", /*new_account=*/true);
  for (int i = 0; i < 200; ++i) {
    if (driver->text_of("#message") == "Login successful! You can close this window.") return 0;
    std::this_thread::sleep_for(100ms);
  }
  std::fprintf(stderr, "the page never confirmed: message \"%s\", error \"%s\"\n", driver->text_of("#message").c_str(),
               driver->text_of("#error-message").c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: signin_browser URL\n");
    return 2;
  }
  try {
    return run(argv[1]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "signin_browser: %s\n", error.what());
    return 1;
  }
}
