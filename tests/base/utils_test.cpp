/*
 * Checks the base library's small helpers, grouped under headings: merging defaults into a
 * configuration, parsing slash commands, walking and drawing the scanned file tree, filtering
 * selected paths and reading their contents under a project root, the YAML reader and writer, the
 * per-project config file and last goal, API keys, model costs and text MIME types. Shared state
 * is set through helpers: ScopedCwd changes the working directory, ScopedEnv an environment
 * variable, and FakeApp supplies the tree and root that one-argument forms read. YAML cases that
 * might never return are run in a forked child under a time limit.
 */
#include "base/api_key.h"
#include "base/command_parser.h"
#include "base/last_goal.h"
#include "base/mime.h"
#include "base/pricing.h"
#include "base/project_config.h"
#include "base/selections.h"
#include "base/tree.h"
#include "base/yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>

#include "base/env.h"
#include "base/text.h"
#include "base/utf8.h"
#include "fake_app.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeApp;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

// Reads a whole file as raw bytes; a file that cannot be opened gives an empty string, because
// both iterators then meet at once.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- Defaults

TEST(ApplyDefaults, MergesDeeplyAndConfigWins) {
  struct Case {
    const char* config;
    const char* defaults;
    const char* expected;
  };
  // Config that is not an object is replaced by the defaults. Keys missing from the config are
  // added after its own. Objects on both sides merge recursively. A non-object config value, even
  // null, wins over an object default.
  const Case cases[] = {
      {"null", R"({"login":{"auto":true}})", R"({"login":{"auto":true}})"},
      {"[1,2]", R"({"login":{"auto":true}})", R"({"login":{"auto":true}})"},
      {R"("text")", R"({"a":1})", R"({"a":1})"},
      {"{}", R"({"login":{"auto":true}})", R"({"login":{"auto":true}})"},
      {R"({"login":{"token":"t"}})", R"({"login":{"auto":true}})", R"({"login":{"token":"t","auto":true}})"},
      {R"({"login":{"auto":false}})", R"({"login":{"auto":true}})", R"({"login":{"auto":false}})"},
      {R"({"login":null})", R"({"login":{"auto":true}})", R"({"login":null})"},
      {R"({"login":"x","extra":1})", R"({"login":{"auto":true},"b":2})", R"({"login":"x","extra":1,"b":2})"},
      {R"({"a":{"b":{"c":1}}})", R"({"a":{"b":{"c":2,"d":3}}})", R"({"a":{"b":{"c":1,"d":3}}})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(apply_defaults(Json::parse(c.config), Json::parse(c.defaults)), Json::parse(c.expected))
        << c.config << " + " << c.defaults;
}

// ---- Commands

TEST(ParseCommand, SplitsTheCommandWordFromItsParameters) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  // A command is a leading "/" followed directly by a non-blank character, after outer blanks are
  // stripped. The word runs to the first blank. The parameters are the stripped rest, so a tab or
  // newline inside them stays. Case is kept, and a path such as /src/main.py counts as a command
  // too.
  const Case cases[] = {
      {"/help", {{"/help", ""}}},
      {"/goal   fix the bug  ", {{"/goal", "fix the bug"}}},
      {"/Init", {{"/Init", ""}}},
      {"/feedback\tline one\nline two", {{"/feedback", "line one\nline two"}}},
      {"  /quit  ", {{"/quit", ""}}},
      {"/src/main.py", {{"/src/main.py", ""}}},
      {"help", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"/ help", std::nullopt},
      {"please /help", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_command(c.text);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->command, c.expected->first) << c.text;
    EXPECT_EQ(parsed->params, c.expected->second) << c.text;
  }
}

// ---- The tree

Json file_node(const std::string& name, const std::string& mime = "text/plain", int tokens = 1) {
  // Builds a file node with the fields the tree helpers read; tokens defaults to 1.
  return {{"name", name}, {"type", "file"}, {"mime", mime}, {"tokens", tokens}};
}
Json dir_node(const std::string& name, Json children) {
  return {{"name", name}, {"type", "directory"}, {"children", std::move(children)}};
}

// The root has an empty name; under it are two files, src holding main.py and a nested util
// directory, and tests, nine nodes in all.
Json sample_tree() {
  return dir_node("", {file_node("README.md"), file_node("setup.py"),
                       dir_node("src", {file_node("main.py"), dir_node("util", {file_node("io.py")})}),
                       dir_node("tests", {file_node("test_main.py")})});
}

// Entries come depth first in child order. path is the parents' path without the root's empty
// name, so top-level entries have an empty path and io.py has "src/util".
TEST(Tree, IterateYieldsParentsBeforeChildrenWithParentPaths) {
  Json tree = sample_tree();
  std::vector<std::string> seen;
  for (const TreeEntry& e : iterate_tree(tree))
    seen.push_back(e.path + "|" + e.node->at("name").get<std::string>() + "|" + std::to_string(e.depth));
  EXPECT_THAT(seen, ElementsAre("||0", "|README.md|1", "|setup.py|1", "|src|1", "src|main.py|2", "src|util|2",
                                "src/util|io.py|3", "|tests|1", "tests|test_main.py|2"));
  // front() is the root entry, and its node pointer equals the tree's own address.
  EXPECT_EQ(iterate_tree(tree).front().node, &tree);  // nodes are the tree's own, not copies
}

// Only file nodes are listed, joined with "/" to their parents' path; an empty root and an object
// with no children both give nothing.
TEST(Tree, AllFilesInTreeOrder) {
  EXPECT_THAT(get_all_files(sample_tree()),
              ElementsAre("README.md", "setup.py", "src/main.py", "src/util/io.py", "tests/test_main.py"));
  EXPECT_TRUE(get_all_files(dir_node("", Json::array())).empty());
  EXPECT_TRUE(get_all_files(Json::object()).empty());
}

// The root itself is not drawn; a last child gets └── and the others ├──, and directories get a
// trailing slash.
TEST(Tree, DrawsWithBoxCharacters) {
  EXPECT_THAT(build_tree(sample_tree()),
              ElementsAre("├── README.md", "├── setup.py", "├── src/", "│   ├── main.py", "│   └── util/",
                          "│       └── io.py", "└── tests/", "    └── test_main.py"));
  EXPECT_TRUE(build_tree(dir_node("", Json::array())).empty());
}

// prefix is what is drawn before an entry's connector. It is "│   " under a parent that has
// siblings after it, and four spaces under a last child. So io.py, under src (not last) and then
// util (last), gets "│" followed by seven spaces.
TEST(Tree, PrefixesAreTheDrawnIndentation) {
  Json tree = sample_tree();
  std::vector<std::string> prefixes;
  for (const TreeEntry& e : iterate_tree(tree)) prefixes.push_back(e.prefix);
  EXPECT_THAT(prefixes, ElementsAre("", "", "", "", "│   ", "│   ", "│       ", "", "    "));
}

// ---- Selections

TEST(FilterSelections, KeepsOnlyFilesOfTheTree) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // Paths are normalised before matching: "./", doubled slashes and "." segments collapse,
  // backslashes become slashes and outer blanks go. Absolute paths, climbs above the root,
  // directories, trailing slashes and names not in the tree are dropped, and duplicates keep their
  // first place.
  const Case cases[] = {
      {{"src/main.py", "README.md"}, {"src/main.py", "README.md"}},
      {{"./src/main.py", "src//util/io.py", "src/./main.py"}, {"src/main.py", "src/util/io.py"}},
      {{"src\\util\\io.py"}, {"src/util/io.py"}},
      {{"src/main.py", "./src/main.py", "README.md", "src/main.py"}, {"src/main.py", "README.md"}},
      {{"/etc/passwd", "/src/main.py"}, {}},
      {{"../outside.py", "src/../../etc/passwd", "..", "src/../README.md"}, {"README.md"}},
      {{"src", "src/", "missing.py", "", "  ", "src/main.py/"}, {"src/main.py"}},
      {{" setup.py "}, {"setup.py"}},
      {{}, {}},
  };
  TempDir root;  // the tree's files need not exist on disk
  for (const Case& c : cases)
    EXPECT_EQ(filter_selections(c.in, sample_tree(), root.path()), c.out) << ::testing::PrintToString(c.in);
  // A null tree has no files, so nothing survives.
  EXPECT_TRUE(filter_selections({"README.md"}, Json(), root.path()).empty());
}

