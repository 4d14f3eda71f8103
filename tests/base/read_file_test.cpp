#include "base/read_file.h"

#include <stop_token>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "base/cancelled.h"
#include "temp_dir.h"

namespace drovik {
namespace {

using testing::TempDir;

TEST(ReadFile, GivesEveryByteBackUnchanged) {
  TempDir dir;
  // NUL bytes, CR LF and invalid UTF-8 are bytes like any other; larger than one read.
  std::string bytes = std::string("a\0b\r\n\xff", 6) + std::string(200'000, 'x');
  EXPECT_EQ(read_file(dir.write("f.bin", bytes)), bytes);
  EXPECT_EQ(read_file(dir.write("empty", "")), "");
}

// A stop ends the read of a large file before its end; a small one is read in one go.
TEST(ReadFile, AStopEndsTheReadOfALargeFile) {
  TempDir dir;
  const std::string bytes(8 << 20, 'x');
  const std::filesystem::path large = dir.write("large", bytes);
  std::stop_source stop;
  EXPECT_EQ(read_file(large, {}, stop.get_token()), bytes);
  stop.request_stop();
  EXPECT_THROW(read_file(large, {}, stop.get_token()), OperationCancelled);
  EXPECT_EQ(read_file(dir.write("small", "abc"), {}, stop.get_token()), "abc");
}

TEST(ReadFile, FailuresNameTheFileAndTheReason) {
  TempDir dir;
  struct Case {
    std::filesystem::path path;
    std::string what;
    std::string expected;
    std::errc code;
  };
  const Case cases[] = {
      {dir.path() / "missing", "", "cannot open " + (dir.path() / "missing").string() + ": ",
       std::errc::no_such_file_or_directory},
      {dir.path() / "missing", "encoding file", "cannot open encoding file " + (dir.path() / "missing").string() + ": ",
       std::errc::no_such_file_or_directory},
      // A stream would read a directory as an empty file.
      {dir.path(), "", "cannot read " + dir.path().string() + ": ", std::errc::is_a_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + " / " + c.what);
    try {
      read_file(c.path, c.what);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_EQ(std::string(error.what()).rfind(c.expected, 0), 0u) << error.what();
    }
  }
}

}  // namespace
}  // namespace drovik
