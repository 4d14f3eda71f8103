#include "backend/cloud_profile.h"

#include <deque>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "temp_dir.h"

namespace drovik {
namespace {

using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;

const char* const kVariables[] = {
    "DROVIK_FIREBASE_API_KEY",        "DROVIK_FIREBASE_AUTH_DOMAIN",         "DROVIK_FIREBASE_PROJECT_ID",
    "DROVIK_FIREBASE_STORAGE_BUCKET", "DROVIK_FIREBASE_MESSAGING_SENDER_ID", "DROVIK_FIREBASE_APP_ID",
    "DROVIK_FIREBASE_MEASUREMENT_ID"};

const char* const kFullFile =
    "apiKey: AIzaFileKey\n"
    "authDomain: demo.firebaseapp.com\n"
    "projectId: demo-project\n"
    "storageBucket: demo.appspot.com\n"
    "messagingSenderId: 000123\n"
    "appId: \"1:000123:web:abc\"\n"
    "measurementId: G-FILE\n";

// Each test sees only the backend file and variables it sets, never the machine's own.
class CloudProfileTest : public ::testing::Test {
 protected:
  CloudProfileTest() {
    for (const char* name : kVariables) cleared_.emplace_back(name, "");
    cleared_.emplace_back("DROVIK_BACKEND_CONFIG", (dir_.path() / "backend.yaml").string());
    replace_settings_for_testing(Settings{});  // no emulator, whatever the machine has
  }
  void write_file(const std::string& text) { dir_.write("backend.yaml", text); }

  TempDir dir_;
  std::deque<ScopedEnv> cleared_;
};

TEST_F(CloudProfileTest, FileGivesTheSevenEntriesInOrder) {
  write_file(kFullFile);
  CloudProfile profile = load_cloud_profile();
  EXPECT_EQ(profile.CLOUD_PROFILE.dump(),
            R"({"apiKey":"AIzaFileKey","authDomain":"demo.firebaseapp.com","projectId":"demo-project",)"
            R"("storageBucket":"demo.appspot.com","messagingSenderId":"000123","appId":"1:000123:web:abc",)"
            R"("measurementId":"G-FILE"})");
  EXPECT_EQ(profile.FIREBASE_API_KEY, "AIzaFileKey");
  EXPECT_EQ(profile.FIREBASE_AUTH_DOMAIN, "demo.firebaseapp.com");
  EXPECT_EQ(profile.FIREBASE_PROJECT_ID, "demo-project");
  EXPECT_EQ(profile.FIREBASE_STORAGE_BUCKET, "demo.appspot.com");
  EXPECT_EQ(profile.FIREBASE_MESSAGING_SENDER_ID, "000123");  // text, as written
  EXPECT_EQ(profile.FIREBASE_APP_ID, "1:000123:web:abc");
  EXPECT_EQ(profile.GA_MEASUREMENT_ID, "G-FILE");
}

TEST_F(CloudProfileTest, EnvironmentOverridesTheFileKeyByKey) {
  write_file(kFullFile);
  ScopedEnv key("DROVIK_FIREBASE_API_KEY", "AIzaEnvKey");
  ScopedEnv project("DROVIK_FIREBASE_PROJECT_ID", "env-project");
  CloudProfile profile = load_cloud_profile();
  EXPECT_EQ(profile.FIREBASE_API_KEY, "AIzaEnvKey");
  EXPECT_EQ(profile.CLOUD_PROFILE["projectId"], "env-project");
  EXPECT_EQ(profile.FIREBASE_AUTH_DOMAIN, "demo.firebaseapp.com");
}

TEST_F(CloudProfileTest, EnvironmentAloneIsEnough) {
  std::deque<ScopedEnv> set;
  for (const char* name : kVariables) set.emplace_back(name, std::string("v-") + name);
  CloudProfile profile = load_cloud_profile();  // no file at all
  EXPECT_EQ(profile.GA_MEASUREMENT_ID, "v-DROVIK_FIREBASE_MEASUREMENT_ID");
  EXPECT_EQ(profile.CLOUD_PROFILE.size(), 7u);
}

TEST_F(CloudProfileTest, AnyMissingEntryStopsWithOneLineNamingIt) {
  const char* keys[] = {"apiKey", "authDomain",   "projectId", "storageBucket", "messagingSenderId",
                        "appId",  "measurementId"};
  for (int skipped = 0; skipped < 7; ++skipped) {
    std::string text;
    std::string line;
    std::istringstream lines(kFullFile);
    for (int i = 0; std::getline(lines, line); ++i)
      if (i != skipped) text += line + "\n";
    write_file(text);
    try {
      load_cloud_profile();
      ADD_FAILURE() << "loaded without " << keys[skipped];
    } catch (const SettingsError& e) {
      std::string message = e.what();
      EXPECT_THAT(message, HasSubstr(std::string(keys[skipped]) + " is missing"));
      EXPECT_THAT(message, HasSubstr(kVariables[skipped]));
      EXPECT_THAT(message, HasSubstr("backend.yaml"));
      EXPECT_EQ(message.find('\n'), std::string::npos);
    }
  }
}

// A deployment without a backend runs without sign-in rather than not at all.
TEST_F(CloudProfileTest, NothingGivenAnywhereIsNoBackend) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
  };
  const Case cases[] = {{"no file", nullptr}, {"an empty file", ""}, {"comments only", "# later\n"}};
  ScopedEnv set_but_empty("DROVIK_FIREBASE_API_KEY", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() / "backend.yaml");
    if (c.file) write_file(c.file);
    CloudProfile profile = load_cloud_profile();
    EXPECT_FALSE(profile.configured);
    EXPECT_TRUE(profile.CLOUD_PROFILE.empty());
    EXPECT_EQ(profile.FIREBASE_API_KEY, "");
  }
  EXPECT_TRUE(make_cloud_profile("", "", "", "", "", "", "").configured) << "given, even if empty";
}

