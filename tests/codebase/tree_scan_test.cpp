#include "codebase/tree_scan.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cancelled.h"
#include "codebase/name_order.h"
#include "fake_app.h"
#include "llm/tokens.h"
#include "log_capture.h"
#include "permissions.h"
#include "temp_dir.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::FakeApp;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::run_without_permission_override;
using testing::ScopedCwd;
using ::testing::StartsWith;
using testing::TempDir;

/// A project directory and, beside it, the working directory whose ".drovik/config.yaml" the
/// scan reads (kept apart so the configuration is not itself part of the tree).
class Project {
 public:
  Project() {
    fs::create_directories(root());
    fs::create_directories(cwd());
  }
  fs::path root() const { return tmp_.path() / "project"; }
  fs::path cwd() const { return tmp_.path() / "cwd"; }
  fs::path file(const std::string& relative, const std::string& contents = "plain words\n") const {
    return tmp_.write("project/" + relative, contents);
  }
  void directory(const std::string& relative) const { fs::create_directories(root() / relative); }
  void link(const std::string& relative, const std::string& target) const {
    fs::create_directories((root() / relative).parent_path());
    fs::create_symlink(target, root() / relative);
  }
  void config(const std::string& yaml) const { tmp_.write("cwd/.drovik/config.yaml", yaml); }

  Json scan(FakeApp& app, ScanOptions options = {}) const {
    ScopedCwd in(cwd());
    app.project_root = root();
    return tree_scan(app, options);
  }

 private:
  TempDir tmp_;
};

/// The tree in one line: files by name, directories as name/{children}.
std::string shape(const Json& node) {
  std::string out;
  for (const Json& child : node.at("children")) {
    if (!out.empty()) out += ' ';
    out += child.at("name").get<std::string>();
    if (child.at("type") == "directory") out += "/{" + shape(child) + "}";
  }
  return out;
}

struct TreeCase {
  const char* name;
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> links;  // path, target
  const char* config;                                      // nullptr: no configuration file
  const char* expected;
};