// Without tree and root arguments the function reads FakeApp's codebase_structure and
// project_root. While project_root is unset, tests/test_main.py is kept. Once it points at root,
// where that path is a link out of the project, the path is dropped.
TEST(FilterSelections, OneArgumentFormUsesTheScannedTreeAndRoot) {
  TempDir outside;
  outside.write("main.py", "secret");
  TempDir root;
  fs::create_directories(root.path() / "tests");
  fs::create_symlink(outside.path() / "main.py", root.path() / "tests" / "test_main.py");
  FakeApp app;
  app.codebase_structure = sample_tree();
  EXPECT_THAT(filter_selections({"tests/test_main.py", "README.md", "nope.py"}),
              ElementsAre("tests/test_main.py", "README.md"));
  app.project_root = root.path();
  EXPECT_THAT(filter_selections({"tests/test_main.py", "README.md", "nope.py"}), ElementsAre("README.md"));
}

// The scan lists links as it finds them, so a tree path can lead anywhere; only paths whose
// real location stays in the project may reach a prompt.
TEST(FilterSelections, DropsTreePathsThatLeadOutOfTheProjectOrHoldANul) {
  using namespace std::string_literals;
  TempDir outside;
  outside.write("io.py", "secret");
  outside.write("main.py", "secret");
  TempDir base;
  const fs::path root = base.path() / "project";
  fs::create_directories(root / "src");
  fs::create_directories(root / "tests");
  std::ofstream(root / "README.md") << "inside";
  fs::create_symlink(outside.path(), root / "src" / "util");                 // a directory outside
  fs::create_symlink(outside.path() / "main.py", root / "src" / "main.py");  // a file outside
  fs::create_symlink(root / "README.md", root / "setup.py");                 // a file inside
  fs::create_symlink("../README.md", root / "tests" / "test_main.py");       // relative, inside
  fs::create_symlink(base.path() / "project", base.path() / "alias");

  // Each path is followed through its links. src/main.py and src/util/io.py end outside the root
  // and are dropped. setup.py and the relative link end inside and are kept. Names holding a NUL
  // are dropped.
  const std::vector<std::string> asked{"README.md",          "setup.py",     "src/main.py",  "src/util/io.py",
                                       "tests/test_main.py", "README.md\0"s, "READ\0ME.md"s, "src\\util\\io.py"};
  const std::vector<std::string> kept{"README.md", "setup.py", "tests/test_main.py"};
  EXPECT_EQ(filter_selections(asked, sample_tree(), root), kept);
  // The root is resolved as well, so the same paths pass whether it is reached through the alias
  // link or given relative to the working directory.
  EXPECT_EQ(filter_selections(asked, sample_tree(), base.path() / "alias"), kept) << "a root reached through a link";
  ScopedCwd cwd(base.path());
  EXPECT_EQ(filter_selections(asked, sample_tree(), "project"), kept) << "a relative root";
}

