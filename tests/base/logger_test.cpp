#include "base/logger.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "base/env.h"
#include "temp_dir.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned permissions_of(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// The log holds goal texts, file paths and error texts, so no one else may read it: a new
// file, and one that was left readable by others before.
TEST(Logging, TheLogFileIsOwnerOnly) {
  TempDir dir;
  const ::mode_t old_mask = ::umask(022);
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "an older readable file" : "a new file");
    const fs::path file = dir.path() / (existed ? "old.log" : "logs/new.log");
    if (existed) {
      dir.write("old.log", "earlier line\n");
      fs::permissions(file, fs::perms(0644));
    }
    Settings s = read_settings_from_environment();
    s.LOG_FILE = file.string();
    replace_settings_for_testing(s);
    setup_logging("info");
    get_logger("logger_test")->warn("a line");
    EXPECT_EQ(permissions_of(file), 0600u);
    const std::string text = read_text(file);
    EXPECT_NE(text.find("a line"), std::string::npos);
    if (existed) {
      EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << "appended to, never truncated";
    }
  }
  ::umask(old_mask);
}

// The start-up error names the log and the setting that moves it, whatever stands in the way.
TEST(Logging, AnUnusableLogFileIsAnErrorNamingItAndItsSetting) {
  TempDir dir;
  fs::create_directory(dir.path() / "a-directory");
  dir.write("a-file", "");
  struct Case {
    std::string name;
    fs::path file;
    std::string reason;
  };
  const Case cases[] = {
      {"a directory", dir.path() / "a-directory", "Is a directory"},
      // As a read-only home would: the log's folder cannot be made (also when run as root).
      {"a folder that cannot be made", dir.path() / "a-file" / "state" / "drovik.log", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = read_settings_from_environment();
    s.LOG_FILE = c.file.string();
    replace_settings_for_testing(s);
    try {
      setup_logging("info");
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "cannot create the process log " + c.file.string() + ": " + c.reason +
                                               " (set DROVIK_LOG_FILE to put it elsewhere)");
    }
  }
}

// A page or a flood of failures may log without end: the log is bounded by one older file,
// and a file opened after a move is as private as the first.
TEST(Logging, TheLogIsRotatedIntoOneOlderOwnerOnlyFile) {
  TempDir dir;
  const ::mode_t old_mask = ::umask(022);
  const fs::path file = dir.path() / "drovik.log";
  const fs::path older = dir.path() / "drovik.1.log";
  dir.write("drovik.1.log", "left readable by an earlier version\n");
  fs::permissions(older, fs::perms(0644));
  Settings s = read_settings_from_environment();
  s.LOG_FILE = file.string();
  replace_settings_for_testing(s);
  setup_logging("info");
  EXPECT_EQ(permissions_of(older), 0600u);
  auto logger = get_logger("logger_test");
  const std::string line(1000, 'x');
  // Twelve megabytes: past the limit twice over.
  for (int i = 0; i < 12 * 1024; ++i) logger->info("{} {}", i, line);
  logger->flush();
  ::umask(old_mask);
  ASSERT_TRUE(fs::exists(older));
  EXPECT_EQ(permissions_of(file), 0600u);
  EXPECT_EQ(permissions_of(older), 0600u);
  EXPECT_LE(fs::file_size(file), 5u * 1024 * 1024);
  EXPECT_LE(fs::file_size(older), 5u * 1024 * 1024);
  EXPECT_NE(read_text(file).find(std::to_string(12 * 1024 - 1) + " xxx"), std::string::npos) << "the latest lines";
  EXPECT_EQ(read_text(older).find("left readable"), std::string::npos) << "the older file replaced";
}

}  // namespace
}  // namespace drovik
