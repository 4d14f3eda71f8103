/*
 * Tests read_settings_from_environment: its defaults, values taken from variables, refusal of
 * malformed or out-of-range numbers with a SettingsError that quotes the accepted range, where the
 * log file goes, and emulator hosts that redirect the service base URLs. It also tests that
 * get_app throws once set_app has cleared the app. Each ScopedEnv sets a variable for its own
 * scope, so one case's environment is undone before the next case runs.
 */
#include "base/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace drovik {
namespace {

using testing::ScopedEnv;

TEST(Settings, DefaultsHoldWithoutEnvironment) {
  Settings s = read_settings_from_environment();
  EXPECT_EQ(s.APP_CONFIG_FILE, ".drovik.yaml");
  EXPECT_GT(s.SUMMARISER_MAX_WORKERS, 0);
  EXPECT_EQ(s.CODEBASE_SUMMARIES_DB, ".drovik/summaries.db");
}

TEST(Settings, EnvironmentOverrides) {
  ScopedEnv port("DROVIK_LOCAL_PORT", "9001");
  ScopedEnv base("DROVIK_GEMINI_BASE_URL", "http://127.0.0.1:1");
  ScopedEnv delay("DROVIK_SUMMARISER_RATE_LIMIT_DELAY", "0.25");
  Settings s = read_settings_from_environment();
  EXPECT_EQ(s.LOCAL_PORT, 9001);
  EXPECT_EQ(s.GEMINI_BASE_URL, "http://127.0.0.1:1");
  EXPECT_DOUBLE_EQ(s.SUMMARISER_RATE_LIMIT_DELAY, 0.25);
}

// Each refusal says which values the setting takes, with its bounds written as a person
// would write them, whatever was wrong with the value given.
TEST(Settings, MalformedNumbersAreRefusedWithTheValuesTheSettingTakes) {
  struct Bad {
    const char* name;
    const char* value;
  };
  // The wording of each variable's accepted values must appear whatever was wrong with the value,
  // whether unparsable, trailing text, out of range or not finite; e.g. DROVIK_LOCAL_PORT=12x
  // gives: setting DROVIK_LOCAL_PORT must be a whole number from 1 to 65535, not "12x".
  const std::map<std::string, std::string> takes{
      {"DROVIK_LOCAL_PORT", "a whole number from 1 to 65535"},
      {"DROVIK_SUMMARISER_RATE_LIMIT_DELAY", "a number of at least 0"},
      {"DROVIK_LOGIN_TIMEOUT_SECONDS", "a whole number from 1 to 2147483647"},
      {"DROVIK_SUMMARISER_MAX_WORKERS", "a whole number from 1 to 256"},
  };
  for (const Bad& bad : std::initializer_list<Bad>{
           {"DROVIK_LOCAL_PORT", "abc"},
           {"DROVIK_LOCAL_PORT", "12x"},
           {"DROVIK_LOCAL_PORT", "0"},
           {"DROVIK_LOCAL_PORT", "-3"},
           {"DROVIK_LOCAL_PORT", "70000"},
           {"DROVIK_SUMMARISER_RATE_LIMIT_DELAY", "nan"},
           {"DROVIK_SUMMARISER_RATE_LIMIT_DELAY", "NaN"},
           {"DROVIK_SUMMARISER_RATE_LIMIT_DELAY", "-nan"},
           {"DROVIK_SUMMARISER_RATE_LIMIT_DELAY", "inf"},
           {"DROVIK_SUMMARISER_RATE_LIMIT_DELAY", "infinity"},
           {"DROVIK_SUMMARISER_RATE_LIMIT_DELAY", "-inf"},
           {"DROVIK_SUMMARISER_RATE_LIMIT_DELAY", "1e999"},
           {"DROVIK_SUMMARISER_RATE_LIMIT_DELAY", "-0.5"},
           {"DROVIK_SUMMARISER_RATE_LIMIT_DELAY", "-1"},
           {"DROVIK_LOGIN_TIMEOUT_SECONDS", "99999999999"},  // beyond the type: not "at least 1"
           {"DROVIK_LOGIN_TIMEOUT_SECONDS", "0"},
           {"DROVIK_SUMMARISER_MAX_WORKERS", "2000"},  // a thread each
           {"DROVIK_SUMMARISER_MAX_WORKERS", "0"},
       }) {
    ScopedEnv variable(bad.name, bad.value);
    try {
      // Reaching ADD_FAILURE means the value was taken; only SettingsError is caught, so any other
      // exception escapes and fails the test.
      read_settings_from_environment();
      ADD_FAILURE() << bad.name << "=" << bad.value << " was accepted";
    } catch (const SettingsError& error) {
      EXPECT_EQ(error.what(),
                "setting " + std::string(bad.name) + " must be " + takes.at(bad.name) + ", not \"" + bad.value + "\"");
    }
  }
}

// The process log goes where the settings say, never into the project drovik starts in.
TEST(Settings, TheLogFileIsNeverRelative) {
  {
    ScopedEnv file("DROVIK_LOG_FILE", "logs/drovik.log");
    try {
      read_settings_from_environment();
      ADD_FAILURE() << "a relative DROVIK_LOG_FILE was accepted";
    } catch (const SettingsError& error) {
      EXPECT_STREQ(error.what(), "setting DROVIK_LOG_FILE must be an absolute path, not \"logs/drovik.log\"");
    }
  }
  // From here DROVIK_LOG_FILE is empty, so the default path applies, and XDG_STATE_HOME holds a
  // relative value, which the expected paths show is passed over in favour of HOME's .local/state.
  ScopedEnv no_file("DROVIK_LOG_FILE", "");
  ScopedEnv state("XDG_STATE_HOME", "state");
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(read_settings_from_environment().LOG_FILE, "/home/someone/.local/state/drovik/drovik.log");
  }
  // Without a usable HOME the user's home directory comes from the user database.
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_TRUE(user && user->pw_dir && user->pw_dir[0] == '/') << "the test's user has no home directory";
  const std::string from_user_database = std::string(user->pw_dir) + "/.local/state/drovik/drovik.log";
  // An empty HOME, a relative HOME and an unset HOME must each give the same path built from the
  // user database entry.
  for (const char* home_value : std::initializer_list<const char*>{"", "relative/home", nullptr}) {
    SCOPED_TRACE(home_value ? "HOME=\"" + std::string(home_value) + "\"" : std::string("HOME unset"));
    // The unset case also goes through ScopedEnv, which holds HOME for the iteration, and then
    // removes the variable with unsetenv.
    ScopedEnv home("HOME", home_value ? home_value : "");
    if (!home_value) ::unsetenv("HOME");
    EXPECT_EQ(read_settings_from_environment().LOG_FILE, from_user_database);
  }
}