class TreeShape : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeShape, MatchesTheConfiguration) {
  const TreeCase& c = GetParam();
  Project project;
  for (const std::string& f : c.files) {
    if (f.ends_with("/"))
      project.directory(f);
    else
      project.file(f);
  }
  for (const auto& [path, target] : c.links) project.link(path, target);
  if (c.config) project.config(c.config);
  FakeApp app;
  LogCapture log("tree_scan");
  EXPECT_EQ(shape(project.scan(app)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TreeShape,
    ::testing::Values(
        TreeCase{"FilesFirstThenDirectoriesByLowerCasedName",
                 {"b.txt", "A.md", "c.py", "Lib/x.txt", "app/y.txt"},
                 {},
                 nullptr,
                 "A.md b.txt c.py app/{y.txt} Lib/{x.txt}"},
        TreeCase{"NamesEqualOnceLowerCasedKeepCodePointOrder",
                 {"readme.md", "Readme.md", "aB", "Ab", "AB", "\xc3\xa9.txt", "\xc3\x89.txt", "Z.txt", ".env"},
                 {},
                 nullptr,
                 ".env AB Ab aB Readme.md readme.md Z.txt \xc3\x89.txt \xc3\xa9.txt"},
        TreeCase{"DirectoryTiesToo", {"src/a", "Src/b", "SRC/c"}, {}, nullptr, "SRC/{c} Src/{b} src/{a}"},
        TreeCase{"ExtensionsCompareExactly",
                 {"tool.py", "tool.PY", "Makefile", ".gitignore", "py", "x.pyc"},
                 {},
                 "extensions: ['.py']\n",
                 "tool.py"},
        TreeCase{"OnlyTheLastExtensionCounts", {"a.tar.gz", "b.gz"}, {}, "extensions: ['.tar.gz']\n", ""},
        TreeCase{"EmptyExtensionAdmitsNamesWithoutOne",
                 {"Makefile", ".gitignore", ".env.local", "notes.", "..dots", "x.py", "Makefile.am"},
                 {},
                 "extensions: ['', '.local']\n",
                 "..dots .env.local .gitignore Makefile"},
        TreeCase{"ListingAWholeNameAdmitsNothing",
                 {"Makefile", ".gitignore"},
                 {},
                 "extensions: ['Makefile', '.gitignore']\n",
                 ""},
        TreeCase{"ATrailingDotIsAnExtension", {"notes.", "notes"}, {}, "extensions: ['.']\n", "notes."},
        TreeCase{"NullExtensionsKeepEverything", {"a.py", "b"}, {}, "extensions: null\n", "a.py b"},
        TreeCase{"EmptyExtensionsKeepEverything", {"a.py", "b"}, {}, "extensions: []\nignore: []\n", "a.py b"},
        TreeCase{"IgnorePatternsSeeRelativePaths",
                 {"node_modules/x.js", "a.log", "keep.txt", "src/app/main.py", "src/app/other.py", "build/out.o",
                  "deep/node_modules/y.js"},
                 {},
                 "ignore: ['node_modules/', '*.log', 'src/app/main.py', 'build']\n",
                 "keep.txt src/{app/{other.py}}"},
        TreeCase{"DirectoriesWithoutKeptFilesAreLeftOut",
                 {"empty/", "nested/deeper/", "only_ignored/a.log", "only_filtered/x.txt", "kept.py",
                  "mixed/deep/er/y.py", "mixed/deep/none/"},
                 {},
                 "extensions: ['.py', '.log']\nignore: ['*.log']\n",
                 "kept.py mixed/{deep/{er/{y.py}}}"},
        TreeCase{"EmptyProject", {}, {}, nullptr, ""},
        TreeCase{"LinkToADirectoryIsScannedUnderItsName",
                 {"../outside/a.txt", "../outside/empty/"},
                 {{"linked", "../outside"}},
                 nullptr,
                 "linked/{a.txt}"},
        TreeCase{"LinkCyclesAreCut",
                 {"a/x.txt"},
                 {{"a/back", ".."}, {"a/self", "."}, {"b", "a"}},
                 nullptr,
                 "a/{x.txt} b/{x.txt}"},
        TreeCase{"LinksToFilesAndBrokenLinksAreFiles",
                 {"real.txt"},
                 {{"to_file", "real.txt"}, {"dangling", "nowhere"}},
                 nullptr,
                 "dangling real.txt to_file"},
        TreeCase{"IgnoringALinkSkipsItsTarget", {"a/x.txt"}, {{"b", "a"}}, "ignore: ['b']\n", "a/{x.txt}"},
        TreeCase{"TrailingSlashIgnoresDirectoriesOnly",
                 {"build", "src/build/out.o", "src/main.c", "cache.txt/x.py", "keep.txt", "notes.txt"},
                 {{"linked_build", "src/build"}},
                 "ignore: ['build/', '*.txt', '!cache.txt/', '!keep.txt/', 'linked_build/']\n",
                 "build cache.txt/{x.py} src/{main.c}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TreeScan, NodesHoldTheirFieldsInOrder) {
  Project project;
  project.file("src/notes.txt", "plain words for counting\n");
  FakeApp app;
  Json tree = project.scan(app);
  std::size_t tokens = count_file_tokens(project.root() / "src/notes.txt");
  EXPECT_GT(tokens, 0u);
  EXPECT_EQ(tree.dump(), R"({"name":"","type":"directory","children":[{"name":"src","type":"directory","children":[)"
                         R"({"name":"notes.txt","type":"file","mime":"text/plain","tokens":)" +
                             std::to_string(tokens) + "}]}]}");
}

TEST(TreeScan, EmptyProjectIsARootWithoutChildren) {
  Project project;
  FakeApp app;
  EXPECT_EQ(project.scan(app).dump(), R"({"name":"","type":"directory","children":[]})");
}

TEST(TreeScan, UnlistableRootGivesAnEmptyRootAndOneWarning) {
  Project project;
  FakeApp app;
  LogCapture log("tree_scan");
  ScopedCwd in(project.cwd());
  app.project_root = project.root() / "gone";
  EXPECT_EQ(tree_scan(app).dump(), R"({"name":"","type":"directory","children":[]})");
  EXPECT_THAT(log.problems(),
              ElementsAre("Could not list directory " + app.project_root.string() + ": No such file or directory"));
}

TEST(TreeScan, UnreadableSpecialFilesGetZeroTokens) {
  Project project;
  project.file("ok.txt");
  project.link("dangling", "nowhere");
  ASSERT_EQ(mkfifo((project.root() / "pipe").c_str(), 0600), 0);
  FakeApp app;
  LogCapture log("tree_scan");
  Json tree = project.scan(app);  // a FIFO must not be opened: that would wait for a writer
  ASSERT_EQ(shape(tree), "dangling ok.txt pipe");
  const Json& children = tree["children"];
  EXPECT_EQ(children[0]["tokens"], 0);
  EXPECT_EQ(children[0]["mime"], "inode/symlink");
  EXPECT_GT(children[1]["tokens"], 0);
  EXPECT_EQ(children[2]["tokens"], 0);
  EXPECT_EQ(children[2]["mime"], "inode/fifo");
  auto problems = log.problems();
  ASSERT_EQ(problems.size(), 2u);
  std::sort(problems.begin(), problems.end());
  EXPECT_THAT(problems[0], StartsWith("Could not count tokens for " + (project.root() / "dangling").string() + ": "));
  EXPECT_THAT(problems[0], EndsWith(". Setting tokens to 0."));
  EXPECT_THAT(problems[1], StartsWith("Could not count tokens for " + (project.root() / "pipe").string() + ": "));
  EXPECT_THAT(problems[1], EndsWith(". Setting tokens to 0."));
}

TEST(TreeScan, ALinkIsTypedByWhatItLeadsTo) {
  Project project;
  project.file("notes.txt");
  project.link("link.txt", "notes.txt");
  project.link("docs/up.txt", "../notes.txt");
  FakeApp app;
  Json tree = project.scan(app);
  ASSERT_EQ(shape(tree), "link.txt notes.txt docs/{up.txt}");
  EXPECT_EQ(tree["children"][0]["mime"], "text/plain");
  EXPECT_EQ(tree["children"][2]["children"][0]["mime"], "text/plain");
  EXPECT_EQ(tree["children"][0]["tokens"], tree["children"][1]["tokens"]);
}

TEST(TreeScan, DebugLogDrawsTheTreeAndNamesEachCount) {
  Project project;
  project.file("a.txt");
  FakeApp app;
  LogCapture log("tree_scan");
  project.scan(app);
  auto debug = log.at(spdlog::level::debug);
  EXPECT_THAT(debug, ::testing::Contains("Getting token count for " + (project.root() / "a.txt").string()));
  EXPECT_THAT(debug, ::testing::Contains(StartsWith("Codebase structure:\n")));
}

TEST(TreeScan, ReadsTheConfigurationAfreshEachTime) {
  Project project;
  project.file("a.py");
  project.file("b.txt");
  project.config("extensions: ['.py']\n");
  FakeApp app;
  EXPECT_EQ(shape(project.scan(app)), "a.py");
  EXPECT_EQ(app.project_config["extensions"], Json::array({".py"}));
  project.config("extensions: ['.txt']\nignore: []\n");
  EXPECT_EQ(shape(project.scan(app)), "b.txt");
  EXPECT_EQ(app.project_config["extensions"], Json::array({".txt"}));
}

TEST(TreeScan, MalformedConfigurationReachesTheCaller) {
  for (const char* yaml : {"extensions: '.py'\n", "- a\n- b\n", "ignore: 3\n"}) {
    Project project;
    project.file("a.py");
    project.config(yaml);
    FakeApp app;
    EXPECT_THROW(project.scan(app), std::exception) << yaml;
  }
}

TEST(TreeScan, ConfigurationSetDirectlyOnTheAppIsCheckedToo) {
  Project project;
  project.file("a.py");
  FakeApp app;
  app.project_root = project.root();
  for (Json bad : {Json::array(), Json::parse(R"({"extensions": ".py"})"), Json::parse(R"({"ignore": {"a": 1}})")}) {
    app.project_config = bad;
    EXPECT_THROW(scan_directory(app, project.root()), std::runtime_error) << bad.dump();
  }
  app.project_config = Json::parse(R"({"extensions": [".py", 7]})");
  ASSERT_TRUE(scan_directory(app, project.root()).has_value());
}

TEST(TreeScan, ScanDirectoryNamesTheNodeAfterTheDirectory) {
  Project project;
  project.file("pkg/mod/a.py");
  project.file("pkg/mod/b.log");
  FakeApp app;
  app.project_root = project.root();
  app.project_config = Json::parse(R"({"ignore": ["pkg/mod/b.log"]})");  // relative to the project root
  auto node = scan_directory(app, project.root() / "pkg" / "mod");
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ((*node)["name"], "mod");
  EXPECT_EQ(shape(*node), "a.py");
  EXPECT_FALSE(scan_directory(app, project.root() / "nothing").has_value());
}

TEST(TreeScan, UnreadableEntriesAreHandledAndIgnoredOnesNeverTouched) {
  Project project;
  project.file("secret.txt", "hidden words\n");
  project.file("locked/inside.txt");
  project.file("node_modules/locked/inside.js");
  project.file("open/a.txt");
  fs::permissions(project.root() / "secret.txt", fs::perms::none);
  fs::permissions(project.root() / "locked", fs::perms::none);
  fs::permissions(project.root() / "node_modules" / "locked", fs::perms::none);
  project.config("ignore: ['node_modules']\n");
  FakeApp app;
  LogCapture log("tree_scan");
  Json tree;
  const bool enforced =
      run_without_permission_override(project.root() / "secret.txt", O_RDONLY, [&] { tree = project.scan(app); });
  fs::permissions(project.root() / "locked", fs::perms::owner_all);
  fs::permissions(project.root() / "node_modules" / "locked", fs::perms::owner_all);
  if (!enforced) GTEST_SKIP() << "file modes are not enforced for this process";

  EXPECT_EQ(shape(tree), "secret.txt open/{a.txt}");
  EXPECT_EQ(tree["children"][0]["tokens"], 0);
  auto problems = log.problems();
  std::sort(problems.begin(), problems.end());
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_THAT(problems[0], StartsWith("Could not count tokens for " + (project.root() / "secret.txt").string() + ": "));
  EXPECT_EQ(problems[1], "Could not list directory " + (project.root() / "locked").string() + ": Permission denied");
}

TEST(TreeScan, ParallelBatchedScanEqualsOneRunPerFile) {
  Project project;
  const std::vector<std::string> bodies = {"plain words\n",
                                           "",
                                           "#!/bin/sh\necho hi\n",
                                           "{\"a\": 1}\n",
                                           std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0'),
                                           "<html><body></body></html>\n",
                                           "int main() { return 0; }\n"};
  for (int i = 0; i < 160; ++i) {
    std::string dir = "d" + std::to_string(i % 9) + "/";
    std::string name = i % 23 == 0 ? "odd\nname " + std::to_string(i) : "f" + std::to_string(i) + ".x";
    if (i % 31 == 0) name = "bad\xff" + std::to_string(i);
    project.file(dir + name, bodies[static_cast<std::size_t>(i) % bodies.size()]);
  }
  project.link("d1/dangling", "nowhere");
  FakeApp app;
  Json one_by_one = project.scan(app, {.threads = 1, .batch_mime = false});
  Json batched = project.scan(app, {.threads = 8, .batch_mime = true});
  EXPECT_EQ(batched.dump(-1, ' ', false, Json::error_handler_t::replace),
            one_by_one.dump(-1, ' ', false, Json::error_handler_t::replace));
  EXPECT_EQ(batched, one_by_one);
}

// ---- Answers reused from the latest scan

/// A stand-in for `file`, alone on PATH, that numbers its runs and answers "text/x-run<N>"
/// for every file of run N (or fails every run, when asked to).
class CountingDetector {
 public:
  explicit CountingDetector(bool failing = false) {
    const fs::path counter = dir_.path() / "runs";
    // Only shell built-ins: nothing else is on PATH.
    const std::string runs = "'" + counter.string() + "'";
    std::string script =
        "#!/bin/sh\nn=0\n[ -f " + runs + " ] && read n < " + runs + "\nn=$((n + 1))\necho $n > " + runs + "\n";
    if (failing) script += "exit 1\n";
    script += "while [ \"$1\" != -- ]; do shift; done\nshift\nfor f in \"$@\"; do echo text/x-run$n; done\n";
    fs::path program = dir_.write("bin/file", script);
    fs::permissions(program, fs::perms::owner_all);
    path_.emplace("PATH", (dir_.path() / "bin").string());
  }
  int runs() const {
    std::ifstream in(dir_.path() / "runs");
    int n = 0;
    in >> n;
    return n;
  }

 private:
  TempDir dir_;
  std::optional<testing::ScopedEnv> path_;
};

std::vector<std::string> mimes(const Json& tree) {
  std::vector<std::string> out;
  for (const Json& child : tree.at("children")) out.push_back(child.at("mime"));
  return out;
}

using Clock = std::chrono::system_clock;

// Files written by the test have settled once the scan starts when the file system's clock
// is an hour ahead.
const ScanOptions kSettled{
    .threads = 1, .settle_time = std::chrono::nanoseconds(0), .file_system_clock = [](const std::string&) {
      return Clock::now() + std::chrono::hours(1);
    }};

struct stat stat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

Clock::time_point time_point_of(const timespec& t) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                       std::chrono::nanoseconds(t.tv_nsec)));
}

/// Waits until `now` gives a time past `moment`; fails the test after a minute.
void wait_until_past(const std::function<Clock::time_point()>& now, Clock::time_point moment) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (now() <= moment) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the clock does not move on";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(TreeScan, AnUnchangedFileKeepsItsAnswerAndAChangedOneIsAskedAgain) {
  Project project;
  project.file("a.txt", "one");
  project.file("b.txt", "two");
  project.file("c.txt", "three");
  FakeApp app;
  CountingDetector detector;
  const std::vector<std::string> first = mimes(project.scan(app, kSettled));
  const int runs = detector.runs();
  ASSERT_GT(runs, 0);

