// The default project configuration and the writer of ".drovik/config.yaml".
#include "init/starter_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/project_config.h"
#include "base/yaml.h"
#include "fake_app.h"
#include "init/starter_profile.h"
#include "temp_dir.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeApp;
using testing::ScopedCwd;
using testing::TempDir;

// Raw bytes of the file. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Converts a JSON list of strings into a vector. Any non-string element throws from get.
std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  for (const Json& value : list) out.push_back(value.get<std::string>());
  return out;
}

const std::vector<std::string> kCreatedLines = {
    "\nCreated .drovik/config.yaml",
    "You may edit this file to customise the files drovik will consider or ignore.",
    "Run /init again if you modify this file.",
};

class StarterWriter : public ::testing::Test {
 protected:
  // Also checks that every printed entry is green.
  std::vector<std::string> printed() const {
    std::vector<std::string> out;
    for (const auto& entry : app.entries()) {
      EXPECT_EQ(entry.style, "green") << entry.text;
      out.push_back(entry.text);
    }
    return out;
  }
  fs::path config() const { return dir.path() / ".drovik" / "config.yaml"; }

  TempDir dir;
  ScopedCwd cwd{dir.path()};
  FakeApp app;
};

TEST(StarterProfile, ListsKeepTheirOrderAndTheOneRepeatedPattern) {
  const ProjectConfigLists& lists = starter_profile();
  // The extensions are 128 distinct entries. The ignore list has 96 entries but only 95 distinct
  // ones, because ".gradle/" appears at both index 67 and index 88.
  ASSERT_EQ(lists.extensions.size(), 128u);
  EXPECT_EQ(lists.extensions.front(), ".html");
  EXPECT_EQ(lists.extensions.back(), "pyproject.toml");
  EXPECT_EQ(std::set<std::string>(lists.extensions.begin(), lists.extensions.end()).size(), 128u);
  ASSERT_EQ(lists.ignore.size(), 96u);
  EXPECT_EQ(lists.ignore.front(), ".git/");
  EXPECT_EQ(lists.ignore.back(), "dump.rdb");
  EXPECT_EQ(lists.ignore[67], ".gradle/");
  EXPECT_EQ(lists.ignore[88], ".gradle/");
  EXPECT_EQ(std::set<std::string>(lists.ignore.begin(), lists.ignore.end()).size(), 95u);
}

TEST_F(StarterWriter, WritesTheDefaultsByteForByteAndTheLoaderReadsThemBack) {
  starter_writer(app);
  // The golden copy of the file is read from the directory named by this environment variable.
  const char* data = std::getenv("DROVIK_TEST_DATA");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(slurp(config()), slurp(fs::path(data) / "default_config.yaml"));
  EXPECT_EQ(printed(), kCreatedLines);

  Json loaded = load_project_config();
  // The loader keeps key order, so "extensions" comes first, as written.
  EXPECT_EQ(loaded.items().begin().key(), "extensions");
  EXPECT_EQ(texts(loaded["extensions"]), starter_profile().extensions);
  EXPECT_EQ(texts(loaded["ignore"]), starter_profile().ignore);
  // Nothing but the file is left in the directory (no temporary beside it).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / ".drovik"), fs::directory_iterator()), 1);
}

