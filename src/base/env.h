#pragma once

#include <stdexcept>
#include <string>

namespace drovik {

class App;

/// A setting that could not be read; the launcher reports it and does not start.
struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Settings, read once from the environment (`DROVIK_<NAME>`) and fixed for the process.
struct Settings {
  std::string APP_CONFIG_FILE = ".drovik.yaml";  // relative to the home directory
  std::string LOGGING_LEVEL = "info";
  // default: $XDG_STATE_HOME/drovik/drovik.log, else ~/.local/state/drovik/drovik.log (the home
  // directory from HOME or, without an absolute one, from the user database); always absolute
  std::string LOG_FILE;
  int LOCAL_PORT = 8787;
  int LOGIN_TIMEOUT_SECONDS = 300;
  std::string GA_MEASUREMENT_ID;  // usage events are sent only when set
  std::string GA_API_SECRET;
  int SUMMARISER_MAX_WORKERS = 8;
  int SUMMARISER_MAX_RETRIES = 3;
  double SUMMARISER_RATE_LIMIT_DELAY = 1.0;  // seconds
  int FILE_BATCH_TOKEN_LIMIT = 20000;
  std::string CODEBASE_SUMMARIES_DB = ".drovik/summaries.db";  // relative to the project root
  std::string ENCODINGS_DIR = "/usr/local/share/drovik/encodings";
  std::string DOCS_HOST = "drovik.dev";  // the help screen links to https://<host>/README.html

  // Base addresses of the outside services, so tests can point them at loopback fakes.
  std::string GEMINI_BASE_URL = "https://generativelanguage.googleapis.com";
  std::string OPENAI_BASE_URL = "https://api.openai.com";
  std::string ANTHROPIC_BASE_URL = "https://api.anthropic.com";
  std::string IDENTITY_BASE_URL = "https://identitytoolkit.googleapis.com";
  std::string TOKEN_BASE_URL = "https://securetoken.googleapis.com";
  std::string FIRESTORE_BASE_URL = "https://firestore.googleapis.com";
  std::string ANALYTICS_BASE_URL = "https://www.google-analytics.com";
  std::string PACKAGE_INDEX_URL = "https://pypi.org/pypi/drovik/json";
  /// CA bundle for TLS verification; empty means the system's.
  std::string CA_BUNDLE;

  // The provider's identifier behind each member of the model catalogue, so a user can move
  // to a newer model without a new build. The catalogue's prices and limits describe these
  // defaults.
  std::string MODEL_GPT_4O_MINI = "gpt-6-luna";
  std::string MODEL_GPT_4_1_MINI = "gpt-6-luna";
  std::string MODEL_GEMINI_2_5_PRO_PREVIEW = "gemini-3.1-pro-preview";
  std::string MODEL_O4_MINI = "gpt-5.6-terra";
  std::string MODEL_CLAUDE_SONNET_4 = "claude-sonnet-4-6";
  /// Where the sign-in page loads the identity vendor's scripts from (scheme and host).
  std::string SIGNIN_SCRIPTS_BASE_URL = "https://www.gstatic.com";

  /// Local emulators of the identity and document services (`host:port`), from the variables
  /// the vendor's own SDKs read, FIREBASE_AUTH_EMULATOR_HOST and FIRESTORE_EMULATOR_HOST. When
  /// set, the service base addresses above default to them, and backend settings that are not
  /// given default to a demo project.
  std::string AUTH_EMULATOR_HOST;
  std::string FIRESTORE_EMULATOR_HOST;
};

/// The process's settings. The first call reads the environment; a malformed value throws
/// SettingsError (the launcher calls this before the interface starts).
const Settings& settings();

/// Reads the settings from the environment as `settings()` does, without caching (for tests).
Settings read_settings_from_environment();

/// Tests only, before the code under test runs: replaces the process's settings (for
/// example to point a service's base address at a loopback fake).
void replace_settings_for_testing(Settings replacement);

/// The running application. Answers from any thread; throws std::logic_error when none runs.
App& get_app();
/// Registers (or, with nullptr, clears) the running application.
void set_app(App* app);

}  // namespace drovik