  EXPECT_EQ(mimes(project.scan(app, kSettled)), first);
  EXPECT_EQ(detector.runs(), runs) << "nothing changed: `file` is not run";

  project.file("b.txt", "two, longer");                                // the size changes
  fs::rename(project.file("new", "three"), project.root() / "c.txt");  // the inode changes
  const std::vector<std::string> third = mimes(project.scan(app, kSettled));
  EXPECT_EQ(third[0], first[0]);
  EXPECT_NE(third[1], first[1]);
  EXPECT_NE(third[2], first[2]);
  EXPECT_GT(detector.runs(), runs);

  const int before = detector.runs();
  project.scan(app, ScanOptions{.threads = 1, .reuse_mime = false, .settle_time = std::chrono::nanoseconds(0)});
  EXPECT_EQ(detector.runs(), before + 3) << "asked about every file when told not to reuse";
}

// A file changed just before a scan could change again within the same timestamp tick and
// keep its identity, and a fall-back answer may stand for a failure of `file`: neither is
// kept, so the next scan asks again.
TEST(TreeScan, AFreshFileOrAFallBackAnswerIsAskedAboutAgain) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "fall-back answer" : "fresh file");
    Project project;
    project.file("a.txt", "one");
    FakeApp app;
    LogCapture log("tree_scan");
    CountingDetector detector(failing);
    const ScanOptions options = failing ? kSettled : ScanOptions{.threads = 1, .settle_time = std::chrono::hours(1)};
    const Json first = project.scan(app, options);
    project.scan(app, options);
    EXPECT_EQ(detector.runs(), 2);
    EXPECT_EQ(first["children"][0]["mime"], failing ? "application/octet-stream" : "text/x-run1");
  }
}

