#include "base/env.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace drovik {
namespace {

std::atomic<App*> running_app{nullptr};

// The most threads one pool of the summaries or the planner may have: each waits on one
// request, and a provider's rate limits refuse far fewer at once.
constexpr int kMaxSummariserWorkers = 256;

const char* lookup(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

void read(const char* name, std::string& out) {
  if (const char* value = lookup(name)) out = value;
}

// The values a numeric setting takes, as a person would write them: "a whole number from 1
// to 256", "a number of at least 0".
template <typename Number>
std::string allowed_values(Number minimum, [[maybe_unused]] Number maximum) {
  std::ostringstream text;
  if constexpr (std::is_integral_v<Number>)
    text << "a whole number from " << minimum << " to " << maximum;
  else
    text << "a number of at least " << minimum;
  return text.str();
}

template <typename Number>
void read(const char* name, Number& out, Number minimum, Number maximum = std::numeric_limits<Number>::max()) {
  const char* value = lookup(name);
  if (!value) return;
  std::string_view text(value);
  Number parsed{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // from_chars reads "nan" and "inf" as numbers; NaN also passes every comparison below.
  bool finite = true;
  if constexpr (std::is_floating_point_v<Number>) finite = std::isfinite(parsed);
  if (error != std::errc() || end != text.data() + text.size() || !finite || parsed < minimum || parsed > maximum)
    throw SettingsError(std::string("setting ") + name + " must be " + allowed_values(minimum, maximum) + ", not \"" +
                        value + "\"");
  out = parsed;
}

// The user's home directory from the user database, for a process started without HOME (by a
// service manager or `env -i`); empty when there is none.
std::string home_of_user() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/')
    return {};
  return found->pw_dir;
}

// Never a relative path: that would put the log into whichever project drovik starts in.
std::string default_log_file() {
  // A relative XDG_STATE_HOME is to be ignored, as the XDG base directory rules have it.
  if (const char* state = lookup("XDG_STATE_HOME"); state && state[0] == '/')
    return std::string(state) + "/drovik/drovik.log";
  std::string home;
  if (const char* from_environment = lookup("HOME"); from_environment && from_environment[0] == '/')
    home = from_environment;
  else
    home = home_of_user();
  if (home.empty())
    throw SettingsError(
        "setting DROVIK_LOG_FILE must name the process log: HOME is not set and the user has no home directory");
  return home + "/.local/state/drovik/drovik.log";
}

// An emulator address is written into URLs and into the sign-in page: host and port only.
std::string read_emulator_host(const char* name) {
  const char* value = lookup(name);
  if (!value) return {};
  std::string_view text(value);
  std::size_t colon = text.rfind(':');
  bool valid = colon != std::string_view::npos && colon > 0 && colon + 1 < text.size();
  for (std::size_t i = 0; valid && i < text.size(); ++i) {
    char c = text[i];
    bool host_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '-' || c == '[' || c == ']' || c == ':';
    valid = i > colon ? (c >= '0' && c <= '9') : host_char;
  }
  if (!valid) throw SettingsError(std::string("setting ") + name + " must be host:port, not \"" + value + "\"");
  return std::string(text);
}

}  // namespace

Settings read_settings_from_environment() {
  Settings s;
  read("DROVIK_APP_CONFIG_FILE", s.APP_CONFIG_FILE);
  read("DROVIK_LOGGING_LEVEL", s.LOGGING_LEVEL);
  read("DROVIK_LOG_FILE", s.LOG_FILE);
  // A relative name would put the log into whichever project drovik starts in.
  if (!s.LOG_FILE.empty() && s.LOG_FILE.front() != '/')
    throw SettingsError("setting DROVIK_LOG_FILE must be an absolute path, not \"" + s.LOG_FILE + "\"");
  if (s.LOG_FILE.empty()) s.LOG_FILE = default_log_file();
  read("DROVIK_LOCAL_PORT", s.LOCAL_PORT, 1, 65535);
  read("DROVIK_LOGIN_TIMEOUT_SECONDS", s.LOGIN_TIMEOUT_SECONDS, 1);
  read("DROVIK_GA_MEASUREMENT_ID", s.GA_MEASUREMENT_ID);
  read("DROVIK_GA_API_SECRET", s.GA_API_SECRET);
  read("DROVIK_SUMMARISER_MAX_WORKERS", s.SUMMARISER_MAX_WORKERS, 1, kMaxSummariserWorkers);
  read("DROVIK_SUMMARISER_MAX_RETRIES", s.SUMMARISER_MAX_RETRIES, 1);
  read("DROVIK_SUMMARISER_RATE_LIMIT_DELAY", s.SUMMARISER_RATE_LIMIT_DELAY, 0.0);
  read("DROVIK_FILE_BATCH_TOKEN_LIMIT", s.FILE_BATCH_TOKEN_LIMIT, 1);
  read("DROVIK_CODEBASE_SUMMARIES_DB", s.CODEBASE_SUMMARIES_DB);
  read("DROVIK_ENCODINGS_DIR", s.ENCODINGS_DIR);
  read("DROVIK_DOCS_HOST", s.DOCS_HOST);
  read("DROVIK_GEMINI_BASE_URL", s.GEMINI_BASE_URL);
  read("DROVIK_OPENAI_BASE_URL", s.OPENAI_BASE_URL);
  read("DROVIK_ANTHROPIC_BASE_URL", s.ANTHROPIC_BASE_URL);
  read("DROVIK_IDENTITY_BASE_URL", s.IDENTITY_BASE_URL);
  read("DROVIK_TOKEN_BASE_URL", s.TOKEN_BASE_URL);
  read("DROVIK_FIRESTORE_BASE_URL", s.FIRESTORE_BASE_URL);
  read("DROVIK_ANALYTICS_BASE_URL", s.ANALYTICS_BASE_URL);
  read("DROVIK_PACKAGE_INDEX_URL", s.PACKAGE_INDEX_URL);
  read("DROVIK_CA_BUNDLE", s.CA_BUNDLE);
  read("DROVIK_MODEL_GPT_4O_MINI", s.MODEL_GPT_4O_MINI);
  read("DROVIK_MODEL_GPT_4_1_MINI", s.MODEL_GPT_4_1_MINI);
  read("DROVIK_MODEL_GEMINI_2_5_PRO_PREVIEW", s.MODEL_GEMINI_2_5_PRO_PREVIEW);
  read("DROVIK_MODEL_O4_MINI", s.MODEL_O4_MINI);
  read("DROVIK_MODEL_CLAUDE_SONNET_4", s.MODEL_CLAUDE_SONNET_4);
  read("DROVIK_SIGNIN_SCRIPTS_BASE_URL", s.SIGNIN_SCRIPTS_BASE_URL);

  // The emulators stand in for the hosted services unless a base address is given outright.
  // With only the identity emulator, documents go to it too and are refused there: a demo
  // project has no hosted documents, and nothing may leave the machine for them.
  s.AUTH_EMULATOR_HOST = read_emulator_host("FIREBASE_AUTH_EMULATOR_HOST");
  s.FIRESTORE_EMULATOR_HOST = read_emulator_host("FIRESTORE_EMULATOR_HOST");
  if (!s.AUTH_EMULATOR_HOST.empty()) {
    if (!lookup("DROVIK_IDENTITY_BASE_URL"))
      s.IDENTITY_BASE_URL = "http://" + s.AUTH_EMULATOR_HOST + "/identitytoolkit.googleapis.com";
    if (!lookup("DROVIK_TOKEN_BASE_URL"))
      s.TOKEN_BASE_URL = "http://" + s.AUTH_EMULATOR_HOST + "/securetoken.googleapis.com";
    if (s.FIRESTORE_EMULATOR_HOST.empty() && !lookup("DROVIK_FIRESTORE_BASE_URL"))
      s.FIRESTORE_BASE_URL = "http://" + s.AUTH_EMULATOR_HOST + "/no-document-emulator";
  }
  if (!s.FIRESTORE_EMULATOR_HOST.empty() && !lookup("DROVIK_FIRESTORE_BASE_URL"))
    s.FIRESTORE_BASE_URL = "http://" + s.FIRESTORE_EMULATOR_HOST;
  return s;
}

namespace {
Settings current_settings;
std::once_flag settings_read;
}  // namespace

const Settings& settings() {
  std::call_once(settings_read, [] { current_settings = read_settings_from_environment(); });
  return current_settings;
}

void replace_settings_for_testing(Settings replacement) {
  settings();
  current_settings = std::move(replacement);
}

App& get_app() {
  App* app = running_app.load(std::memory_order_acquire);
  if (!app) throw std::logic_error("no application is running");
  return *app;
}

void set_app(App* app) { running_app.store(app, std::memory_order_release); }

}  // namespace drovik
