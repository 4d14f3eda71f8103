/*
 * Runs a browser sign-in from start to finish. The default options are gathered from the settings
 * and the backend profile. authenticate_via_browser then checks the API key, starts the loopback
 * server thread with a fresh nonce, opens the browser at the localhost address and waits on a
 * SignInOutcome it shares with that thread. The wait ends with a record, an error, a timeout or a
 * stop, and cancel() tells whether the wait or the server settled it. Once the server has started,
 * a scoped cleanup shuts it down on every way out. open_in_default_browser spawns the $BROWSER or
 * xdg-open command without a shell and treats a failure within the grace period as "not opened".
 */
#include "signin/web_signin.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "backend/cloud_profile.h"
#include "backend/firebase.h"
#include "base/env.h"
#include "base/logger.h"
#include "base/nested_errors.h"
#include "base/text.h"

// posix_spawnp takes the environment explicitly, so the child gets the current process environment
// through this declaration.
extern char** environ;

namespace drovik {
namespace {

// A function-local static, so the named logger is fetched once on first use and every later call
// returns the same pointer.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("web_signin");
  return logger;
}

// How long a browser command may take to fail before it counts as started.
constexpr std::chrono::milliseconds kBrowserGrace{3000};
// After a failed start, the error has normally been handed over already; this is a last look.
constexpr std::chrono::milliseconds kCollectionWait{100};

// Refuses an empty key and any key that still holds one of the two marker texts.
// authenticate_via_browser checks this before starting any server, so a refused key never binds
// the port.
bool api_key_refused(const std::string& key) {
  return key.empty() || key.find("YOUR_API_KEY") != std::string::npos ||
         key.find("TEST_KEY_REPLACE_ME") != std::string::npos;
}

// Shortest text that reads back as the same number: 300 and 0.5, not 300.000000.
std::string seconds_text(double seconds) {
  // 64 bytes hold the shortest form of any double. If to_chars still fails, std::to_string is the
  // fallback, with its fixed six decimals.
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  return error == std::errc() ? std::string(buffer, end) : std::to_string(seconds);
}

// Only the text before the first ':' of $BROWSER is used, split on whitespace, so a quoted
// argument containing spaces does not stay whole. For example, "firefox --new-window %s:chromium"
// gives {firefox, --new-window, url}, and an unset or blank $BROWSER gives {xdg-open, url}.
std::vector<std::string> browser_command(const std::string& url) {
  const char* configured = std::getenv("BROWSER");
  std::string entry = configured ? configured : "";
  // With no ':', find returns npos and substr(0, npos) keeps the whole text.
  entry = entry.substr(0, entry.find(':'));
  std::vector<std::string> words;
  std::istringstream in(entry);
  bool placed = false;
  for (std::string word; in >> word;) {
    if (auto at = word.find("%s"); at != std::string::npos) {
      // Only the first "%s" in each word is replaced.
      word.replace(at, 2, url);
      placed = true;
    }
    words.push_back(word);
  }
  if (words.empty()) words.push_back("xdg-open");
  // When no word held "%s", the address becomes the last argument.
  if (!placed) words.push_back(url);
  return words;
}

}  // namespace

