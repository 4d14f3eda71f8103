#include "steps/edit_writer.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_app.h"
#include "log_capture.h"
#include "permissions.h"
#include "syscall_stops.h"
#include "temp_dir.h"
#include "without_proc.h"

namespace drovik::edit_writer {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ::testing::ElementsAre;
using testing::FakeApp;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::run_without_permission_override;
using testing::TempDir;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A mode as chmod spells it ("4755"), so that a failure shows which bits differ.
std::string octal(unsigned mode) {
  std::ostringstream out;
  out << std::oct << mode;
  return out.str();
}

// Everything under `dir` as one comparable value: each entry's kind, permission bits and
// contents or link target.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    const fs::file_status status = fs::symlink_status(path);
    std::string what = std::to_string(static_cast<unsigned>(status.permissions())) + " ";
    if (fs::is_symlink(status))
      what += "link " + fs::read_symlink(path).string();
    else if (fs::is_directory(status))
      what += "dir";
    else
      what += "file " + contents(path);
    entries[path.lexically_relative(dir).string()] = what;
  }
  return entries;
}

Json modified(const Json& filepath, const Json& text) {
  return Json{{"filepath", filepath}, {"contents", text}, {"explanation", "why"}};
}
Json deleted(const Json& filepath) { return Json{{"filepath", filepath}, {"explanation", "gone"}}; }