// The change time of a file rewritten in place tells the change when nothing else does: the
// inode and the size stay, and a tool may put the old modification time back.
TEST(TreeScan, AFileRewrittenInPlaceWithTheSameSizeIsAskedAgain) {
  for (const bool old_mtime_back : {false, true}) {
    SCOPED_TRACE(old_mtime_back ? "modification time put back" : "modification time changed");
    Project project;
    const fs::path file = project.file("a.txt", "one");
    FakeApp app;
    CountingDetector detector;
    const struct stat before = stat_of(file);
    EXPECT_THAT(mimes(project.scan(app, kSettled)), ElementsAre("text/x-run1"));

    {
      std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);  // no truncation, no new inode
      out << "two";
    }
    // The rewrite may fall in the clock tick of the first write; the times set after it differ.
    timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    if (!old_mtime_back) times[1].tv_sec -= 60;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    wait_until_past(
        [&] {
          // Each touch takes the file system's present time as the change time.
          ::utimensat(AT_FDCWD, file.c_str(), times, 0);
          return time_point_of(stat_of(file).st_ctim);
        },
        time_point_of(before.st_ctim));
    const struct stat after = stat_of(file);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);

    EXPECT_THAT(mimes(project.scan(app, kSettled)), ElementsAre("text/x-run2"));
  }
}

