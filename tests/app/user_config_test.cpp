#include "app/user_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/utils.h"
#include "temp_dir.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class UserConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s = read_settings_from_environment();
    s.APP_CONFIG_FILE = ".drovik.yaml";
    replace_settings_for_testing(s);
  }
  fs::path file() const { return home.path() / ".drovik.yaml"; }
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
  }

  TempDir home;
  ScopedEnv home_variable{"HOME", home.path().string()};
};

TEST_F(UserConfig, PathIsTheSettingUnderHome) {
  EXPECT_EQ(user_config_path(), file());
  Settings s = settings();
  s.APP_CONFIG_FILE = "sub/config.yaml";
  replace_settings_for_testing(s);
  EXPECT_EQ(user_config_path(), home.path() / "sub" / "config.yaml");
}

TEST_F(UserConfig, ReadingWhatCountsAsNoConfiguration) {
  EXPECT_TRUE(read_user_config().is_null()) << "no file";
  for (const char* text : {"", "  \n\n\t ", "# only a comment\n   # and another\n"}) {
    home.write(".drovik.yaml", text);
    EXPECT_TRUE(read_user_config().is_null()) << "\"" << text << "\"";
  }
}

TEST_F(UserConfig, ReadingAMappingKeepsEveryKey) {
  home.write(".drovik.yaml", "login:\n  token: abc\n  auto: false\nextra: [1, 2]\n");
  Json config = read_user_config();
  EXPECT_EQ(config["login"]["token"], "abc");
  EXPECT_EQ(config["login"]["auto"], false);
  EXPECT_EQ(config["extra"], Json::array({1, 2}));
}

TEST_F(UserConfig, InvalidYamlIsASyntaxError) {
  home.write(".drovik.yaml", "login: [unclosed\n  token: : :\n");
  EXPECT_THROW(read_user_config(), UserConfigSyntaxError);
}

TEST_F(UserConfig, UnreadableFilesAreOtherErrors) {
  home.write(".drovik.yaml", "login:\n  token: \xff\xfe\n");
  try {
    read_user_config();
    ADD_FAILURE() << "bytes that are not UTF-8 were read";
  } catch (const UserConfigSyntaxError&) {
    ADD_FAILURE() << "bytes that are not UTF-8 were taken for a YAML error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("UTF-8"), std::string::npos) << error.what();
  }
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_THROW(
      {
        try {
          read_user_config();
        } catch (const UserConfigSyntaxError&) {
          FAIL() << "a directory was taken for a YAML error";
        }
      },
      std::runtime_error);
}

TEST_F(UserConfig, WrittenOwnerOnlyAndReadBack) {
  Json config = {{"login", {{"token", nullptr}, {"auto", true}}}, {"other", "kept"}};
  write_user_config(config);
  EXPECT_EQ(mode_of(file()), 0600u);
  Json back = read_user_config();
  EXPECT_EQ(back, config);
  ASSERT_TRUE(back["login"].contains("token")) << "a null token must stay a present key";
}

TEST_F(UserConfig, AWiderOldFileBecomesOwnerOnly) {
  home.write(".drovik.yaml", "login: {}\n");
  fs::permissions(file(), fs::perms(0644));
  write_user_config(Json{{"login", {{"token", "secret"}}}});
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(UserConfig, AFailedWriteLeavesNothingBehind) {
  // A directory where the file should be: the new file cannot take its place.
  fs::create_directories(file() / "inside");
  EXPECT_THROW(write_user_config(Json{{"login", {{"token", "t"}}}}), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
  for (const auto& entry : fs::directory_iterator(home.path()))
    EXPECT_EQ(entry.path().filename(), ".drovik.yaml") << "left behind: " << entry.path();
}

TEST_F(UserConfig, NoDirectoryIsCreated) {
  Settings s = settings();
  s.APP_CONFIG_FILE = "missing/config.yaml";
  replace_settings_for_testing(s);
  EXPECT_THROW(write_user_config(Json{{"login", Json::object()}}), std::runtime_error);
  EXPECT_FALSE(fs::exists(home.path() / "missing"));
}

TEST_F(UserConfig, ALinkedFileStaysALink) {
  fs::path target = home.write("dotfiles/drovik.yaml", "login: {}\n");
  fs::create_symlink(target, file());
  write_user_config(Json{{"login", {{"auto", false}}}});
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
  EXPECT_EQ(parse_yaml(std::string(std::istreambuf_iterator<char>(std::ifstream(target).rdbuf()), {})),
            (Json{{"login", {{"auto", false}}}}));
}

}  // namespace
}  // namespace drovik
