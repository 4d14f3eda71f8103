#include "base/env.h"

#include <gtest/gtest.h>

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

TEST(Settings, MalformedNumbersAreRefused) {
  for (const char* bad : {"abc", "12x", "0", "-3", "70000"}) {
    ScopedEnv port("DROVIK_LOCAL_PORT", bad);
    EXPECT_THROW(read_settings_from_environment(), SettingsError) << bad;
  }
}

TEST(GetApp, ThrowsWhenNoneRuns) {
  set_app(nullptr);
  EXPECT_THROW(get_app(), std::logic_error);
}

}  // namespace
}  // namespace drovik