// Whether a file has settled is judged by the clock of the file system that holds it, which
// may lag behind or run ahead of the local clock (a network file system's server).
TEST(TreeScan, AFileHasSettledByItsFileSystemsClock) {
  using std::chrono::milliseconds;
  struct ClockCase {
    const char* name;
    std::chrono::nanoseconds settle_time;
    // The file system's time, from the file's change time; nullptr: a file made for a moment.
    std::function<std::optional<Clock::time_point>(Clock::time_point changed)> file_system_clock;
    int runs;  // of `file` in two scans
  };
  const std::vector<ClockCase> cases = {
      {"lags behind the local clock: the file changed 5 ms ago by its clock", milliseconds(20),
       [](Clock::time_point changed) { return changed + milliseconds(5); }, 2},
      {"runs ahead of the local clock", std::chrono::hours(1),
       [](Clock::time_point) { return Clock::now() + std::chrono::hours(2); }, 1},
      {"unknown (nothing can be made there): the latest directory change decides", std::chrono::nanoseconds(0),
       [](Clock::time_point) { return std::nullopt; }, 2},
      {"read from a file made there for a moment", milliseconds(20), nullptr, 1},
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.name);
    Project project;
    // Made first, so that no directory changed after the file: on a file system without
    // unnamed files the clock's file is made in this folder.
    project.directory(".drovik");
    const fs::path file = project.file("a.txt", "one");
    const Clock::time_point changed = time_point_of(stat_of(file).st_ctim);
    // The local clock, and the file system's own, are past the short settling times.
    wait_until_past([] { return Clock::now(); }, changed + milliseconds(20));
    TempDir beside;
    wait_until_past([&] { return time_point_of(stat_of(beside.write("probe", "")).st_ctim); },
                    changed + milliseconds(20));
    ScanOptions options{.threads = 1, .settle_time = c.settle_time};
    if (c.file_system_clock)
      options.file_system_clock = [&](const std::string& directory) {
        EXPECT_EQ(directory, project.root().string());
        return c.file_system_clock(changed);
      };
    FakeApp app;
    CountingDetector detector;
    project.scan(app, options);
    project.scan(app, options);
    EXPECT_EQ(detector.runs(), c.runs);
  }
}