// ---- File contents

TEST(FileContents, HeaderAndFencedBlockPerFile) {
  TempDir root;
  root.write("a.py", "print(1)\n");
  root.write("src/b.txt", "no newline");
  // Each file gives a "## path" header and a fenced block; a missing final newline is added before
  // the closing fence, and blocks are separated by a blank line.
  EXPECT_EQ(get_file_contents({"a.py", "src/b.txt"}, root.path()),
            "## a.py\n```\nprint(1)\n```\n\n## src/b.txt\n```\nno newline\n```\n");
  EXPECT_EQ(get_file_contents({}, root.path()), "");
}

TEST(FileContents, FenceOutgrowsBackticksInTheFile) {
  TempDir root;
  root.write("doc.md", "text\n````\ncode\n````\n");
  // The fence must outgrow the backticks inside: the file holds a run of four, so the fence has
  // five.
  EXPECT_EQ(get_file_contents({"doc.md"}, root.path()), "## doc.md\n`````\ntext\n````\ncode\n````\n`````\n");
}

TEST(FileContents, ReadsNothingOutsideTheRoot) {
  TempDir outside;
  outside.write("secret.txt", "SECRET");
  TempDir root;
  root.write("ok.txt", "fine");
  fs::create_symlink(outside.path() / "secret.txt", root.path() / "link.txt");
  fs::create_symlink(outside.path(), root.path() / "linkdir");
  fs::create_symlink(root.path() / "ok.txt", root.path() / "inner_link.txt");
  std::string sibling = "../" + outside.path().filename().string() + "/secret.txt";
  // Links leaving the root, a sibling reached through "..", an absolute path, a missing file and
  // "." are all skipped silently, while a link to a file inside the root is read under the name
  // asked for.
  std::string text =
      get_file_contents({"link.txt", "linkdir/secret.txt", sibling, (outside.path() / "secret.txt").string(),
                         "missing.txt", ".", "inner_link.txt", "ok.txt"},
                        root.path());
  EXPECT_THAT(text, Not(HasSubstr("SECRET")));
  EXPECT_EQ(text, "## inner_link.txt\n```\nfine\n```\n\n## ok.txt\n```\nfine\n```\n");
}

TEST(FileContents, RootGivenThroughALinkOrRelatively) {
  TempDir base;
  base.write("project/a.txt", "A");
  fs::create_symlink(base.path() / "project", base.path() / "alias");
  EXPECT_THAT(get_file_contents({"a.txt"}, base.path() / "alias"), HasSubstr("A\n```"));
  ScopedCwd cwd(base.path());
  EXPECT_THAT(get_file_contents({"a.txt"}, "project"), HasSubstr("A\n```"));
  // A trailing slash on a relative root makes no difference.
  EXPECT_THAT(get_file_contents({"a.txt"}, "project/"), HasSubstr("A\n```"));
}

TEST(FileContents, UnreadableFileIsSkipped) {
  // Running as root ignores file permissions, so the locked file would be read and the case would
  // show nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir root;
  fs::path locked = root.write("locked.txt", "x");
  root.write("open.txt", "y");
  // With no permission bits, opening fails and the file is skipped without an error, while the
  // next one is still read.
  fs::permissions(locked, fs::perms::none);
  EXPECT_EQ(get_file_contents({"locked.txt", "open.txt"}, root.path()), "## open.txt\n```\ny\n```\n");
}

TEST(FileContents, BytesThatAreNotUtf8AreDropped) {
  TempDir root;
  root.write("latin1.txt", "caf\xE9 \xC3\xA9t\xC3\xA9");
  // The lone \xE9 is not UTF-8 and is dropped rather than replaced, while the valid é sequences
  // stay.
  EXPECT_EQ(get_file_contents({"latin1.txt"}, root.path()), "## latin1.txt\n```\ncaf \xC3\xA9t\xC3\xA9\n```\n");
}

TEST(PrintClarification, QuestionAndAnswerBlocks) {
  Json items = Json::parse(R"([{"question":"Which DB?","answer":"SQLite"},{"question":"Tests?","answer":""}])");
  // Pairs are joined by a blank line with no trailing newline; an empty answer leaves "A: ", and a
  // numeric answer is printed as its JSON text.
  EXPECT_EQ(print_clarification(items), "Q: Which DB?\nA: SQLite\n\nQ: Tests?\nA: ");
  EXPECT_EQ(print_clarification(Json::parse(R"([{"question":"N?","answer":3}])")), "Q: N?\nA: 3");
}