TEST_F(StarterWriter, AnythingAlreadyThereIsKeptAndNothingIsPrinted) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> prepare;
  };
  // Anything already at the path counts as the user's own and is left alone, including an empty
  // file, a directory and a dangling link.
  const std::vector<Case> cases = {
      {"an edited file", [](const fs::path& f) { std::ofstream(f) << "extensions:\n- .cpp\n"; }},
      {"an emptied file", [](const fs::path& f) { std::ofstream{f}; }},
      {"a directory named config.yaml", [](const fs::path& f) { fs::create_directory(f); }},
      {"a dangling link", [](const fs::path& f) { fs::create_symlink("nowhere.yaml", f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / ".drovik");
    fs::create_directory(dir.path() / ".drovik");
    c.prepare(config());
    // symlink_status looks at the link itself, so a dangling link is compared as a link.
    const fs::file_type type = fs::symlink_status(config()).type();
    const std::string before = fs::is_regular_file(config()) ? slurp(config()) : "";
    FakeApp quiet;
    starter_writer(quiet);
    EXPECT_TRUE(quiet.entries().empty());
    EXPECT_EQ(fs::symlink_status(config()).type(), type);
    if (type == fs::file_type::regular) {
      EXPECT_EQ(slurp(config()), before);
    }
  }
}

TEST_F(StarterWriter, ASecondCallLeavesTheFirstFileAlone) {
  fs::create_directory(dir.path() / ".drovik");  // an existing directory without the file
  starter_writer(app);
  // A user edit after the first write. The second call must neither overwrite it nor print again.
  std::ofstream(config(), std::ios::app) << "# mine\n";
  const std::string edited = slurp(config());
  starter_writer(app);
  EXPECT_EQ(slurp(config()), edited);
  EXPECT_EQ(printed(), kCreatedLines);
}

TEST_F(StarterWriter, APlainFileNamedLikeTheDirectoryIsAnErrorAndNothingIsPrinted) {
  // The path the directory needs is taken by a plain file. The writer throws and leaves it as it
  // was.
  std::ofstream(dir.path() / ".drovik") << "not a directory";
  EXPECT_THROW(starter_writer(app), std::exception);
  EXPECT_TRUE(app.entries().empty());
  EXPECT_EQ(slurp(dir.path() / ".drovik"), "not a directory");
}

// A write that fails half-way (here: the file size limit, as a full disk would) must leave
// no file behind, or every later run would keep the torn one as the user's own.
TEST_F(StarterWriter, AWriteThatFailsHalfWayLeavesNoFile) {
  struct sigaction ignore_signal {
  }, previous{};
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
  // process.
  ignore_signal.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore_signal, &previous);
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // A 100-byte limit is far below the default file, so the write is cut off part-way.
  small.rlim_cur = 100;
  setrlimit(RLIMIT_FSIZE, &small);
  bool threw = false;
  try {
    starter_writer(app);
  } catch (const std::system_error& error) {
    threw = true;
    EXPECT_THAT(error.what(), ::testing::HasSubstr("config.yaml"));
  }
  // Limit and handler are restored before the checks, so the final write is not limited.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_TRUE(threw);
  EXPECT_TRUE(app.entries().empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(config())));
  // Neither the file nor any temporary copy remains in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / ".drovik"), fs::directory_iterator()), 0);

  starter_writer(app);  // the next run writes the whole file
  EXPECT_EQ(load_project_config()["ignore"].size(), 96u);
}

TEST(YamlScalar, EveryValueReadsBackAsTheSameText) {
  struct Case {
    std::string value;
    std::string written;
  };
  // Safe values are written plain. Values that YAML would read otherwise are single-quoted: a
  // leading "*", "~", "-" or "#", a ": ", "yes", a number, an empty string, non-ASCII text. An
  // inner single quote is doubled, and a tab needs double quotes with "\t".
  const std::vector<Case> cases = {
      {".py", ".py"},
      {"Makefile", "Makefile"},
      {".env.*", ".env.*"},
      {"npm-debug.log*", "npm-debug.log*"},
      {"*.log", "'*.log'"},
      {"*~", "'*~'"},
      {"*.py[cod]", "'*.py[cod]'"},
      {"yes", "'yes'"},
      {"1.0", "'1.0'"},
      {"~", "'~'"},
      {"", "''"},
      {"a: b", "'a: b'"},
      {"- x", "'- x'"},
      {"#x", "'#x'"},
      {"it's", "it's"},
      {"'quoted'", "'''quoted'''"},
      {"tab\there", "\"tab\\there\""},
      {"ünï", "'ünï'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(yaml_scalar(c.value), c.written);
    // Each written form must parse back to the original text.
    EXPECT_EQ(parse_yaml("- " + yaml_scalar(c.value) + "\n"), Json::array({c.value}));
  }
}

TEST(ProjectConfigYaml, ListsSitAtTheLeftMarginUnderTheirKeys) {
  // List items sit at the left margin under their key. An empty list leaves the bare key, which
  // parses as null.
  EXPECT_EQ(project_config_yaml({{".a", "B"}, {"*.c", "d/"}}), "extensions:\n- .a\n- B\nignore:\n- '*.c'\n- d/\n");
  EXPECT_EQ(project_config_yaml({{}, {}}), "extensions:\nignore:\n");
  EXPECT_EQ(parse_yaml(project_config_yaml({{}, {}})), (Json{{"extensions", nullptr}, {"ignore", nullptr}}));
}

}  // namespace
}  // namespace drovik