// ---- The application's stop

/// A stand-in for `file` that appends its process id to a file and then waits, with no
/// child of its own, until it is killed.
class BlockedDetector {
 public:
  BlockedDetector() {
    const fs::path gate = dir_.path() / "gate";
    EXPECT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // Only shell built-ins: opening a FIFO that no one writes blocks.
    std::string script =
        "#!/bin/sh\necho $$ >> '" + (dir_.path() / "pids").string() + "'\nread x < '" + gate.string() + "'\n";
    fs::path program = dir_.write("bin/file", script);
    fs::permissions(program, fs::perms::owner_all);
    path_.emplace("PATH", (dir_.path() / "bin").string());
  }
  std::vector<pid_t> pids() const {
    std::ifstream in(dir_.path() / "pids");
    std::vector<pid_t> out;
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
    return out;
  }
  /// Waits for the first run to have started; false after a minute.
  bool wait_for_a_run() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (pids().empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  /// Ends every run itself, for a scan that the stop did not reach.
  void kill_runs() const {
    for (pid_t pid : pids()) ::kill(pid, SIGKILL);
  }

 private:
  TempDir dir_;
  std::optional<testing::ScopedEnv> path_;
};

// Quitting during a scan ends it while `file` runs: the run is killed and reaped, no other
// starts, and the scan ends with OperationCancelled rather than a tree. A stop that comes
// before the scan starts no run at all.
TEST(TreeScan, TheStopEndsTheScanAndTheRunOfFileUnderWay) {
  struct StopCase {
    const char* name;
    ScanOptions options;
    bool stop_first = false;
  };
  const std::vector<StopCase> cases = {
      {"one thread, one run per file", {.threads = 1, .batch_mime = false}},
      {"one thread, batches", {.threads = 1}},
      {"four threads, batches", {.threads = 4}},
      {"stopped before the scan", {.threads = 4}, true},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    Project project;
    for (int i = 0; i < 40; ++i) project.file("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt");
    FakeApp app;
    BlockedDetector detector;
    if (c.stop_first) app.close();
    auto scan = std::async(std::launch::async, [&]() -> std::string {
      try {
        project.scan(app, c.options);
        return "a tree";
      } catch (const OperationCancelled&) {
        return "cancelled";
      }
    });
    if (!c.stop_first) {
      ASSERT_TRUE(detector.wait_for_a_run());
      app.close();
    }
    // Only a scan that the stop does not reach takes this long; its runs are then ended here.
    const bool ended = scan.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    while (scan.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) detector.kill_runs();
    EXPECT_TRUE(ended) << "the scan did not end after the stop";
    EXPECT_EQ(scan.get(), "cancelled");
    if (c.stop_first) {
      EXPECT_THAT(detector.pids(), IsEmpty());
    }
    for (pid_t pid : detector.pids()) {
      errno = 0;
      EXPECT_EQ(::kill(pid, 0), -1) << "run " << pid << " is still there (or not reaped)";
      EXPECT_EQ(errno, ESRCH);
    }
  }
}

// A system that refuses new threads (a process limit, a container's pids limit) may cost the
// scan its speed, never the tree or the program. The limit is set for a user id of its own,
// which only root can take on; limits of 1 and 3 refuse the first thread, or a later one
// after two have started.
TEST(TreeScanDeathTest, RefusedThreadsStillGiveTheTree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on a user id whose processes can be limited";
  Project project;
  project.file("a.txt");
  project.file("b/c.txt");
  for (int i = 0; i < 40; ++i) project.file("d/f" + std::to_string(i) + ".txt");
  fs::permissions(project.root().parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                    fs::perms::others_read | fs::perms::others_exec);
  (void)count_tokens("load the encoding before the limit", "gpt-4o");
  const uid_t user = 100000 + static_cast<uid_t>(::getpid() % 50000);
  for (rlim_t limit : {1, 3}) {
    auto scan_limited = [&] {
      FakeApp app;
      rlimit processes{limit, limit};
      if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0 ||
          ::setrlimit(RLIMIT_NPROC, &processes) != 0)
        ::_exit(2);
      Json tree = project.scan(app, {.threads = 4});
      bool whole = shape(tree).starts_with("a.txt b/{c.txt} d/{f0.txt f1.txt f10.txt") &&
                   tree["children"][1]["children"][0]["tokens"] > 0;
      ::_exit(whole ? 0 : 1);
    };
    EXPECT_EXIT(scan_limited(), ::testing::ExitedWithCode(0), "") << "process limit " << limit;
  }
}