// ---- YAML

TEST(Yaml, ScalarsResolveAsYaml11) {
  struct Case {
    const char* text;
    Json expected;
  };
  // Plain scalars resolve by YAML 1.1 rules. ~, null and an empty value are null. Yes, no, on and
  // off in lower, title or upper case are booleans, but mixed case is text. 0x and 0o prefixes are
  // integers. Integers past the signed 64-bit range become doubles, and quoting or !!str keeps
  // text. An empty document is null and a bare word is text.
  const Case cases[] = {
      {"a: ~", {{"a", nullptr}}},
      {"a: null", {{"a", nullptr}}},
      {"a:", {{"a", nullptr}}},
      {"a: true", {{"a", true}}},
      {"a: Off", {{"a", false}}},
      {"a: YES", {{"a", true}}},
      {"a: yEs", {{"a", "yEs"}}},
      {"a: 42", {{"a", 42}}},
      {"a: -7", {{"a", -7}}},
      {"a: 0x1F", {{"a", 31}}},
      {"a: 0o17", {{"a", 15}}},
      {"a: 99999999999999999999", {{"a", 1e20}}},
      {"a: 10000000000000000000", {{"a", 1e19}}},
      {"a: -9223372036854775808", {{"a", INT64_MIN}}},
      {"a: 1.5", {{"a", 1.5}}},
      {"a: 1e3", {{"a", 1000.0}}},
      {"a: .5", {{"a", 0.5}}},
      {"a: 1.2.3", {{"a", "1.2.3"}}},
      {"a: '42'", {{"a", "42"}}},
      {"a: \"true\"", {{"a", "true"}}},
      {"a: ''", {{"a", ""}}},
      {"a: !!str 12", {{"a", "12"}}},
      {"a: '~'", {{"a", "~"}}},
      {"a: hello world", {{"a", "hello world"}}},
      {"- node_modules/\n- '*.log'\n- \"**/*.py\"", {"node_modules/", "*.log", "**/*.py"}},
      {"", nullptr},
      {"x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_yaml(c.text), c.expected) << c.text;
}

// Unclosed flow, language or custom tags, non-scalar keys, several documents and runaway alias
// expansion all throw std::runtime_error.
TEST(Yaml, RefusesWhatIsNotPlainData) {
  EXPECT_THROW(parse_yaml("a: [1, 2"), std::runtime_error);
  EXPECT_THROW(parse_yaml("a: !!python/object:os.system x"), std::runtime_error);
  EXPECT_THROW(parse_yaml("a: !custom 1"), std::runtime_error);
  EXPECT_THROW(parse_yaml("? [1, 2]\n: x"), std::runtime_error);
  EXPECT_THROW(parse_yaml("login: {auto: true}\n---\nlogin: {auto: false}\n"), std::runtime_error);
  // A handful of nested aliases expands into billions of nodes.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // a holds ten scalars, and each level from b to j lists the one before eight times, so j alone
  // stands for 10 × 8^9, over a billion scalars.
  for (char level = 'b'; level <= 'j'; ++level) {
    std::string previous(1, static_cast<char>(level - 1));
    bomb += std::string(1, level) + ": &" + level + " [*" + previous + ", *" + previous + ", *" + previous + ", *" +
            previous + ", *" + previous + ", *" + previous + ", *" + previous + ", *" + previous + "]\n";
  }
  EXPECT_THROW(parse_yaml(bomb), std::runtime_error);
}

// Runs the reader in a child process, so that a reader that never returns (the multi-document
// reader loops forever on a stray comma, eating memory as it goes) fails its case instead of
// hanging the suite. The child reports "ok" or the error's message through a pipe.
std::optional<std::string> parse_yaml_within(const std::string& text, std::chrono::seconds limit) {
  // The pipe is made before fork so both processes hold its ends; each closes the end it does not
  // use, so the parent's read sees end of file once the child exits.
  int channel[2];
  if (::pipe(channel) != 0) throw std::runtime_error("pipe failed");
  pid_t child = ::fork();
  // In the child: parse, write one report and leave through _exit, so no atexit handlers or
  // test-framework teardown run in the copy.
  if (child == 0) {
    ::close(channel[0]);
    std::string report = "ok";
    try {
      parse_yaml(text);
    } catch (const std::exception& error) {
      report = std::string("error: ") + error.what();
    }
    // The result of write is ignored; a short or failed write reaches the parent as a truncated or
    // empty report, which then fails the substring check.
    [[maybe_unused]] auto written = ::write(channel[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  pollfd waiting{channel[0], POLLIN, 0};
  std::optional<std::string> report;
  // poll waits on the read end for up to the limit in milliseconds. A return of 1 means the child
  // wrote or ended, and the loop then reads until end of file. A timeout or poll error instead
  // kills the child and leaves the result empty.
  if (::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) == 1) {
    report.emplace();
    char buffer[512];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) report->append(buffer, n);
  } else {
    ::kill(child, SIGKILL);
  }
  ::close(channel[0]);
  ::waitpid(child, nullptr, 0);
  // nullopt means the reader was still running at the limit; otherwise the text is "ok" or "error:
  // " followed by the message.
  return report;
}

// The same nesting as the bomb above, built as a value for the case table.
std::string alias_bomb() {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'j'; ++level) {
    std::string previous(1, static_cast<char>(level - 1));
    bomb += std::string(1, level) + ": &" + level + " [*" + previous + ", *" + previous + ", *" + previous + ", *" +
            previous + ", *" + previous + ", *" + previous + ", *" + previous + ", *" + previous + "]\n";
  }
  return bomb;
}

// Each line adds a key two spaces deeper than the last, so depth 500 gives 500 block mappings
// nested inside each other, the innermost one null.
std::string nested_mappings(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += std::string(static_cast<std::size_t>(i) * 2, ' ') + "k:\n";
  return text;
}

TEST(Yaml, HostileTextGivesAClearErrorInBoundedTime) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Each error text must appear in the child's report. Positions are given as line and column
  // counted from 1. Expansion stops at 100,000 nodes or 16 MiB of text: a 1 MiB scalar aliased 17
  // times is 17 MiB from only 18 nodes. Deep flow or block nesting, self-containing aliases, bad
  // tag values and bytes that are not UTF-8 or hold a NUL are all refused.
  const Case cases[] = {
      {",", "line 1, column 1: unexpected \",\""},
      {"[a],", "line 1, column 4: unexpected \",\""},
      {"[a.py, b.py], [c.py]\nmore", "line 1, column 13: unexpected \",\""},
      {"files: [a.py]\n, ignore: []\n", "invalid YAML"},
      {"a: 1\n,", "invalid YAML"},
      {"a: 1\n---\nb: 2\n", "line 2, column 1: expected a single document"},
      {"a: 1\n---\n", "expected a single document"},
      {alias_bomb(), "aliases expand beyond 100,000 nodes"},
      {"a: &x '" + std::string(1 << 20, 'x') +
           "'\nb: [*x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x, *x]",
       "aliases expand beyond 16 MiB of text"},
      {"&a [*a]", "an alias refers to a node that contains it"},
      {"*nowhere", "invalid YAML"},
      {std::string(100'000, '[') + std::string(100'000, ']'), "nested too deeply"},
      {nested_mappings(500), "nested too deeply"},
      {"!!python/name:x k: 1", "unsupported tag \"tag:yaml.org,2002:python/name:x\""},
      {"k: !!python/object/apply:os.system [ls]", "unsupported tag"},
      {"k: !local x", "unsupported tag \"!local\""},
      {"k: !!int abc", "line 1, column 4: the value is not a valid !!int"},
      {"k: !!int 1.5", "is not a valid !!int"},
      {"k: !!float abc", "is not a valid !!float"},
      {"k: !!bool maybe", "is not a valid !!bool"},
      {"k: !!null x", "is not a valid !!null"},
      {"!!int abc: 1", "is not a valid !!int"},
      {"k: !!map [1]", "unsupported tag"},
      {"k: !!seq {a: 1}", "unsupported tag"},
      {"? [1, 2]\n: x", "mapping keys must be plain text"},
      {"a: &x {b: 1}\n*x : 2\n", "mapping keys must be plain text"},
      {"k: \xff\xfe", "not UTF-8"},
      {std::string("k: a\0b", 6), "NUL"},
      {std::string("\0\0\0k: 1", 8), "NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    std::optional<std::string> report = parse_yaml_within(c.text, std::chrono::seconds(20));
    // A case still running after 20 s fails here instead of hanging the suite.
    ASSERT_TRUE(report) << "still reading after 20 s";
    EXPECT_THAT(*report, HasSubstr(c.error));
  }
}

// The user configuration holds a refresh token, and these messages reach the log.
TEST(Yaml, ErrorsLeaveTheTextsValuesOut) {
  // Each text carries the same marker inside a bad value, flow or document, and no error message
  // may repeat it, since these messages can reach the log.
  for (const char* text :
       {"token: !!int s3cr3t", "token: !!bool s3cr3t", "[x], s3cr3t", "a: 1\n, token: s3cr3t", "a: [s3cr3t"}) {
    try {
      parse_yaml(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), Not(HasSubstr("s3cr3t"))) << text;
    }
  }
}

TEST(Yaml, StandardTagsAndAliasesGiveTheirValues) {
  struct Case {
    const char* text;
    const char* expected;  // as JSON
  };
  // Standard tags convert their values. !!int accepts a quoted hex text, !!float turns 1 into 1.0,
  // a bare !!str is the empty string, and the non-specific ! keeps 12 as text. Aliases copy their
  // node, also as a key. A null or number key becomes its text, and a repeated key keeps the last
  // value.
  const Case cases[] = {
      {"a: !!int 12\nb: !!int '0x10'", R"({"a":12,"b":16})"},
      {"a: !!float 1\nb: !!float 2.5", R"({"a":1.0,"b":2.5})"},
      {"a: !!bool yes\nb: !!null ~\nc: !!str\nd: !!str 1.5\ne: ! 12",
       R"({"a":true,"b":null,"c":"","d":"1.5","e":"12"})"},
      {"!!map {a: !!seq [1]}", R"({"a":[1]})"},
      {"base: &b {x: 1, y: [2]}\nuse: *b", R"({"base":{"x":1,"y":[2]},"use":{"x":1,"y":[2]}})"},
      {"name: &n key\n*n : value", R"({"name":"key","key":"value"})"},
      {"~: null value key\n1: number key", R"({"null":"null value key","1":"number key"})"},
      {"dup: 1\nother: 2\ndup: 3", R"({"dup":3,"other":2})"},
      {"a: 1\n...\n# trailing comment\n", R"({"a":1})"},
      {"--- [a, b]\n", R"(["a","b"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_yaml(c.text), Json::parse(c.expected)) << c.text;
}

TEST(Yaml, RoundTripsPlainData) {
  const char* documents[] = {
      R"({"extensions":[".py",".js"],"ignore":["node_modules/","*.log","**/*.min.js","/build"]})",
      R"({"login":{"token":"abc.def-123","auto":true}})",
      R"({"texts":["true","no","y","null","~","","42","0x10","1.5","1e5"," padded ","- dash","a: b","#hash","'q'","\"dq\"","multi\nline\n","tab\there","ünïcødé"]})",
      R"({"numbers":[0,-1,123456789012,1.5,-2.25,1e+100],"flags":[true,false],"nothing":null})",
      R"({"empty_map":{},"empty_list":[],"nested":[[1,[2]],{"k":{"k":"v"}}],"":"empty key"})",
      R"(["top","level","list"])",
      R"("just text")",
      "null",
  };
  for (const char* document : documents) {
    Json value = Json::parse(document);
    // Whatever the writer produces must parse back equal, including texts that would otherwise
    // read as booleans, null, numbers, indicators or comments, and an empty key.
    std::string yaml = to_yaml(value);
    EXPECT_EQ(parse_yaml(yaml), value) << yaml;
  }
}

// The user configuration is written back at every start: whatever was read must come back
// the same from the file written, and that file must be UTF-8 that the next start accepts.
TEST(Yaml, WrittenValuesReadBackUnchanged) {
  const std::string escaped_key(400, '\x01');  // 1,600 characters once escaped
  // Valid UTF-8 for code points that Unicode reserves as non-characters; the writer must keep them
  // in plain, quoted and key positions.
  const std::string nonchars = "\xEF\xBF\xBE \xEF\xBF\xBF \xEF\xB7\x90 \xF0\x9F\xBF\xBE \xF4\x8F\xBF\xBF";
  struct Case {
    const char* name;
    Json value;
  };
  const Case cases[] = {
      {"line escapes as read", parse_yaml(R"(note: "caf\N\_e")")},
      {"next line and no-break space", {{"note", "\xC2\x85\xC2\xA0"}}},
      {"line and paragraph separators",
       {{"note",
         "a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c"}}},
      {"long key after escaping", {{escaped_key, 1}}},
      {"long key after escaping, nested", {{"a", {{escaped_key, {1, 2}}}}}},
      {"long key after escaping, in a list", Json::array({{{escaped_key, {{"b", 1}}}}})},
      {"long plain key", {{std::string(1100, 'k'), "v"}}},
      {"key just below the limit once quoted", {{std::string(1021, 'k') + "\n", 1}}},
      {"document start as text", "---"},
      {"document end as text", "..."},
      {"document start and text", "--- a"},
      {"document end and text", "... a"},
      {"document start in a key", {{"--- a", 1}, {"... b", 2}}},
      {"document markers in a list", {"---", "...", "--- a"}},
      {"non-characters", {{"note", nonchars}}},
      {"non-characters in quoted text", {{"note", nonchars + "\n"}}},
      {"non-characters in a key", {{nonchars, nonchars}}},
      {"non-character alone", "\xEF\xBF\xBE"},
      {"byte order mark and controls",
       {{"note",
         "\xEF\xBB\xBF"
         "a\x7F"
         "b\x1B"
         "c\x01" +
             std::string(1, '\0')}}},
      {"texts that look like more", {"a #b", "a: b", "a:b", "#c", "?x", "- y", "@z", "`q`", "'s'", "x\"y", "&a", "*a"}},
      {"lists in lists", {{"a", {Json::array({1, Json::array({2})}), Json::object(), Json::array()}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = to_yaml(c.value);
    // The written text must be valid UTF-8 and parse back equal; a throw from the reader is
    // reported along with the written text instead of ending the loop.
    EXPECT_TRUE(is_valid_utf8(written)) << written;
    try {
      EXPECT_EQ(parse_yaml(written), c.value) << written;
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what() << "\n" << written;
    }
  }
  // In double quotes, \N and \_ are the YAML escapes for U+0085 and U+00A0, so the first case's
  // value holds those two characters.
  EXPECT_EQ(parse_yaml(R"(note: "caf\N\_e")"), (Json{{"note",
                                                      "caf\xC2\x85\xC2\xA0"
                                                      "e"}}));
}

TEST(Yaml, PreprocessExpandsIndentingTabs) {
  // Only tabs in the leading indentation are expanded, each to the next multiple of four columns:
  // "  \t" becomes four spaces, not six.
  EXPECT_EQ(preprocess_yaml("files:\n\t- a.py\n\t\t- b\n  \tc: d\n"), "files:\n    - a.py\n        - b\n    c: d\n");
  EXPECT_EQ(preprocess_yaml("key:\tvalue\n"), "key:\tvalue\n");  // separation tabs are valid YAML
  Json options = parse_yaml(preprocess_yaml("files:\n\t- src/*.py\nignore:\n\t- build/\n"));
  EXPECT_EQ(options, Json::parse(R"({"files":["src/*.py"],"ignore":["build/"]})"));
}

// ---- Project state

TEST(ProjectConfig, MissingFileGivesEmptyLists) {
  TempDir project;
  ScopedCwd cwd(project.path());
  // isInitialised looks for .drovik/config.yaml under the working directory; when it is absent,
  // the loader gives both lists empty instead of failing.
  EXPECT_FALSE(isInitialised());
  EXPECT_EQ(load_project_config(), Json::parse(R"({"extensions":[],"ignore":[]})"));
}

TEST(ProjectConfig, ReadAfreshAtEveryCall) {
  TempDir project;
  ScopedCwd cwd(project.path());
  // The tab-indented list is accepted, and a key that is missing, or a file that is empty, still
  // gives an empty list for it.
  project.write(".drovik/config.yaml", "extensions:\n\t- .py\nignore:\n  - node_modules/\n");
  EXPECT_TRUE(isInitialised());
  EXPECT_EQ(load_project_config(), Json::parse(R"({"extensions":[".py"],"ignore":["node_modules/"]})"));
  project.write(".drovik/config.yaml", "extensions: [.js]\n");
  // Nothing is cached: the changed file is read on this call.
  EXPECT_EQ(load_project_config(), Json::parse(R"({"extensions":[".js"],"ignore":[]})"));
  project.write(".drovik/config.yaml", "");
  EXPECT_EQ(load_project_config(), Json::parse(R"({"extensions":[],"ignore":[]})"));
}

TEST(ProjectConfig, InvalidFileIsAnErrorNamingIt) {
  TempDir project;
  ScopedCwd cwd(project.path());
  // An unclosed list, a top-level list, a text where a list is expected and a custom tag are each
  // rejected with an error that names the file's relative path.
  for (const char* bad : {"extensions: [.py\n", "- a\n- b\n", "ignore: node_modules/\n", "a: !thing x\n"}) {
    project.write(".drovik/config.yaml", bad);
    try {
      load_project_config();
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr(".drovik/config.yaml")) << bad;
    }
  }
}

// ---- The last goal

class LastGoal : public ::testing::Test {
 protected:
  TempDir state;
  // Goals are stored under XDG_STATE_HOME, pointed at a fresh temporary directory for each test;
  // the two project directories show that each working directory keeps its own goal.
  ScopedEnv xdg{"XDG_STATE_HOME", state.path().string()};
  TempDir project_a, project_b;
};

TEST_F(LastGoal, NothingStoredYet) {
  ScopedCwd cwd(project_a.path());
  EXPECT_EQ(load_last_goal(), std::nullopt);
}

// Each working directory has its own goal, a multi-line goal is kept whole, and a later save
// replaces the earlier one.
TEST_F(LastGoal, KeptPerProject) {
  {
    ScopedCwd cwd(project_a.path());
    save_last_goal("goal of A\nwith two lines");
  }
  {
    ScopedCwd cwd(project_b.path());
    EXPECT_EQ(load_last_goal(), std::nullopt);
    save_last_goal("goal of B");
    save_last_goal("newer goal of B");
  }
  ScopedCwd cwd(project_a.path());
  EXPECT_EQ(load_last_goal(), "goal of A\nwith two lines");
  ScopedCwd other(project_b.path());
  EXPECT_EQ(load_last_goal(), "newer goal of B");
}

TEST_F(LastGoal, WrittenWholeAndPrivately) {
  ScopedCwd cwd(project_a.path());
  // A long goal and then a short one: the file ends up holding exactly the short text, so a save
  // replaces the contents instead of writing over their start.
  save_last_goal(std::string(100000, 'g'));
  save_last_goal("short");
  fs::path dir = state.path() / "drovik" / "goals";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  // One file per project, and nothing left over from writing it.
  ASSERT_EQ(files.size(), 1u) << "a temporary file was left behind";
  EXPECT_EQ(slurp(files[0]), "short");
  // The goal file is readable and writable by its owner only, and its directory grants nothing to
  // group or others.
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

// The state directory comes from the environment and may hold any byte: a goal that cannot
// be read is logged on one line with its path escaped.
TEST_F(LastGoal, AnUnreadableGoalIsLoggedOnOneLine) {
  TempDir forged_home;
  // The state directory's name holds an escape sequence, a bell, a newline that starts a fake log
  // line, and the bidirectional override U+202E.
  const fs::path forged = forged_home.path() / "s\x1b]0;x\x07\n2026-12-17 17:00:00.000 [error] FORGED\xe2\x80\xae";
  ScopedEnv xdg_forged("XDG_STATE_HOME", forged.string());
  ScopedCwd cwd(project_a.path());
  save_last_goal("g");
  const fs::path goals = forged / "drovik" / "goals";
  const fs::path file = fs::directory_iterator(goals)->path();
  fs::remove(file);
  fs::create_directory(file);  // a directory where the goal should be: reading it fails
  // Collects what the "last_goal" logger emits while this object lives.
  testing::LogCapture log("last_goal");
  EXPECT_EQ(load_last_goal(), std::nullopt);
  const std::vector<std::string> warnings = log.at(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  // The path in the message goes through escape_controls, so none of the raw control bytes or the
  // override appear in the line.
  EXPECT_THAT(warnings[0], HasSubstr("could not load the last goal " + escape_controls(file.string()) + ": "));
  EXPECT_EQ(warnings[0].find_first_of("\x1b\x07\n"), std::string::npos) << warnings[0];
  EXPECT_EQ(warnings[0].find("\xe2\x80\xae"), std::string::npos) << warnings[0];
}

TEST_F(LastGoal, DefaultsToTheHomeStateDirectory) {
  TempDir home;
  // An empty XDG_STATE_HOME counts as unset, so the goal goes under $HOME/.local/state.
  ScopedEnv no_xdg("XDG_STATE_HOME", "");
  ScopedEnv home_env("HOME", home.path().string());
  ScopedCwd cwd(project_a.path());
  save_last_goal("g");
  EXPECT_TRUE(fs::is_directory(home.path() / ".local" / "state" / "drovik" / "goals"));
  EXPECT_EQ(load_last_goal(), "g");
}

TEST_F(LastGoal, SaveFailureRaises) {
  // The state directory would lie under a regular file, so creating it fails and save_last_goal
  // throws.
  ScopedEnv blocked("XDG_STATE_HOME", (project_b.write("file", "") / "sub").string());
  ScopedCwd cwd(project_a.path());
  EXPECT_THROW(save_last_goal("g"), std::runtime_error);
}

// ---- Keys and money

TEST(ApiKeys, FromTheEnvironment) {
  // Each source reads its own environment variable.
  ScopedEnv gemini("GEMINI_API_KEY", "gem-key");
  ScopedEnv openai("OPENAI_API_KEY", "oa-key");
  ScopedEnv anthropic("ANTHROPIC_API_KEY", "an-key");
  EXPECT_EQ(get_api_key(ApiSource::GEMINI), "gem-key");
  EXPECT_EQ(get_api_key(ApiSource::OPENAI), "oa-key");
  EXPECT_EQ(get_api_key(ApiSource::ANTHROPIC), "an-key");
}

TEST(ApiKeys, MissingKeyNamesTheVariable) {
  // An empty variable counts as missing, and the error names the variable.
  ScopedEnv gemini("GEMINI_API_KEY", "");
  try {
    get_api_key(ApiSource::GEMINI);
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("GEMINI_API_KEY"));
  }
}

TEST(ApiKeys, AnalyticsSecretComesFromSettings) {
  // Settings are swapped through the test hook and the original restored at the end; an empty
  // secret throws like a missing key.
  Settings original = settings();
  Settings changed = original;
  changed.GA_API_SECRET = "s3cret";
  replace_settings_for_testing(changed);
  EXPECT_EQ(get_api_key(ApiSource::GOOGLE_ANALYTICS), "s3cret");
  changed.GA_API_SECRET.clear();
  replace_settings_for_testing(changed);
  EXPECT_THROW(get_api_key(ApiSource::GOOGLE_ANALYTICS), std::runtime_error);
  replace_settings_for_testing(std::move(original));
}

TEST(Cost, ListPricesPerMillionTokens) {
  EXPECT_DOUBLE_EQ(calculate_cost(LlmModel::GPT_4o_MINI.name(), 1'000'000, 1'000'000),
                   LlmModel::GPT_4o_MINI.input_price_per_million + LlmModel::GPT_4o_MINI.output_price_per_million);
  // For each side, cost is the token count times the per-million price, divided by a million:
  // 2,000 input and 500 output tokens cost (2000 × input + 500 × output) / 1e6. An unknown model
  // costs 0 instead of failing.
  EXPECT_DOUBLE_EQ(calculate_cost(LlmModel::GEMINI_2_5_PRO_PREVIEW.name(), 2000, 500),
                   (2000 * LlmModel::GEMINI_2_5_PRO_PREVIEW.input_price_per_million +
                    500 * LlmModel::GEMINI_2_5_PRO_PREVIEW.output_price_per_million) /
                       1e6);
  EXPECT_EQ(calculate_cost(LlmModel::o4_MINI.name(), 0, 0), 0.0);
  EXPECT_EQ(calculate_cost("no-such-model", 1000, 1000), 0.0);
}

TEST(TextMime, TextTypesAndTextualApplicationTypes) {
  // Any text/ type counts as text, in any case and with or without parameters, as do the listed
  // application types and +xml or +json suffixes. An empty subtype, a bare suffix and binary types
  // do not.
  for (const char* text : {"text/plain", "text/x-python", "TEXT/HTML", "text/plain; charset=utf-8", "application/json",
                           "application/javascript", "application/x-sh", "application/x-yaml", "application/toml",
                           "application/xml", "image/svg+xml", "application/vnd.api+json", "application/x-httpd-php",
                           "application/sql", "application/graphql", "application/ld+json"})
    EXPECT_TRUE(is_text_mime(text)) << text;
  for (const char* binary : {"", "application/octet-stream", "image/png", "application/pdf", "application/zip",
                             "inode/x-empty", "application/x-executable", "+json", "video/mp4", "application/"})
    EXPECT_FALSE(is_text_mime(binary)) << binary;
}

}  // namespace
}  // namespace drovik
