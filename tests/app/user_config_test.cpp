#include "app/user_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/yaml.h"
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

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void set_config_file(const std::string& value) {
  Settings s = settings();
  s.APP_CONFIG_FILE = value;
  replace_settings_for_testing(s);
}

TEST_F(UserConfig, TheSettingMustNameAFileInsideHome) {
  for (const char* inside : {".drovik.yaml", "./.drovik.yaml", "sub/../.drovik.yaml", "a/b/c.yaml"}) {
    set_config_file(inside);
    EXPECT_NO_THROW(user_config_path()) << inside;
  }
  for (const char* outside : {"/etc/passwd", "../.drovik.yaml", "sub/../../x.yaml", "..", "", ".", "sub/..", "sub/"}) {
    set_config_file(outside);
    EXPECT_THROW(user_config_path(), SettingsError) << "\"" << outside << "\"";
  }
}

// With the setting pointing outside the home directory, nothing there is read or written.
TEST_F(UserConfig, AFileOutsideHomeIsNeverTouched) {
  TempDir elsewhere;
  const fs::path victim = elsewhere.write("system.conf", "precious: true\n");
  for (const std::string& value : {victim.string(), "../" + victim.filename().string()}) {
    ScopedEnv home_is_beside{"HOME", (elsewhere.path() / "home").string()};
    fs::create_directories(elsewhere.path() / "home");
    set_config_file(value);
    EXPECT_THROW(read_user_config(), SettingsError) << value;
    EXPECT_THROW(write_user_config(Json{{"login", {{"auto", true}}}}), SettingsError) << value;
    EXPECT_THROW(keep_user_config_copy(), SettingsError) << value;
  }
  EXPECT_EQ(read_text(victim), "precious: true\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 2);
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

// A file saved by an editor that ends lines with CR, or with CR LF, is the same mapping: YAML
// reads both as line breaks, a break inside a quoted scalar folds the same way, and tabs
// that indent a line are widened after any of them.
TEST_F(UserConfig, EveryKindOfLineEndReadsAlike) {
  const std::string lines[] = {"login:", "\ttoken: \"abc", "\t  def\"", "\tauto: false", "extra: x"};
  for (const char* end : {"\n", "\r", "\r\n"}) {
    std::string text;
    for (const std::string& line : lines) text += line + end;
    home.write(".drovik.yaml", text);
    SCOPED_TRACE(end[0] == '\n' ? "LF" : end[1] == '\n' ? "CR LF" : "CR");
    Json config = read_user_config();
    EXPECT_EQ(config, Json::parse(R"({"login": {"token": "abc def", "auto": false}, "extra": "x"})"));
  }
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

// A link whose target does not exist yet is written through, as opening it would: the
// target appears, the link stays.
TEST_F(UserConfig, ADanglingLinkGetsItsTargetWritten) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& home)> make_link;  // returns the target
  };
  const std::vector<Case> cases = {
      {"absolute target",
       [](const fs::path& home) {
         fs::create_symlink(home / "dotfiles" / "drovik.yaml", home / ".drovik.yaml");
         return home / "dotfiles" / "drovik.yaml";
       }},
      {"relative target",
       [](const fs::path& home) {
         fs::create_symlink("dotfiles/drovik.yaml", home / ".drovik.yaml");
         return home / "dotfiles" / "drovik.yaml";
       }},
      {"a link to a dangling link",
       [](const fs::path& home) {
         fs::create_symlink("dotfiles/second", home / ".drovik.yaml");
         fs::create_symlink("drovik.yaml", home / "dotfiles" / "second");
         return home / "dotfiles" / "drovik.yaml";
       }},
  };
  const Json config = {{"login", {{"auto", true}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path() / "dotfiles");
    fs::remove(file());
    fs::create_directory(home.path() / "dotfiles");
    const fs::path target = c.make_link(home.path());
    ASSERT_FALSE(fs::exists(target));
    EXPECT_TRUE(read_user_config().is_null());
    write_user_config(config);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(read_user_config(), config);
  }
}

TEST_F(UserConfig, ALinkThatCannotBeWrittenThroughIsAnError) {
  fs::create_symlink(home.path() / "missing" / "drovik.yaml", file());
  EXPECT_THROW(write_user_config(Json{{"login", Json::object()}}), std::runtime_error);
  EXPECT_FALSE(fs::exists(home.path() / "missing")) << "no directory is created";
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));

  fs::remove(file());
  fs::create_symlink(".drovik.yaml", file());  // a loop
  EXPECT_THROW(write_user_config(Json{{"login", Json::object()}}), std::runtime_error);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
}

// Every copy is a new file with the bytes of the moment; none replaces an earlier one.
TEST_F(UserConfig, CopiesAreKeptBesideTheFileOwnerOnlyAndNeverOverwritten) {
  const std::regex name(R"(\.drovik\.yaml\.invalid-[0-9]{8}T[0-9]{6}Z(-[0-9]+)?)");
  std::set<fs::path> copies;
  const std::vector<std::string> contents = {"login: [unclosed\n", "- a\n- b\n", "\xef\xbb\xbfjust text \t\r\n"};
  for (const std::string& content : contents) {
    home.write(".drovik.yaml", content);
    fs::permissions(file(), fs::perms(0644));
    const fs::path copy = keep_user_config_copy();
    EXPECT_EQ(copy.parent_path(), home.path());
    EXPECT_TRUE(std::regex_match(copy.filename().string(), name)) << copy;
    EXPECT_EQ(mode_of(copy), 0600u);
    EXPECT_TRUE(copies.insert(copy).second) << "a copy's name came twice: " << copy;
  }
  ASSERT_EQ(copies.size(), contents.size());
  std::set<std::string> kept;
  for (const fs::path& copy : copies) kept.insert(read_text(copy));
  EXPECT_EQ(kept, std::set<std::string>(contents.begin(), contents.end()));
  EXPECT_EQ(read_text(file()), contents.back()) << "the file itself is left as it is";
}

TEST_F(UserConfig, NoCopyOfAMissingFile) {
  EXPECT_THROW(keep_user_config_copy(), std::runtime_error);
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 0);
}

}  // namespace
}  // namespace drovik
