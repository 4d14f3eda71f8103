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

TEST(Logging, AnUnusableLogFileIsAnError) {
  TempDir dir;
  fs::create_directory(dir.path() / "a-directory");
  Settings s = read_settings_from_environment();
  s.LOG_FILE = (dir.path() / "a-directory").string();
  replace_settings_for_testing(s);
  EXPECT_THROW(setup_logging("info"), std::runtime_error);
}

}  // namespace
}  // namespace drovik
