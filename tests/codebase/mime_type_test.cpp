#include "codebase/mime_type.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

/// A directory put first on PATH holding a stand-in for `file`.
class FakeDetector {
 public:
  // The script gets a shebang line so it runs as a shell script. When `executable` is false, it
  // stays read/write only for its owner and cannot be started, which is how the CannotBeStarted
  // case is produced.
  explicit FakeDetector(const std::string& script, bool executable = true) {
    fs::path program = dir_.write("bin/file", "#!/bin/sh\n" + script);
    if (executable)
      fs::permissions(program, fs::perms::owner_all);
    else
      fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
    // Only the stand-in is on PATH: a lookup must never reach the real program.
    path_.emplace("PATH", (dir_.path() / "bin").string());
  }

 private:
  // dir_ is declared before path_, so it is built first and destroyed last: the PATH entry never
  // outlives the directory it names.
  TempDir dir_;
  std::optional<ScopedEnv> path_;
};

// Runs the installed `file`. An empty file is reported as inode/x-empty, a link is typed by its
// target, and a dangling link as inode/symlink; none of this may log a warning.
TEST(GetOsMimeType, AsksTheRealDetector) {
  TempDir dir;
  fs::path text = dir.write("notes.txt", "plain words\n");
  fs::path empty = dir.write("empty", "");
  fs::create_symlink("notes.txt", dir.path() / "link");
  fs::create_symlink("nowhere", dir.path() / "dangling");
  LogCapture log("tree_scan");
  EXPECT_EQ(get_os_mime_type(text.string()), "text/plain");
  EXPECT_EQ(get_os_mime_type(empty.string()), "inode/x-empty");
  EXPECT_EQ(get_os_mime_type((dir.path() / "link").string()), "text/plain") << "typed by its target";
  EXPECT_EQ(get_os_mime_type((dir.path() / "dangling").string()), "inode/symlink");
  EXPECT_THAT(log.problems(), IsEmpty());
}