class EditWriterTest : public ::testing::Test {
 protected:
  EditWriterTest() {
    fs::create_directories(root);
    app.project_root = root;
    app.issue = IssueRecord{};
    app.issue->goal = "g";
  }
  fs::path write(const std::string& relative, const std::string& text) {
    fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  void set_changes(Json modified_files, Json deleted_files) {
    app.issue->deltas =
        Json{{"modified_files", std::move(modified_files)}, {"deleted_files", std::move(deleted_files)}};
  }

  TempDir base;
  const fs::path root = base.path() / "project";
  FakeApp app;
  LogCapture log{"edit_writer"};
};

TEST_F(EditWriterTest, WritesEveryFileThenDeletes) {
  write("long.txt", "a much longer old text than the new one\n");
  write("old.txt", "x");
  write("both.txt", "x");
  set_changes(Json::array({modified("src/deep/new.py", "print('hi')\n"), modified("long.txt", "short"),
                           modified("empty.txt", ""), modified("utf8.md", "caf\u00e9 \u2192 \U0001F600\n"),
                           modified("both.txt", "y"), modified("twice.txt", "first"), modified("twice.txt", "second"),
                           modified("a/../flat.txt", "normalised")}),
              Json::array({deleted("old.txt"), deleted("both.txt")}));

  WriteReport report = edit_writer(app);

  EXPECT_EQ(contents(root / "src/deep/new.py"), "print('hi')\n");
  EXPECT_EQ(contents(root / "long.txt"), "short");
  EXPECT_TRUE(fs::is_regular_file(root / "empty.txt"));
  EXPECT_EQ(fs::file_size(root / "empty.txt"), 0u);
  EXPECT_EQ(contents(root / "utf8.md"), "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80\n") << "UTF-8, no byte-order mark";
  EXPECT_EQ(contents(root / "twice.txt"), "second");
  EXPECT_EQ(contents(root / "flat.txt"), "normalised");
  EXPECT_FALSE(fs::exists(root / "a")) << "a directory the path only passed through";
  EXPECT_FALSE(fs::exists(root / "old.txt"));
  EXPECT_FALSE(fs::exists(root / "both.txt")) << "written first, then deleted";

  EXPECT_THAT(report.written, ElementsAre("src/deep/new.py", "long.txt", "empty.txt", "utf8.md", "both.txt",
                                          "twice.txt", "twice.txt", "a/../flat.txt"));
  EXPECT_THAT(report.deleted, ElementsAre("old.txt", "both.txt"));
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_EQ(report.applied(), 10u);
  EXPECT_THAT(
      log.at(spdlog::level::info),
      ElementsAre("Applied changes to: src/deep/new.py", "Applied changes to: long.txt",
                  "Applied changes to: empty.txt", "Applied changes to: utf8.md", "Applied changes to: both.txt",
                  "Applied changes to: twice.txt", "Applied changes to: twice.txt", "Applied changes to: a/../flat.txt",
                  "Deleted file: old.txt", "Deleted file: both.txt"));
  EXPECT_THAT(log.problems(), IsEmpty());
}

TEST_F(EditWriterTest, NothingToApplyIsNoError) {
  for (const std::optional<Json>& deltas :
       {std::optional<Json>(), std::optional<Json>(Json(nullptr)), std::optional<Json>(Json::object()),
        std::optional<Json>(Json{{"modified_files", Json::array()}}),
        std::optional<Json>(Json{{"deleted_files", Json::array()}})}) {
    app.issue->deltas = deltas;
    WriteReport report = edit_writer(app);
    EXPECT_EQ(report.applied(), 0u) << app.issue->to_json().dump();
    EXPECT_THAT(report.problems, IsEmpty());
  }
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(EditWriterTest, EntriesWithoutPathOrContentsAreSkippedAndTheRestApplied) {
  write("keep.txt", "kept");
  set_changes(Json::array({modified("", "x"), Json{{"contents", "x"}}, modified(nullptr, "x"), modified(7, "x"),
                           Json{{"filepath", "keep.txt"}}, modified("keep.txt", nullptr), modified("ok.txt", "ok")}),
              Json::array({Json{{"explanation", "no path"}}, deleted(""), deleted("ok.txt")}));

  WriteReport report = edit_writer(app);

  EXPECT_EQ(contents(root / "keep.txt"), "kept");
  EXPECT_FALSE(fs::exists(root / "ok.txt")) << "written, then deleted";
  EXPECT_THAT(report.written, ElementsAre("ok.txt"));
  EXPECT_THAT(report.deleted, ElementsAre("ok.txt"));
  std::vector<std::string> described;
  for (const Problem& problem : report.problems) described.push_back(describe(problem));
  EXPECT_THAT(described, ElementsAre("Skipped writing an entry without a path: no usable path inside the project",
                                     "Skipped writing null: no usable path inside the project",
                                     "Skipped writing null: no usable path inside the project",
                                     "Skipped writing 7: no usable path inside the project",
                                     "Skipped writing keep.txt: no contents", "Skipped writing keep.txt: no contents",
                                     "Skipped deleting null: no usable path inside the project",
                                     "Skipped deleting an entry without a path: no usable path inside the project"));
  EXPECT_THAT(
      log.at(spdlog::level::warn),
      ElementsAre(
          "\nSkipping modification due to missing filepath: ", "\nSkipping modification due to missing filepath: null",
          "\nSkipping modification due to missing filepath: null", "\nSkipping modification due to missing filepath: 7",
          "Skipping modification for keep.txt due to missing contents.",
          "Skipping modification for keep.txt due to missing contents.",
          "Skipping deletion due to missing filepath in: {\"explanation\":\"no path\"}",
          "Skipping deletion due to missing filepath in: {\"filepath\":\"\",\"explanation\":\"gone\"}"));
}

// A change set written by a model is outside input: however its paths are spelt, nothing
// outside the project and nothing under .git/ or .drovik/ may change, and every other entry
// is still applied.
TEST_F(EditWriterTest, HostileChangeSetChangesNothingOutsideTheProject) {
  const fs::path outside = base.path() / "outside";
  fs::create_directories(outside / "dir");
  std::ofstream(outside / "a.txt") << "outside";
  write(".git/config", "[core]\n");
  fs::create_directories(root / ".git/hooks");
  write(".drovik/config.yaml", "extensions: []\n");
  write("sub/.git/config", "[core]\n");
  write("src/main.py", "main");
  write("keep.txt", "keep");
  write("gone.txt", "gone");
  fs::create_symlink(outside, root / "linkdir");
  fs::create_symlink(outside / "a.txt", root / "linkfile.txt");
  fs::create_symlink(outside / "missing.txt", root / "dangling.txt");
  fs::create_symlink(outside / "missing-dir", root / "danglingdir");
  fs::create_symlink(root / ".git", root / "gitlink");
  fs::create_symlink(root / "src", root / "linktodir");
  fs::create_symlink("loop", root / "loop");
  const std::string sibling = "../outside/a.txt";

  struct Case {
    Json entry;  // the path of one entry
    Action action;
    std::string reason;
  };
  const std::string kNoPath = "no usable path inside the project";
  const std::string kOutside = "the path leads outside the project";
  const std::string kGuarded = "files inside .git/ and .drovik/ are never changed";
  const std::string kDirectory = "the target is a directory";
  const std::string kNowhere = "a link on the path points nowhere";
  const std::string kNul = "the path holds a NUL character";
  const Case cases[] = {
      {sibling, Action::kWrite, kNoPath},
      {"../new.txt", Action::kWrite, kNoPath},
      {"src/../../outside/new.txt", Action::kWrite, kNoPath},
      {(outside / "a.txt").string(), Action::kWrite, kNoPath},
      {(root / "keep.txt").string(), Action::kWrite, kNoPath},
      {"linkdir/a.txt", Action::kWrite, kOutside},
      {"linkdir/new/deep.txt", Action::kWrite, kOutside},
      {"linkfile.txt", Action::kWrite, kOutside},
      {"dangling.txt", Action::kWrite, kNowhere},
      {"danglingdir/x.txt", Action::kWrite, kNowhere},
      {"loop/x.txt", Action::kWrite, "the path cannot be resolved: Too many levels of symbolic links"},
      {".git/hooks/pre-commit", Action::kWrite, kGuarded},
      {"./.git/config", Action::kWrite, kGuarded},
      {"sub/.git/hooks/post-checkout", Action::kWrite, kGuarded},
      {".GIT/config", Action::kWrite, kGuarded},
      {"gitlink/hooks/pre-commit", Action::kWrite, kGuarded},
      {".drovik/config.yaml", Action::kWrite, kGuarded},
      {".git/\x1b]0;pwned\x07", Action::kWrite, kGuarded},
      {"keep.txt\0.sh"s, Action::kWrite, kNul},
      {"keep.txt\0../../outside/victim.txt"s, Action::kWrite, kNul},  // normalises to outside/victim.txt
      {"src", Action::kWrite, kDirectory},
      {"src/", Action::kWrite, kDirectory},
      {"src/..", Action::kWrite, kDirectory},
      {"linktodir", Action::kWrite, kDirectory},
      {sibling, Action::kDelete, kNoPath},
      {(outside / "a.txt").string(), Action::kDelete, kNoPath},
      {"linkdir/a.txt", Action::kDelete, kOutside},
      {".git/config", Action::kDelete, kGuarded},
      {"gitlink/config", Action::kDelete, kGuarded},
      {".drovik/config.yaml", Action::kDelete, kGuarded},
      {"sub/.git", Action::kDelete, kGuarded},
      {"keep.txt\0.bak"s, Action::kDelete, kNul},
      {"gone.txt\0../keep.txt"s, Action::kDelete, kNul},  // normalises to keep.txt
  };
  Json modified_files = Json::array(), deleted_files = Json::array();
  for (const Case& c : cases)
    (c.action == Action::kWrite ? modified_files : deleted_files)
        .push_back(c.action == Action::kWrite ? modified(c.entry, "PWNED") : deleted(c.entry));
  modified_files.push_back(modified("ok.txt", "ok"));
  deleted_files.push_back(deleted("gone.txt"));
  set_changes(modified_files, deleted_files);
  std::map<std::string, std::string> before = snapshot(base.path());

  WriteReport report = edit_writer(app);

  std::map<std::string, std::string> expected = before;
  expected["project/ok.txt"] = before["project/keep.txt"];
  expected["project/ok.txt"].replace(expected["project/ok.txt"].find("keep"), 4, "ok");
  expected.erase("project/gone.txt");
  EXPECT_EQ(snapshot(base.path()), expected);
  EXPECT_THAT(report.written, ElementsAre("ok.txt"));
  EXPECT_THAT(report.deleted, ElementsAre("gone.txt"));
  ASSERT_EQ(report.problems.size(), std::size(cases));
  std::size_t writes = 0, deletes = 0;
  for (const Case& c : cases) {
    // Problems come in the order met: every write, then every deletion.
    const Problem& problem =
        report.problems[c.action == Action::kWrite ? writes++ : modified_files.size() - 1 + deletes++];
    SCOPED_TRACE(c.entry.dump());
    EXPECT_EQ(problem.action, c.action);
    EXPECT_FALSE(problem.failed);
    EXPECT_EQ(problem.reason, c.reason);
    EXPECT_THAT(problem.filepath, ::testing::Not(HasSubstr("\0"s)));
  }
  // The model's paths reach the log escaped.
  EXPECT_THAT(log.at(spdlog::level::warn), ::testing::Contains("Skipping modification of keep.txt\\x00.sh: " + kNul));
  EXPECT_THAT(log.at(spdlog::level::warn),
              ::testing::Contains("Skipping modification of .git/\\x1b]0;pwned\\x07: " + kGuarded));
  EXPECT_THAT(log.at(spdlog::level::warn),
              ::testing::Contains("\nSkipping modification due to missing filepath: " + sibling));
}

// A name the change set could only have taken from a file whose name is not UTF-8 (the
// model sees U+FFFD, or nothing, where a byte could not be decoded) would create a second
// file beside the one it means.
TEST_F(EditWriterTest, ANameThatStandsForAnUndecodableOneIsRefused) {
  write("src/bad\xffname.py", "original");
  write(std::string("odd\xfe\xff") + "dir/inside.py", "inside");
  write("real\uFFFD.py", "a name that holds U+FFFD itself");
  const std::string kReason = "an existing name differs from it only in bytes that are not UTF-8";
  const std::string refused[] = {"src/bad\uFFFDname.py",         "src/badname.py",      "src/bad\uFFFD\uFFFDname.py",
                                 "odd\uFFFD\uFFFDdir/inside.py", "odd\uFFFDdir/new.py", "odddir/new.py"};
  Json modified_files = Json::array();
  for (const std::string& path : refused) modified_files.push_back(modified(path, "PWNED"));
  modified_files.push_back(modified("real\uFFFD.py", "written"));
  modified_files.push_back(modified("src/fine\uFFFD.py", "new"));
  set_changes(modified_files, Json::array({deleted("src/bad\uFFFDname.py")}));
  std::map<std::string, std::string> before = snapshot(root);

  WriteReport report = edit_writer(app);

  EXPECT_EQ(contents(root / "real\uFFFD.py"), "written");
  EXPECT_EQ(contents(root / "src/fine\uFFFD.py"), "new");
  std::map<std::string, std::string> after = snapshot(root);
  after.erase("src/fine\uFFFD.py");
  after.erase("real\uFFFD.py");
  before.erase("real\uFFFD.py");
  EXPECT_EQ(after, before) << "nothing else is created, changed or removed";
  EXPECT_THAT(report.written, ElementsAre("real\uFFFD.py", "src/fine\uFFFD.py"));
  std::vector<std::string> described;
  for (const Problem& problem : report.problems) described.push_back(describe(problem));
  std::vector<std::string> expected;
  for (const std::string& path : refused) expected.push_back("Skipped writing " + path + ": " + kReason);
  expected.push_back("Skipped deleting src/bad\uFFFDname.py: " + kReason);
  EXPECT_EQ(described, expected);
  EXPECT_THAT(log.at(spdlog::level::warn),
              ::testing::Contains("Skipping modification of src/bad\uFFFDname.py: " + kReason));
}

// The writer's own new names count too: a change set that makes a name which is not UTF-8
// cannot then make a second file that stands for it, in the same directory or below it.
TEST_F(EditWriterTest, ANameMadeEarlierInTheChangeSetIsAlsoGuarded) {
  write("src/listed.py", "x");
  const std::string kReason = "an existing name differs from it only in bytes that are not UTF-8";
  set_changes(Json::array({modified("src/first.py", "lists src/ before anything is made"),
                           modified("src/made\xff.py", "made"), modified("src/made\uFFFD.py", "PWNED"),
                           modified("src/dir\xfe/a.py", "made"), modified("src/dir/b.py", "PWNED")}),
              Json::array());

  WriteReport report = edit_writer(app);

  EXPECT_THAT(report.written, ElementsAre("src/first.py", "src/made\xff.py", "src/dir\xfe/a.py"));
  std::vector<std::string> described;
  for (const Problem& problem : report.problems) described.push_back(describe(problem));
  EXPECT_THAT(described,
              ElementsAre("Skipped writing src/made\uFFFD.py: " + kReason, "Skipped writing src/dir/b.py: " + kReason));
  EXPECT_FALSE(fs::exists(root / "src/made\uFFFD.py"));
  EXPECT_FALSE(fs::exists(root / "src/dir"));
}

// The temporary file is named apart from its target: a name at the system's limit fits.
TEST_F(EditWriterTest, NamesUpToTheSystemsLimitAreWritten) {
  Json modified_files = Json::array();
  std::vector<std::string> paths;
  for (std::size_t length : {248, 249, 252, 255}) {
    paths.push_back(std::string(length - 3, 'n') + ".py");
    paths.push_back("deep/" + std::string(length - 4, 'd') + ".md");
  }
  write(paths[0], "old");
  for (const std::string& path : paths) modified_files.push_back(modified(path, path.substr(0, 5)));
  set_changes(modified_files, Json::array());

  WriteReport report = edit_writer(app);

  EXPECT_EQ(report.written, paths);
  for (const std::string& path : paths) EXPECT_EQ(contents(root / path), path.substr(0, 5)) << path.size();
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 5) << "no temporary file is left";
}

// Replacing by rename needs no permission on the file itself, so the writer asks first.
TEST_F(EditWriterTest, AFileTheUserMayNotWriteIsSkipped) {
  const fs::path locked = write("locked.txt", "read only");
  fs::permissions(locked, static_cast<fs::perms>(0444));
  const fs::path locked_script = write("bin/tool.sh", "#!/bin/sh\n");
  fs::permissions(locked_script, static_cast<fs::perms>(0555));
  set_changes(
      Json::array({modified("locked.txt", "PWNED"), modified("bin/tool.sh", "PWNED"), modified("free.txt", "f")}),
      Json::array());
  std::optional<WriteReport> report;
  const bool enforced = run_without_permission_override(locked, O_WRONLY, [&] { report = edit_writer(app); });
  if (!enforced) GTEST_SKIP() << "file modes are not enforced for this process";

  EXPECT_EQ(contents(locked), "read only");
  EXPECT_EQ(mode_of(locked), 0444u);
  EXPECT_EQ(contents(locked_script), "#!/bin/sh\n");
  EXPECT_EQ(contents(root / "free.txt"), "f");
  ASSERT_TRUE(report.has_value());
  EXPECT_THAT(report->written, ElementsAre("free.txt"));
  std::vector<std::string> described;
  for (const Problem& problem : report->problems) described.push_back(describe(problem));
  EXPECT_THAT(described,
              ElementsAre("Skipped writing locked.txt: you may not write to this file (Permission denied)",
                          "Skipped writing bin/tool.sh: you may not write to this file (Permission denied)"));
  EXPECT_THAT(log.at(spdlog::level::warn),
              ElementsAre("Skipping modification of locked.txt: you may not write to this file (Permission denied)",
                          "Skipping modification of bin/tool.sh: you may not write to this file (Permission denied)"));
}

// Drops, in the calling thread, what lets root pass over file modes and over the owner of a
// file (the sticky bit of a directory). False when the capabilities could not be changed.
bool drop_owner_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[cap / 32].effective &= ~(1u << (cap % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

// A file the user may open for writing is still out of reach when the system will not let its
// directory change: such an entry is skipped like a read-only file, and the goal goes on.
// Deletions the system refuses are reported and the next entry follows, as before.
TEST_F(EditWriterTest, AFileTheUserMayNotReplaceIsSkipped) {
  constexpr uid_t kOtherUser = 4242;
  write("locked-dir/open.txt", "stays");
  fs::permissions(root / "locked-dir/open.txt", static_cast<fs::perms>(0666));
  write("locked-dir/gone.txt", "stays");
  fs::permissions(root / "locked-dir", static_cast<fs::perms>(0555));
  write("shared/theirs.txt", "theirs");
  write("shared/theirs-too.txt", "theirs");
  write("replaced.txt", "old");
  bool other_owner = true;
  for (const char* name : {"shared/theirs.txt", "shared/theirs-too.txt", "shared"}) {
    fs::permissions(root / name, static_cast<fs::perms>(0666));
    other_owner = other_owner && ::chown((root / name).c_str(), kOtherUser, kOtherUser) == 0;
  }
  fs::permissions(root / "shared", static_cast<fs::perms>(01777));

  struct Case {
    Json entry;  // the path of one entry
    Action action;
    std::string problem;  // as described; empty: applied
    bool needs_other_owner = false;
  };
  const Case cases[] = {
      {"locked-dir/open.txt", Action::kWrite,
       "Skipped writing locked-dir/open.txt: you may not write to this file (Permission denied)"},
      {"locked-dir/new.txt", Action::kWrite,
       "Skipped writing locked-dir/new.txt: you may not write to this file (Permission denied)"},
      {"locked-dir/sub/new.txt", Action::kWrite,
       "Skipped writing locked-dir/sub/new.txt: you may not write to this file (Permission denied)"},
      {"shared/theirs.txt", Action::kWrite,
       "Skipped writing shared/theirs.txt: you may not write to this file (Operation not permitted)", true},
      {"shared/mine.txt", Action::kWrite, ""},
      {"free.txt", Action::kWrite, ""},
      {"replaced.txt", Action::kWrite, ""},  // linked through /proc without the capability to link a descriptor
      {"locked-dir/gone.txt", Action::kDelete, "Could not delete locked-dir/gone.txt: Permission denied"},
      {"shared/theirs-too.txt", Action::kDelete, "Could not delete shared/theirs-too.txt: Operation not permitted",
       true},
      {"free.txt", Action::kDelete, ""},
  };
  Json modified_files = Json::array(), deleted_files = Json::array();
  std::vector<std::string> expected_problems, expected_written, expected_deleted;
  for (const Case& c : cases) {
    if (c.needs_other_owner && !other_owner) continue;
    const bool writes = c.action == Action::kWrite;
    (writes ? modified_files : deleted_files).push_back(writes ? modified(c.entry, "new") : deleted(c.entry));
    if (!c.problem.empty())
      expected_problems.push_back(c.problem);
    else
      (writes ? expected_written : expected_deleted).push_back(c.entry.get<std::string>());
  }
  set_changes(modified_files, deleted_files);

  std::optional<WriteReport> report;
  std::optional<std::string> failure;
  bool enforced = false;
  std::thread writer([&] {
    if (!drop_owner_override()) return;
    if (::faccessat(AT_FDCWD, (root / "locked-dir").c_str(), W_OK, AT_EACCESS) == 0) return;
    enforced = true;
    try {
      report = edit_writer(app);
    } catch (const WriteError& error) {
      failure = error.what();
    }
  });
  writer.join();
  if (!enforced) GTEST_SKIP() << "file modes are not enforced for this process";

  ASSERT_FALSE(failure.has_value()) << *failure;
  ASSERT_TRUE(report.has_value());
  std::vector<std::string> described;
  for (const Problem& problem : report->problems) described.push_back(describe(problem));
  EXPECT_EQ(described, expected_problems);
  EXPECT_EQ(report->written, expected_written);
  EXPECT_EQ(report->deleted, expected_deleted);
  EXPECT_EQ(contents(root / "locked-dir/open.txt"), "stays");
  EXPECT_EQ(contents(root / "locked-dir/gone.txt"), "stays");
  EXPECT_EQ(contents(root / "shared/theirs.txt"), "theirs");
  EXPECT_EQ(contents(root / "shared/mine.txt"), "new");
  EXPECT_EQ(contents(root / "replaced.txt"), "new");
  EXPECT_FALSE(fs::exists(root / "locked-dir/new.txt"));
  EXPECT_FALSE(fs::exists(root / "locked-dir/sub"));
  std::vector<std::string> shared;
  for (const auto& entry : fs::directory_iterator(root / "shared")) shared.push_back(entry.path().filename());
  std::sort(shared.begin(), shared.end());
  EXPECT_THAT(shared, ElementsAre("mine.txt", "theirs-too.txt", "theirs.txt")) << "no temporary file is left";
  EXPECT_THAT(log.at(spdlog::level::warn),
              ::testing::Contains(
                  "Skipping modification of locked-dir/open.txt: you may not write to this file (Permission denied)"));
  EXPECT_THAT(log.at(spdlog::level::err), ::testing::Not(::testing::Contains(HasSubstr("Error writing"))));
}

// drovik killed at any point of a change set (here: at each system call that touches the
// disk, in a child process that the test stops there) leaves every file with its whole old
// contents or its whole new ones, and no temporary file; the one exception is a kill between
// the link of the new contents under a temporary name and the rename over the old file, which
// leaves that temporary, whole.
TEST_F(EditWriterTest, AKillAtAnyPointLeavesOnlyWholeFiles) {
  const std::map<std::string, std::string> old_files = {{"a.txt", "old a"}, {"src/b.py", "old b"}};
  std::map<std::string, std::string> new_files;
  Json modified_files = Json::array();
  for (const char* path : {"a.txt", "fresh.txt", "src/b.py", "src/deep/c.py"}) {
    new_files[path] = std::string(path) + ": " + std::string(20000, 'n');
    modified_files.push_back(modified(path, new_files[path]));
  }
  set_changes(modified_files, Json::array({deleted("a.txt")}));
  const std::vector<long> disk_calls = {SYS_openat, SYS_mkdirat, SYS_write,    SYS_fchmod,
                                        SYS_fsync,  SYS_linkat,  SYS_renameat, SYS_unlinkat};

  int kill_points = 0, with_temporary = 0;
  for (int kill_at = 1;; ++kill_at) {
    SCOPED_TRACE("killed at stop " + std::to_string(kill_at));
    fs::remove_all(root);
    for (const auto& [path, text] : old_files) write(path, text);

    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int listener = testing::install_stop_filter({disk_calls});
      // The listener goes to the parent beside one byte that says whether there is one.
      char installed = listener >= 0 ? 1 : 0;
      iovec byte{&installed, 1};
      alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &byte;
      message.msg_iovlen = 1;
      if (listener >= 0) {
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &listener, sizeof(int));
      }
      if (::sendmsg(channel[1], &message, 0) != 1 || listener < 0) ::_exit(3);
      ::close(listener);
      try {
        edit_writer(app);
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    ::close(channel[1]);
    char installed = 0;
    iovec byte{&installed, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &byte;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    const bool received = ::recvmsg(channel[0], &message, 0) == 1 && installed == 1;
    ::close(channel[0]);
    int listener = -1;
    if (received && CMSG_FIRSTHDR(&message) != nullptr)
      std::memcpy(&listener, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof(int));
    if (listener < 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      GTEST_SKIP() << "this system cannot stop a process at its system calls";
    }

    int stops = 0;
    bool killed = false, killed_at_rename = false;
    while (std::optional<testing::Stop> stop = testing::next_stop(listener, 60'000)) {
      if (++stops == kill_at) {
        ::kill(child, SIGKILL);
        killed = true;
        killed_at_rename = stop->syscall == SYS_renameat;
        break;
      }
      if (!testing::resume(listener, *stop)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        GTEST_SKIP() << "this system cannot let a stopped system call go on";
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(listener);
    if (!killed) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the change set failed: " << status;
      break;  // every point of the change set has had its kill
    }
    ++kill_points;

    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory()) continue;
      const std::string path = it->path().lexically_relative(root).string(), text = contents(it->path());
      const bool whole_new = new_files.contains(path) && text == new_files[path];
      const bool whole_old = old_files.contains(path) && text == old_files.at(path);
      if (it->path().filename().string().starts_with(".drovik-")) {
        ++with_temporary;
        EXPECT_TRUE(killed_at_rename) << "a temporary file was left: " << path;
        EXPECT_TRUE(std::any_of(new_files.begin(), new_files.end(), [&](auto& file) { return file.second == text; }))
            << "the temporary is not whole";
      } else {
        EXPECT_TRUE(whole_new || whole_old) << path << " holds neither its old nor its new contents whole";
      }
    }
  }
  EXPECT_GT(kill_points, 20) << "the change set was killed at too few points to show anything";
  std::cout << "killed at " << kill_points << " points; " << with_temporary
            << " left a temporary (each between a link and its rename)\n";
}

// Another process swaps a directory of the path for a link to elsewhere, again and again,
// while the writer works: whatever the timing, every write and deletion lands inside the
// project or fails, never outside.
TEST_F(EditWriterTest, ADirectorySwappedForALinkNeverLeadsOutside) {
  constexpr int kRounds = 1000;
  const fs::path outside = base.path() / "outside";
  fs::create_directories(outside);
  for (int i = 0; i < kRounds; ++i) {
    write("sub/victim" + std::to_string(i) + ".txt", "inside");
    std::ofstream(outside / ("victim" + std::to_string(i) + ".txt")) << "outside";
  }
  fs::create_symlink(outside, root / "swap");
  const std::map<std::string, std::string> outside_before = snapshot(outside);

  std::size_t applied = 0;
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const std::string sub = (root / "sub").string(), swap = (root / "swap").string();
    while (!done.load()) {
      ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
      // Swapping without a pause starves the writer: it would rarely find a directory at all.
      std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = std::to_string(i);
    for (const Json& deltas : {Json{{"modified_files", Json::array({modified("sub/new" + n + ".txt", "x")})}},
                               Json{{"deleted_files", Json::array({deleted("sub/victim" + n + ".txt")})}}}) {
      app.issue->deltas = deltas;
      try {
        applied += edit_writer(app).applied();
      } catch (const WriteError&) {
        // A directory that turned into a link under the writer's feet: a failed write.
      }
    }
  }
  done = true;
  swapper.join();

  EXPECT_EQ(snapshot(outside), outside_before);
  EXPECT_GT(applied, 0u) << "the writer never found the directory in place";
}

TEST_F(EditWriterTest, LinksInsideTheProject) {
  write("real.txt", "old");
  fs::create_symlink("real.txt", root / "alias.txt");
  write("target.txt", "stays");
  fs::create_symlink("target.txt", root / "remove-me.txt");
  fs::create_directories(root / "lib");
  fs::create_symlink(root / "lib", root / "liblink");
  set_changes(Json::array({modified("alias.txt", "new"), modified("liblink/made.txt", "made")}),
              Json::array({deleted("remove-me.txt")}));

  WriteReport report = edit_writer(app);

  EXPECT_TRUE(fs::is_symlink(root / "alias.txt")) << "a written link stays a link";
  EXPECT_EQ(contents(root / "real.txt"), "new");
  EXPECT_EQ(contents(root / "lib/made.txt"), "made");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "remove-me.txt"))) << "the link itself is deleted";
  EXPECT_EQ(contents(root / "target.txt"), "stays");
  EXPECT_EQ(report.applied(), 3u);
}

TEST_F(EditWriterTest, KeepsPermissionBits) {
  fs::path script = write("run.sh", "#!/bin/sh\necho old\n");
  fs::permissions(script, static_cast<fs::perms>(0754));
  mode_t mask = ::umask(027);
  set_changes(Json::array({modified("run.sh", "#!/bin/sh\necho new\n"), modified("fresh.txt", "f")}), Json::array());
  edit_writer(app);
  ::umask(mask);
  EXPECT_EQ(mode_of(script), 0754u);
  EXPECT_EQ(contents(script), "#!/bin/sh\necho new\n");
  EXPECT_EQ(mode_of(root / "fresh.txt"), 0640u) << "a new file as opening it for writing would make it";
}

// A rewrite keeps the permission bits and the sticky bit, never the set-user-ID or set-group-ID
// bit, as a plain write by a user without CAP_FSETID clears them: the new file belongs to the
// user running drovik and must not become a program that runs as them holding a model's text.
// Checked for a plain user rewriting their own files, and for root (how a fresh machine runs
// drovik) rewriting another user's, where the file ends up root's.
TEST_F(EditWriterTest, ARewriteDropsTheSetIdBits) {
  struct Case {
    const char* name;
    unsigned before;
    unsigned after;
  };
  const Case cases[] = {
      {"set-user-id", 04755, 0755},  {"set-group-id", 02755, 0755},
      {"both-set-ids", 06755, 0755}, {"set-group-id-no-exec", 02745, 0745},
      {"sticky", 01755, 01755},      {"all-special", 07711, 01711},
      {"plain", 0750, 0750},
  };
  constexpr uid_t kPlainUser = 4244;
  constexpr gid_t kPlainGroup = 4244;
  // The plain user reaches the project, and owns its folder and the files in it.
  fs::permissions(base.path(), static_cast<fs::perms>(0755));
  fs::permissions(root, static_cast<fs::perms>(0755));
  struct Round {
    const char* folder;
    bool as_plain_user;  // else root rewrites the plain user's files
  };
  for (const Round round : {Round{"mine", true}, Round{"theirs", false}}) {
    SCOPED_TRACE(round.as_plain_user ? "a plain user rewrites their own files" : "root rewrites another user's files");
    const fs::path folder = root / round.folder;
    fs::create_directories(folder);
    Json modified_files = Json::array();
    bool owned = ::chown(folder.c_str(), kPlainUser, kPlainGroup) == 0;
    for (const Case& c : cases) {
      const fs::path file = write(std::string(round.folder) + "/" + c.name, "#!/bin/sh\necho old\n");
      owned = owned && ::chown(file.c_str(), kPlainUser, kPlainGroup) == 0;
      fs::permissions(file, static_cast<fs::perms>(c.before));  // after chown, which clears them
      ASSERT_EQ(octal(mode_of(file)), octal(c.before)) << c.name;
      modified_files.push_back(modified(std::string(round.folder) + "/" + c.name, "#!/bin/sh\necho new\n"));
    }
    if (!owned) GTEST_SKIP() << "needs root to hand files to another user";
    set_changes(modified_files, Json::array());

    std::optional<WriteReport> report;
    if (round.as_plain_user) {
      if (!testing::run_as_plain_user(kPlainUser, kPlainGroup, [&] { report = edit_writer(app); }))
        GTEST_SKIP() << "needs root to take on a plain user's id";
    } else {
      report = edit_writer(app);
    }
    ASSERT_TRUE(report.has_value());
    EXPECT_THAT(report->problems, IsEmpty());
    for (const Case& c : cases) {
      const fs::path file = folder / c.name;
      EXPECT_EQ(contents(file), "#!/bin/sh\necho new\n") << c.name;
      EXPECT_EQ(octal(mode_of(file)), octal(c.after)) << c.name << " was " << octal(c.before);
      struct stat info {};
      ASSERT_EQ(::stat(file.c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, round.as_plain_user ? kPlainUser : ::getuid()) << c.name;
    }
  }
}

// Without /proc (a container or a chroot without it) every file is still written whole, with
// its mode, and no temporary is left: where a file without a name cannot be linked (before
// Linux 6.10 linking a descriptor needs CAP_DAC_READ_SEARCH, and the other way goes through
// /proc), or the file system has no such files, the contents go through a named temporary;
// and a new file still gets 0666 less the umask, as opening it for writing would make it.
TEST_F(EditWriterTest, WithoutProcEveryFileIsStillWritten) {
  struct Case {
    const char* name;
    testing::StopFilter filter;
  };
  const Case cases[] = {
      {"descriptor_linked", {}},
      {"descriptor_link_refused", {{}, 0, ENOENT}},
      {"descriptor_link_not_permitted", {{}, 0, EPERM}},
      {"no_unnamed_files", {{}, EOPNOTSUPP, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = c.name;
    write(folder + "/run.sh", "#!/bin/sh\necho old\n");
    fs::permissions(root / folder / "run.sh", static_cast<fs::perms>(0750));
    write(folder + "/tool", "old tool");
    fs::permissions(root / folder / "tool", static_cast<fs::perms>(04755));
    set_changes(Json::array({modified(folder + "/run.sh", "#!/bin/sh\necho new\n"), modified(folder + "/tool", "tool"),
                             modified(folder + "/fresh.txt", "fresh"),
                             modified(folder + "/new/deeper.txt", std::string(70000, 'd'))}),
                Json::array());

    std::optional<WriteReport> report;
    std::optional<std::string> failure;
    bool filtered = false;
    const bool hidden = testing::run_without_proc([&] {
      ::umask(022);  // the thread's own from now on
      const int listener = testing::install_stop_filter(c.filter);
      if (listener < 0) return;
      ::close(listener);
      filtered = true;
      try {
        report = edit_writer(app);
      } catch (const WriteError& error) {
        failure = error.what();
      }
    });
    if (!hidden) GTEST_SKIP() << "this process may not hide /proc from a thread";
    if (!filtered) GTEST_SKIP() << "this system cannot make a system call fail for a thread";

    if (failure || !report) {
      ADD_FAILURE() << failure.value_or("no report");
      continue;
    }
    EXPECT_EQ(report->written.size(), 4u);
    EXPECT_EQ(contents(root / folder / "run.sh"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(octal(mode_of(root / folder / "run.sh")), "750");
    EXPECT_EQ(contents(root / folder / "tool"), "tool");
    EXPECT_EQ(octal(mode_of(root / folder / "tool")), "755");
    EXPECT_EQ(contents(root / folder / "fresh.txt"), "fresh");
    EXPECT_EQ(octal(mode_of(root / folder / "fresh.txt")), "644") << "0666 less the umask 022";
    EXPECT_EQ(contents(root / folder / "new/deeper.txt"), std::string(70000, 'd'));
    EXPECT_EQ(octal(mode_of(root / folder / "new/deeper.txt")), "644");
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder))
      names.push_back(entry.path().lexically_relative(root / folder).string());
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("fresh.txt", "new", "new/deeper.txt", "run.sh", "tool"))
        << "no temporary file is left";
  }
}

// Entries are applied in order, so a failed write has to stop the rest: a later deletion may
// depend on a file that was never written.
TEST_F(EditWriterTest, FailedWriteStopsTheCallAndReportsWhatWasApplied) {
  write("plain", "a file where a directory is needed");
  write("doomed.txt", "stays");
  set_changes(Json::array({modified("first.txt", "1"), modified("plain/second.txt", "2"), modified("third.txt", "3")}),
              Json::array({deleted("doomed.txt")}));
  const std::string message = "Error writing to " + (root / "plain/second.txt").string() + ": Not a directory";

  try {
    edit_writer(app);
    FAIL() << "the write succeeded";
  } catch (const WriteError& error) {
    EXPECT_EQ(error.what(), message);
    EXPECT_THAT(error.report().written, ElementsAre("first.txt"));
    ASSERT_EQ(error.report().problems.size(), 1u);
    EXPECT_EQ(describe(error.report().problems[0]), "Could not write plain/second.txt: Not a directory");
    EXPECT_NE(dynamic_cast<const std::nested_exception*>(&error), nullptr) << "the cause travels with it";
  }
  EXPECT_EQ(contents(root / "first.txt"), "1");
  EXPECT_FALSE(fs::exists(root / "third.txt"));
  EXPECT_EQ(contents(root / "doomed.txt"), "stays");
  EXPECT_THAT(log.at(spdlog::level::err), ElementsAre(message));
}

// Ctrl+Q while a change set is written: the writer finishes the file it is on and begins no
// other, so every file is whole and no temporary file is left.
TEST_F(EditWriterTest, QuittingStopsBetweenTwoFiles) {
  // The user quits the moment the first file has been written.
  class QuitAfterFirstWrite : public spdlog::sinks::base_sink<std::mutex> {
   public:
    explicit QuitAfterFirstWrite(FakeApp& app) : app_(app) {}

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (std::string_view(msg.payload.data(), msg.payload.size()).starts_with("Applied changes to: ")) app_.close();
    }
    void flush_() override {}

   private:
    FakeApp& app_;
  };
  write("doomed.txt", "stays");
  set_changes(Json::array({modified("first.txt", "1"), modified("second.txt", "2"), modified("third.txt", "3")}),
              Json::array({deleted("doomed.txt")}));
  auto logger = get_logger("edit_writer");
  auto quit = std::make_shared<QuitAfterFirstWrite>(app);
  logger->sinks().push_back(quit);
  EXPECT_THROW(edit_writer(app), OperationCancelled);
  std::erase(logger->sinks(), quit);

  std::map<std::string, std::string> left = snapshot(root);
  for (auto& [path, what] : left) what = what.substr(what.find(' ') + 1);  // the kind and contents
  EXPECT_EQ(left, (std::map<std::string, std::string>{{"doomed.txt", "file stays"}, {"first.txt", "file 1"}}));
}

TEST_F(EditWriterTest, FullDiskLeavesTheOldFileWhole) {
  const std::string old_text = "the user's work\n";
  write("big.txt", old_text);
  write("later.txt", "later");
  set_changes(Json::array({modified("small.txt", "fits"), modified("big.txt", std::string(200000, 'z')),
                           modified("later.txt", "not reached")}),
              Json::array({deleted("later.txt")}));

  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 65536;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::optional<WriteError> failure;
  try {
    edit_writer(app);
  } catch (const WriteError& error) {
    failure = error;
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(failure.has_value()) << "the write succeeded beyond the file size limit";
  EXPECT_EQ(std::string(failure->what()), "Error writing to " + (root / "big.txt").string() + ": File too large");
  EXPECT_EQ(contents(root / "big.txt"), old_text);
  EXPECT_EQ(contents(root / "small.txt"), "fits");
  EXPECT_EQ(contents(root / "later.txt"), "later");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("big.txt", "later.txt", "small.txt")) << "no temporary file is left";
}

TEST_F(EditWriterTest, FailedDeletionsAreReportedAndTheNextEntryFollows) {
  fs::create_directories(root / "empty-dir");
  write("full-dir/x.txt", "x");
  write("last.txt", "l");
  set_changes(Json::array(), Json::array({deleted("missing.txt"), deleted("empty-dir"), deleted("full-dir"),
                                          deleted("full-dir/x.txt/y"), deleted("last.txt")}));

  WriteReport report = edit_writer(app);

  EXPECT_TRUE(fs::is_directory(root / "empty-dir"));
  EXPECT_TRUE(fs::exists(root / "full-dir/x.txt"));
  EXPECT_FALSE(fs::exists(root / "last.txt"));
  EXPECT_THAT(report.deleted, ElementsAre("last.txt"));
  std::vector<std::string> described;
  for (const Problem& problem : report.problems) described.push_back(describe(problem));
  EXPECT_THAT(
      described,
      ElementsAre("Skipped deleting missing.txt: the file does not exist", "Could not delete empty-dir: Is a directory",
                  "Could not delete full-dir: Is a directory", "Could not delete full-dir/x.txt/y: Not a directory"));
  EXPECT_THAT(log.at(spdlog::level::warn),
              ElementsAre("File not found for deletion: " + (root / "missing.txt").string()));
  EXPECT_THAT(log.at(spdlog::level::err),
              ElementsAre("Error deleting " + (root / "empty-dir").string() + ": Is a directory",
                          "Error deleting " + (root / "full-dir").string() + ": Is a directory",
                          "Error deleting " + (root / "full-dir/x.txt/y").string() + ": Not a directory"));
}

TEST_F(EditWriterTest, ChangeSetOfTheWrongShapeIsAnError) {
  write("first.txt", "old");
  for (const Json& deltas : {Json::array(), Json{{"modified_files", "x"}},
                             Json{{"modified_files", Json::array({modified("first.txt", "new"), "x"})}},
                             Json{{"deleted_files", Json::array({42})}}}) {
    app.issue->deltas = deltas;
    EXPECT_THROW(edit_writer(app), WriteError) << deltas.dump();
  }
  app.issue.reset();
  EXPECT_THROW(edit_writer(app), WriteError);
  EXPECT_THAT(log.problems(), IsEmpty());
}

}  // namespace
}  // namespace drovik::edit_writer