bool open_in_default_browser(const std::string& url) {
  std::vector<std::string> words = browser_command(url);
  std::vector<char*> argv;
  // The pointers point into the strings of `words`, which must stay unchanged until the spawn
  // below has copied them.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // The browser's chatter must not reach the full-screen terminal.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the child's descriptors 0, 1 and 2 are reopened on /dev/null; drovik's own stay as they
  // were.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A browser may outlive drovik: it keeps none of drovik's descriptors, not even the few
  // that libcurl opens without close-on-exec.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  pid_t child = 0;
  // posix_spawnp searches PATH for argv[0] and returns an error code rather than setting errno. A
  // nonzero code means no child exists, so there is nothing to reap.
  int error = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;

  // Polls every 20 ms for up to kBrowserGrace. A launcher that hands the address over and exits
  // with status 0 counts as started; a nonzero exit or a death by signal counts as a failure.
  auto deadline = std::chrono::steady_clock::now() + kBrowserGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // A waitpid error leaves the child's fate unknown, so the launch counts as failed.
    if (done < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still running: a browser itself, started in the foreground. Reap it whenever it ends.
  std::thread([child] {
    int status = 0;
    ::waitpid(child, &status, 0);
  }).detach();
  return true;
}

BrowserSignInOptions default_browser_sign_in_options(std::stop_token stop) {
  const Settings& s = settings();
  BrowserSignInOptions options;
  options.port = s.LOCAL_PORT;
  options.timeout = std::chrono::duration<double>(s.LOGIN_TIMEOUT_SECONDS);
  options.open_browser = open_in_default_browser;
  // The lambda copies `stop` before the move on the next line, so the account lookup and the wait
  // watch the same stop state.
  options.lookup_account = [stop](const std::string& id_token) { return get_auth_user_data(id_token, stop); };
  options.stop = std::move(stop);
  // Passed as a function, so the profile is read only when the server calls it, not while the
  // options are built.
  options.page_settings = [] { return cloud_profile().CLOUD_PROFILE; };
  // Reading the profile may throw. The empty key left behind makes authenticate_via_browser refuse
  // the sign-in instead of failing here.
  try {
    options.api_key = cloud_profile().FIREBASE_API_KEY;
  } catch (const std::exception&) {
    options.api_key.clear();
  }
  if (!s.AUTH_EMULATOR_HOST.empty()) options.auth_emulator_url = "http://" + s.AUTH_EMULATOR_HOST;
  options.scripts_base_url = s.SIGNIN_SCRIPTS_BASE_URL;
  while (!options.scripts_base_url.empty() && options.scripts_base_url.back() == '/')
    options.scripts_base_url.pop_back();
  return options;
}

// A default-constructed std::stop_token has no stop source, so this sign-in ends only with a
// record, an error or the timeout.
std::optional<Json> authenticate_via_browser() { return authenticate_via_browser(default_browser_sign_in_options({})); }

std::optional<Json> authenticate_via_browser(const BrowserSignInOptions& options) {
  if (api_key_refused(options.api_key)) {
    log()->error("\n--- Firebase Configuration Error ---");
    log()->error("ERROR: Firebase configuration is not set correctly.");
    log()->error("Ensure cloud_profile exists and has valid values, or that CLOUD_PROFILE is properly loaded.");
    log()->error("------------------------------------\n");
    return std::nullopt;
  }

  // Shared with the serving thread, which settles it with a record or an error. The shared_ptr
  // keeps it alive for whichever side finishes last.
  auto outcome = std::make_shared<SignInOutcome>();
  LocalServerOptions server_options;
  server_options.port = options.port;
  // A new nonce for each sign-in; the page sends it back in kNonceHeader.
  server_options.nonce = make_sign_in_nonce();
  server_options.page_settings = options.page_settings;
  server_options.auth_emulator_url = options.auth_emulator_url;
  server_options.scripts_base_url = options.scripts_base_url;
  server_options.lookup_account = options.lookup_account;
  server_options.startup_wait = options.startup_wait;
  server_options.before_bind = options.before_bind;

  // Null when the server could not start, in which case the outcome may already hold the start
  // error.
  std::shared_ptr<LocalServer> server = start_local_server_thread(server_options, outcome);
  // From here on the server is shut down however the call ends. The call runs off the UI
  // thread, so it waits for the serving thread to end: nothing of the sign-in outlives it.
  struct Cleanup {
    std::shared_ptr<LocalServer>& server;
    // Runs on every return below and also when logging or the wait throws, because `cleanup` is
    // destroyed at scope exit.
    ~Cleanup() {
      if (!server) return;
      log()->debug("Initiating background server shutdown.");
      shutdown_server_sync(server);
    }
  } cleanup{server};

  if (!server) {
    SignInOutcome::State state = outcome->wait_for(kCollectionWait);
    if (state == SignInOutcome::State::kPending) {
      outcome->cancel();
      log()->error("Caught exception from future after server start failure: ");
    } else if (state == SignInOutcome::State::kError) {
      log()->error("Caught exception from future after server start failure: {}",
                   escape_controls(error_text(outcome->error())));
    }
    return std::nullopt;
  }

  // The address uses "localhost" because the server listens on both the IPv4 and the IPv6
  // loopback.
  const std::string login_url = "http://localhost:" + std::to_string(options.port);
  log()->info("Attempting to open browser to {} for authentication...", login_url);
  try {
    // An empty or throwing open_browser only changes the message. The wait below still runs, so
    // the user can open the address by hand.
    if (options.open_browser && options.open_browser(login_url)) {
      log()->debug("The browser-opening call has returned.");
    } else {
      log()->warn("Warning: Could not automatically open browser. Please manually navigate to: {}", login_url);
    }
  } catch (const std::exception& error) {
    log()->error("Warning: Error calling open_in_default_browser ({}). Please manually navigate to: {}", error.what(),
                 login_url);
  }

  log()->info("Waiting for user login in browser (Timeout: {} seconds)...", seconds_text(options.timeout.count()));
  // Returns at the first of: a record, an error, the timeout, or a stop requested on options.stop.
  SignInOutcome::State state = outcome->wait_for(options.timeout, options.stop);
  if (state == SignInOutcome::State::kPending) {
    // cancel() succeeds only while nothing has been set. The stop token then tells a user
    // cancellation apart from a timeout.
    if (outcome->cancel()) {
      if (options.stop.stop_requested())
        log()->warn("Authentication task was cancelled.");
      else
        log()->warn("Authentication timed out. No login detected within the time limit.");
      return std::nullopt;
    }
    // A record or an error arrived just as the wait ended; the page was told it was taken.
    state = outcome->state();
  }
  switch (state) {
    case SignInOutcome::State::kRecord: {
      log()->info("Authentication successful!");
      Json record = outcome->record();
      // Only an object holding all three keys is returned. Any other record is logged by its
      // member names or its type name, never its values, so a token does not reach the log.
      if (record.is_object() && record.contains("user_id") && record.contains("email") && record.contains("id_token"))
        return record;
      std::string names;
      if (record.is_object()) {
        for (const auto& [name, value] : record.items()) names += (names.empty() ? "" : ", ") + name;
      } else {
        names = record.type_name();
      }
      log()->error("Authentication callback received invalid data: {}", escape_controls(names));
      return std::nullopt;
    }
    case SignInOutcome::State::kError:
      log()->error("An error occurred during authentication waiting: {}",
                   escape_controls(error_text(outcome->error())));
      return std::nullopt;
    case SignInOutcome::State::kCancelled:
    // kPending here means cancel() failed yet nothing was settled; it is reported as a
    // cancellation.
    case SignInOutcome::State::kPending:
      log()->warn("Authentication task was cancelled.");
      return std::nullopt;
  }
  // Reached only if `state` holds a value outside the enumeration.
  return std::nullopt;
}

}  // namespace drovik