TEST(GetOsMimeType, HandsAnyPathOverAsOneArgumentThatRunsNothing) {
  TempDir dir;
  // Holds a leading dash, command separators, both substitution forms, quotes and glob characters.
  // If any of them reached a shell, one of the touch commands would create "pwned".
  const std::string hostile = "-rf; touch pwned $(touch pwned) `touch pwned` 'q\" [*] ?.txt";
  fs::path file = dir.write(hostile, "plain words\n");
  EXPECT_EQ(get_os_mime_type(file.string()), "text/plain");
  // A relative path that looks like an option is still looked up as a file.
  testing::ScopedCwd cwd(dir.path());
  EXPECT_EQ(get_os_mime_type(hostile), "text/plain");
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

TEST(GetOsMimeType, GivesThePathToTheDetectorUnchanged) {
  FakeDetector detector("printf '%s|' \"$@\"\n");
  EXPECT_EQ(get_os_mime_type("/a b/$x;`y`'z\".c"), "--mime-type|-b|--|/a b/$x;`y`'z\".c|");
}

struct DetectorCase {
  const char* name;
  const char* script;
  bool executable;
  const char* answer;
  spdlog::level::level_enum level;  // of the one line logged; off: nothing logged
  const char* logged;               // what that line starts with (the path is "/p/x.c")
  const char* also_logged;          // and holds
};

class DetectorBehaviour : public ::testing::TestWithParam<DetectorCase> {};

// Every case asks about the same path, "/p/x.c", so the expected log prefixes can name it
// literally.
TEST_P(DetectorBehaviour, FallsBackAndLogsAsExpected) {
  const DetectorCase& c = GetParam();
  FakeDetector detector(c.script, c.executable);
  LogCapture log("tree_scan");
  EXPECT_EQ(get_os_mime_type("/p/x.c"), c.answer);
  auto lines = log.lines();
  if (c.level == spdlog::level::off) {
    EXPECT_THAT(lines, IsEmpty());
    return;
  }
  // Exactly one line: a fallback must be logged once, not once per attempt.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, c.level);
  EXPECT_THAT(lines[0].text, StartsWith(c.logged));
  EXPECT_THAT(lines[0].text, HasSubstr(c.also_logged));
}

// Whitespace, a carriage return and extra newlines around the answer are trimmed, and a blank or
// missing answer falls back without logging. A non-zero exit discards even a valid-looking answer
// and warns, quoting stderr. So does a kill by signal. Output that cannot be decoded as UTF-8, or
// a program that cannot start, is logged as an error instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectorBehaviour,
    ::testing::Values(
        DetectorCase{"AnswerIsStripped", "printf ' \\t text/x-c \\r\\n\\n'\n", true, "text/x-c", spdlog::level::off, "",
                     ""},
        DetectorCase{"BlankAnswer", "printf '  \\n'\n", true, "application/octet-stream", spdlog::level::off, "", ""},
        DetectorCase{"NoAnswer", "exit 0\n", true, "application/octet-stream", spdlog::level::off, "", ""},
        DetectorCase{"NonZeroExit", "echo text/plain; echo 'it broke' >&2; exit 3\n", true, "application/octet-stream",
                     spdlog::level::warn, "Error getting MIME type for /p/x.c: ", ". Stderr: it broke"},
        DetectorCase{"KilledBySignal", "kill -9 $$\n", true, "application/octet-stream", spdlog::level::warn,
                     "Error getting MIME type for /p/x.c: ", ". Stderr: "},
        DetectorCase{"UndecodableOutput", "printf 'text/\\377\\n'\n", true, "application/octet-stream",
                     spdlog::level::err, "Unexpected error getting MIME type for /p/x.c: ", "UTF-8"},
        DetectorCase{"CannotBeStarted", "echo text/plain\n", false, "application/octet-stream", spdlog::level::err,
                     "Unexpected error getting MIME type for /p/x.c: ", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// PATH names an empty directory, so no `file` exists; the warning is repeated for every call, not
// only the first.
TEST(GetOsMimeType, MissingDetectorIsAWarningForEveryCall) {
  TempDir empty_bin;
  ScopedEnv path("PATH", empty_bin.path().string());
  LogCapture log("tree_scan");
  EXPECT_EQ(get_os_mime_type("/p/one"), "application/octet-stream");
  EXPECT_EQ(get_os_mime_type("/p/two"), "application/octet-stream");
  EXPECT_THAT(log.at(spdlog::level::warn),
              ElementsAre("'file' command not found. Cannot determine MIME type for /p/one. Falling back to default.",
                          "'file' command not found. Cannot determine MIME type for /p/two. Falling back to default."));
}

// The paths mix readable, empty, binary and script files with names holding line breaks or
// non-UTF-8 bytes, missing files, a FIFO and two links. The batch result must match the per-file
// answers entry for entry.
TEST(GetOsMimeTypes, OneRunGivesTheAnswersOfSeparateRuns) {
  TempDir dir;
  std::vector<std::string> paths = {
      dir.write("a.txt", "plain words\n").string(),
      dir.write("empty", "").string(),
      dir.write("blob.bin", std::string("\x7f"
                                        "ELF\x02\x01\x01\0\0\0\0",
                                        12) +
                                std::string(64, '\0'))
          .string(),
      dir.write("line\nbreak.txt", "plain words\n").string(),
      dir.write("odd\xff\xfe.txt", "plain words\n").string(),
      dir.write("script.sh", "#!/bin/sh\necho hi\n").string(),
      (dir.path() / "missing.txt").string(),
      (dir.path() / "missing\nwith break").string(),
  };
  mkfifo((dir.path() / "pipe").c_str(), 0600);
  paths.push_back((dir.path() / "pipe").string());
  fs::create_symlink("a.txt", dir.path() / "link");
  paths.push_back((dir.path() / "link").string());
  fs::create_symlink("nowhere", dir.path() / "dangling");
  paths.push_back((dir.path() / "dangling").string());
  std::vector<std::string> separately;
  for (const auto& p : paths) separately.push_back(get_os_mime_type(p));
  EXPECT_EQ(get_os_mime_types(paths), separately);
  // Index 8 is the FIFO, 9 the link to a.txt and 10 the dangling link: each is appended after the
  // eight paths of the initializer.
  EXPECT_EQ(separately[0], "text/plain");
  EXPECT_EQ(separately[8], "inode/fifo");
  EXPECT_EQ(separately[9], "text/plain");
  EXPECT_EQ(separately[10], "inode/symlink");
}

TEST(GetOsMimeTypes, AFailingFileGetsItsOwnFallBackAndLogLine) {
  // Fails the whole run when any named file is "bad", as a detector that chokes on one file
  // of a batch would.
  FakeDetector detector(
      "shift 3\n"
      "for f in \"$@\"; do case \"$f\" in *bad*) echo \"cannot read $f\" >&2; exit 1;; esac; done\n"
      "for f in \"$@\"; do echo \"text/x-${f##*/}\"; done\n");
  LogCapture log("tree_scan");
  EXPECT_THAT(get_os_mime_types({"/p/a", "/p/bad", "/p/c"}),
              ElementsAre("text/x-a", "application/octet-stream", "text/x-c"));
  // The detector's own words name the file, so they are escaped like the name.
  const std::string forged = "/p/bad\x1b]0;t\x07\n2026-12-17 17:00:00.000 [error] FORGED";
  EXPECT_THAT(get_os_mime_types({forged}), ElementsAre("application/octet-stream"));
  EXPECT_THAT(log.problems(), ElementsAre("Error getting MIME type for /p/bad: 'file' returned non-zero exit status 1. "
                                          "Stderr: cannot read /p/bad\\n",
                                          "Error getting MIME type for " + escape_controls(forged) +
                                              ": 'file' returned non-zero exit status 1. Stderr: cannot read " +
                                              escape_controls(forged) + "\\n"));
}

// After a run that answers fewer lines than paths, each file is asked about alone, so /p/b and
// /p/c still get their own answers.
TEST(GetOsMimeTypes, AShortAnswerIsRedoneFileByFile) {
  // Answers only the first file of a run: a missing line must not shift the others' answers.
  FakeDetector detector("shift 3\necho \"text/x-${1##*/}\"\n");
  EXPECT_THAT(get_os_mime_types({"/p/a", "/p/b", "/p/c"}), ElementsAre("text/x-a", "text/x-b", "text/x-c"));
}

// With no `file` on PATH, a batch of two paths logs two warnings, one per file.
TEST(GetOsMimeTypes, MissingDetectorLogsOncePerFile) {
  TempDir empty_bin;
  ScopedEnv path("PATH", empty_bin.path().string());
  LogCapture log("tree_scan");
  EXPECT_THAT(get_os_mime_types({"/p/a", "/p/b"}), ElementsAre("application/octet-stream", "application/octet-stream"));
  EXPECT_EQ(log.at(spdlog::level::warn).size(), 2u);
}

}  // namespace
}  // namespace drovik