// The inclusive ends of the ranges that the refusal messages quote: 65535, 256 and 2147483647 are
// taken, and a delay of exactly 0 meets "at least 0".
TEST(Settings, NumbersAtTheirBoundsAreTaken) {
  ScopedEnv port("DROVIK_LOCAL_PORT", "65535");
  ScopedEnv workers("DROVIK_SUMMARISER_MAX_WORKERS", "256");
  ScopedEnv delay("DROVIK_SUMMARISER_RATE_LIMIT_DELAY", "0");
  ScopedEnv timeout("DROVIK_LOGIN_TIMEOUT_SECONDS", "2147483647");
  Settings s = read_settings_from_environment();
  EXPECT_EQ(s.LOCAL_PORT, 65535);
  EXPECT_EQ(s.SUMMARISER_MAX_WORKERS, 256);
  EXPECT_EQ(s.SUMMARISER_RATE_LIMIT_DELAY, 0.0);
  EXPECT_EQ(s.LOGIN_TIMEOUT_SECONDS, 2147483647);
}

TEST(Settings, EmulatorHostsPointTheServicesAtThem) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> environment;
    std::string identity, token, documents;
  };
  // An auth emulator host alone sends identity and token to that host but points documents at a
  // no-document-emulator path on it. A documents host of its own is used as given.
  // DROVIK_IDENTITY_BASE_URL beats the emulator for identity only. With nothing set, the https
  // defaults apply.
  const Case cases[] = {
      {{{"FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:9099"}},
       "http://127.0.0.1:9099/identitytoolkit.googleapis.com",
       "http://127.0.0.1:9099/securetoken.googleapis.com",
       "http://127.0.0.1:9099/no-document-emulator"},  // never the hosted service for a demo project
      {{{"FIREBASE_AUTH_EMULATOR_HOST", "localhost:1"}, {"FIRESTORE_EMULATOR_HOST", "[::1]:8080"}},
       "http://localhost:1/identitytoolkit.googleapis.com",
       "http://localhost:1/securetoken.googleapis.com",
       "http://[::1]:8080"},
      {{{"FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:9099"}, {"DROVIK_IDENTITY_BASE_URL", "http://127.0.0.1:5"}},
       "http://127.0.0.1:5",
       "http://127.0.0.1:9099/securetoken.googleapis.com",
       "http://127.0.0.1:9099/no-document-emulator"},
      {{},
       "https://identitytoolkit.googleapis.com",
       "https://securetoken.googleapis.com",
       "https://firestore.googleapis.com"},
  };
  for (const Case& c : cases) {
    // The vector keeps every ScopedEnv of a case alive until the iteration ends, so all of the
    // case's variables are set together while the settings are read.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [name, value] : c.environment) set.push_back(std::make_unique<ScopedEnv>(name, value));
    Settings s = read_settings_from_environment();
    EXPECT_EQ(s.IDENTITY_BASE_URL, c.identity);
    EXPECT_EQ(s.TOKEN_BASE_URL, c.token);
    EXPECT_EQ(s.FIRESTORE_BASE_URL, c.documents);
  }
}

TEST(Settings, EmulatorHostsMustBeHostAndPort) {
  // Each value must be a bare host and port, so schemes, missing or non-numeric ports, spaces,
  // paths, an empty host and quote or markup characters must all be refused.
  for (const char* bad :
       {"http://127.0.0.1:9099", "127.0.0.1", "127.0.0.1:", "host:port", "a b:1", "h:1/x", ":1", "h\"</script>:1"}) {
    ScopedEnv host("FIREBASE_AUTH_EMULATOR_HOST", bad);
    EXPECT_THROW(read_settings_from_environment(), SettingsError) << bad;
    // Clearing the auth host means the second check can fail only on the documents host.
    ScopedEnv unset_auth("FIREBASE_AUTH_EMULATOR_HOST", "");
    ScopedEnv documents("FIRESTORE_EMULATOR_HOST", bad);
    EXPECT_THROW(read_settings_from_environment(), SettingsError) << bad;
  }
}

TEST(GetApp, ThrowsWhenNoneRuns) {
  // Clearing the app first makes the no-app path hold whatever an earlier test installed.
  set_app(nullptr);
  EXPECT_THROW(get_app(), std::logic_error);
}

}  // namespace
}  // namespace drovik