TEST(NameOrder, ExtensionOfAName) {
  const std::pair<const char*, const char*> cases[] = {{"main.py", ".py"},
                                                       {"archive.tar.gz", ".gz"},
                                                       {"Makefile", ""},
                                                       {".gitignore", ""},
                                                       {".env.local", ".local"},
                                                       {"notes.", "."},
                                                       {"..dots", ""},
                                                       {"...", ""},
                                                       {"a..", "."},
                                                       {"", ""}};
  for (auto [name, extension] : cases) EXPECT_EQ(file_extension(name), extension) << name;
}

TEST(NameOrder, LowerCaseKeyFollowsUnicode) {
  EXPECT_EQ(lower_case_key("ABC.Txt"), "abc.txt");
  EXPECT_EQ(lower_case_key("\xc3\x89t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");  // Été
  EXPECT_EQ(lower_case_key("\xc4\xb0"), "i\xcc\x87");                   // İ -> i + combining dot
  EXPECT_EQ(lower_case_key("\xce\x9f\xce\xa3"), "\xce\xbf\xcf\x82");    // ΟΣ -> ος (final sigma)
  EXPECT_EQ(lower_case_key("\xce\xa3\xce\x9f"), "\xcf\x83\xce\xbf");    // ΣΟ -> σο
  EXPECT_EQ(lower_case_key("\xd0\x96"), "\xd0\xb6");                    // Ж -> ж
  // A byte that is not UTF-8 stands for U+DC80 + (byte - 0x80): above U+D7FF, below U+E000.
  EXPECT_LT(code_point_key("\xed\x9f\xbf"), code_point_key("\xff"));
  EXPECT_LT(code_point_key("\xff"), code_point_key("\xee\x80\x80"));
}

}  // namespace
}  // namespace drovik