TEST_F(CloudProfileTest, PartOfTheSevenStopsWithOneLineNamingEveryMissingOne) {
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::pair<const char*, const char*>> environment;
    std::vector<std::string> named;
    std::vector<std::string> not_named;
  };
  const std::vector<Case> cases = {
      {"two in the file",
       "apiKey: k\nprojectId: p\n",
       {},
       {"authDomain, storageBucket, messagingSenderId, appId and measurementId are missing",
        "DROVIK_FIREBASE_AUTH_DOMAIN", "DROVIK_FIREBASE_MEASUREMENT_ID", "backend.yaml"},
       {"apiKey", "projectId", "DROVIK_FIREBASE_API_KEY"}},
      {"one in the environment",
       "",
       {{"DROVIK_FIREBASE_APP_ID", "a"}},
       {"apiKey, authDomain, projectId, storageBucket, messagingSenderId and measurementId are missing",
        "DROVIK_FIREBASE_API_KEY"},
       {"appId", "DROVIK_FIREBASE_APP_ID"}},
      {"file and environment together miss one",
       "apiKey: k\nauthDomain: d\nprojectId: p\n",
       {{"DROVIK_FIREBASE_STORAGE_BUCKET", "b"},
        {"DROVIK_FIREBASE_MESSAGING_SENDER_ID", "1"},
        {"DROVIK_FIREBASE_APP_ID", "a"}},
       {"backend setting measurementId is missing: set DROVIK_FIREBASE_MEASUREMENT_ID or add it to"},
       {"apiKey"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.file);
    std::deque<ScopedEnv> set;
    for (const auto& [name, value] : c.environment) set.emplace_back(name, value);
    try {
      load_cloud_profile();
      ADD_FAILURE() << "loaded";
    } catch (const SettingsError& e) {
      std::string message = e.what();
      for (const std::string& text : c.named) EXPECT_THAT(message, HasSubstr(text));
      for (const std::string& text : c.not_named) EXPECT_THAT(message, ::testing::Not(HasSubstr(text)));
      EXPECT_EQ(message.find('\n'), std::string::npos);
    }
  }
}

TEST_F(CloudProfileTest, WhatIsMissingNamesTheSevenAndTheFile) {
  std::string text = missing_backend_settings();
  for (const char* key : {"apiKey", "authDomain", "projectId", "storageBucket", "messagingSenderId", "appId",
                          "measurementId", "DROVIK_FIREBASE_", "backend.yaml"})
    EXPECT_THAT(text, HasSubstr(key));
}

TEST_F(CloudProfileTest, WithAnEmulatorMissingEntriesTakeTheDemoProject) {
  write_file("apiKey: AIzaFileKey\n");
  for (const char* which : {"auth", "documents"}) {
    Settings s;
    (std::string(which) == "auth" ? s.AUTH_EMULATOR_HOST : s.FIRESTORE_EMULATOR_HOST) = "127.0.0.1:9099";
    replace_settings_for_testing(s);
    CloudProfile profile = load_cloud_profile();
    EXPECT_EQ(profile.FIREBASE_API_KEY, "AIzaFileKey");  // given: kept
    EXPECT_EQ(profile.FIREBASE_PROJECT_ID, "demo-drovik");
    EXPECT_EQ(profile.FIREBASE_AUTH_DOMAIN, "demo-drovik.firebaseapp.com");
    EXPECT_EQ(profile.CLOUD_PROFILE.size(), 7u);
  }
  replace_settings_for_testing(Settings{});
  EXPECT_THROW(load_cloud_profile(), SettingsError);
}

TEST_F(CloudProfileTest, ValuesAreNotChecked) {
  write_file(
      "apiKey: ''\nauthDomain: x\nprojectId: PLACEHOLDER\nstorageBucket: x\nmessagingSenderId: x\nappId: x\n"
      "measurementId: x\n");
  CloudProfile profile = load_cloud_profile();
  EXPECT_EQ(profile.FIREBASE_API_KEY, "");
  EXPECT_EQ(profile.FIREBASE_PROJECT_ID, "PLACEHOLDER");
}

TEST_F(CloudProfileTest, AnUnusableFileIsReportedAsSuch) {
  struct Case {
    const char* text;
    const char* says;
  };
  const Case cases[] = {
      {"apiKey: [unclosed\n", "not valid YAML"},
      {",", "not valid YAML at line 1, column 1: unexpected \",\""},
      {"apiKey: a\n---\napiKey: b\n", "not valid YAML at line 2, column 1: expected a single document"},
      {"- a\n- b\n", "must hold a mapping"},
      {"apiKey:\n  nested: 1\n", "single value"}};
  for (const Case& c : cases) {
    write_file(c.text);
    try {
      load_cloud_profile();
      ADD_FAILURE() << "loaded " << c.text;
    } catch (const SettingsError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.says));
    }
  }
}

TEST_F(CloudProfileTest, NullValueCountsAsMissing) {
  write_file(
      "apiKey:\nauthDomain: x\nprojectId: x\nstorageBucket: x\nmessagingSenderId: x\nappId: x\n"
      "measurementId: x\n");
  EXPECT_THROW(load_cloud_profile(), SettingsError);
}

}  // namespace
}  // namespace drovik
