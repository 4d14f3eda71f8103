/*
 * Checks PatternSet and the should_ignore and should_include helpers against tables of
 * gitignore-style cases, running every row through all three so that they must agree. The tables
 * cover wildcards, bracket sets, escapes, anchoring by slashes, double stars, negation,
 * directory-only patterns, and malformed and dot patterns. A further table covers a rule of this
 * code alone: a plain relative path also matches itself literally. One test replays every table
 * except that last through `git check-ignore` in a throwaway repository, and others check building
 * a set from JSON and that pathological inputs finish.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/patterns.h"
#include "temp_dir.h"

namespace drovik {
namespace {

// One table row: the patterns in order, the path asked about, the expected verdict, and whether
// the path is asked about as a directory. The directory flag decides the verdict for patterns
// ending in a slash, as the DirectoriesOnly table shows.
struct PatternCase {
  std::vector<std::string> patterns;
  std::string path;
  bool matches;
  bool directory = false;  // the path names a directory
};

// googletest finds this by argument-dependent lookup and uses it to describe a failing row, for
// example `path "a.log" against ["*.log" ] should match`.
void PrintTo(const PatternCase& c, std::ostream* os) {
  *os << (c.directory ? "directory \"" : "path \"") << c.path << "\" against [";
  for (const auto& p : c.patterns) *os << "\"" << p << "\" ";
  *os << "] should " << (c.matches ? "" : "not ") << "match";
}

// An empty fixture; its rows come from the INSTANTIATE_TEST_SUITE_P lines below, each of which
// makes one test per row.
class PatternTable : public ::testing::TestWithParam<PatternCase> {};

// The same row must give the same verdict from match, should_ignore and should_include, so the two
// helpers answer alike for any one pattern list.
TEST_P(PatternTable, MatchesAsGitIgnoreDoes) {
  const PatternCase& c = GetParam();
  EXPECT_EQ(PatternSet(c.patterns).match(c.path, c.directory), c.matches);
  EXPECT_EQ(should_ignore(c.path, c.patterns, c.directory), c.matches);
  EXPECT_EQ(should_include(c.path, c.patterns, c.directory), c.matches);
}

// A star or question mark stays within one path component, so "a?b" does not match "a/b". "*"
// still matches "a/b/c" because a slashless pattern matches the first component and everything
// beneath it. Matching is case sensitive.
const std::vector<PatternCase> kWildcards = {
    PatternCase{{"*.log"}, "a.log", true},      PatternCase{{"*.log"}, "deep/er/a.log", true},
    PatternCase{{"*.log"}, "a.log.txt", false}, PatternCase{{"*.log"}, "log", false},
    PatternCase{{"*.log"}, ".log", true},  // a star matches a leading dot, as in git
    PatternCase{{"*.LOG"}, "a.log", false},     PatternCase{{"?.c"}, "a.c", true},
    PatternCase{{"?.c"}, "ab.c", false},        PatternCase{{"?.c"}, "src/x.c", true},
    PatternCase{{"a?b"}, "a/b", false},         PatternCase{{"a*b*c"}, "aXXbYYc", true},
    PatternCase{{"a*b*c"}, "acb", false},       PatternCase{{"a***b"}, "a-b", true},
    PatternCase{{"*"}, "anything", true},       PatternCase{{"*"}, "a/b/c", true},
    PatternCase{{"foo.*"}, "foo.", true},       PatternCase{{"foo.*"}, "foo", false}};
INSTANTIATE_TEST_SUITE_P(Wildcards, PatternTable, ::testing::ValuesIn(kWildcards));

// "!" and "^" both negate a set, and a "]" first in the set is literal. The POSIX classes work as
// named. An unclosed "[" makes "[abc" match neither "a" nor "[abc]"; only the literal-path rule
// lets it match "[abc" itself.
const std::vector<PatternCase> kBrackets = {PatternCase{{"*.py[cod]"}, "x.pyc", true},
                                            PatternCase{{"*.py[cod]"}, "a/b/x.pyo", true},
                                            PatternCase{{"*.py[cod]"}, "x.py", false},
                                            PatternCase{{"*.py[cod]"}, "x.pyx", false},
                                            PatternCase{{"file[0-9].txt"}, "file7.txt", true},
                                            PatternCase{{"file[0-9].txt"}, "filex.txt", false},
                                            PatternCase{{"[!a]*.txt"}, "b.txt", true},
                                            PatternCase{{"[!a]*.txt"}, "a.txt", false},
                                            PatternCase{{"[^a]b"}, "cb", true},
                                            PatternCase{{"[^a]b"}, "ab", false},
                                            PatternCase{{"[a-cx-z]"}, "y", true},
                                            PatternCase{{"[a-cx-z]"}, "d", false},
                                            PatternCase{{"[]]"}, "]", true},
                                            PatternCase{{"[!]]"}, "]", false},
                                            PatternCase{{"x[-a]"}, "x-", true},  // a leading dash is literal
                                            PatternCase{{"[[:digit:]]x"}, "5x", true},
                                            PatternCase{{"[[:digit:]]x"}, "ax", false},
                                            PatternCase{{"[[:upper:]]*"}, "Readme", true},
                                            PatternCase{{"[[:upper:]]*"}, "readme", false},
                                            PatternCase{{"[abc"}, "a", false},
                                            PatternCase{{"[abc"}, "[abc]", false}};
INSTANTIATE_TEST_SUITE_P(Brackets, PatternTable, ::testing::ValuesIn(kBrackets));

// A backslash makes the next character literal, including a leading "!" that would otherwise
// negate the rule.
const std::vector<PatternCase> kEscapes = {
    PatternCase{{"\\*.txt"}, "*.txt", true}, PatternCase{{"\\*.txt"}, "a.txt", false},
    PatternCase{{"\\!keep"}, "!keep", true}, PatternCase{{"a\\?"}, "a?", true},
    PatternCase{{"a\\?"}, "ab", false},      PatternCase{{"\\[x]"}, "[x]", true},
    PatternCase{{"\\[x]"}, "x", false}};
INSTANTIATE_TEST_SUITE_P(Escapes, PatternTable, ::testing::ValuesIn(kEscapes));

const std::vector<PatternCase> kSlashesAndDepth = {
    // No slash but a trailing one: any depth, and everything beneath.
    PatternCase{{"node_modules/"}, "node_modules", true, true},
    PatternCase{{"node_modules/"}, "node_modules/react/index.js", true},
    PatternCase{{"node_modules/"}, "web/node_modules/a.js", true},
    PatternCase{{"node_modules/"}, "node_modules_old/a.js", false},
    PatternCase{{"node_modules"}, "web/node_modules", true},
    // A leading slash anchors.
    PatternCase{{"/build"}, "build", true}, PatternCase{{"/build"}, "build/out.o", true},
    PatternCase{{"/build"}, "src/build", false}, PatternCase{{"/build/"}, "src/build/x", false},
    // A slash in the middle anchors too.
    PatternCase{{"doc/frotz"}, "doc/frotz", true}, PatternCase{{"doc/frotz"}, "doc/frotz/a.txt", true},
    PatternCase{{"doc/frotz"}, "a/doc/frotz", false}, PatternCase{{"doc/frotz/"}, "doc/frotz", true, true},
    PatternCase{{"*/c"}, "b/c", true}, PatternCase{{"*/c"}, "a/b/c", false}, PatternCase{{"*/c"}, "b/c/d", true},
    // A pattern without a slash matches a parent directory's name.
    PatternCase{{"a*"}, "ab/c.txt", true}, PatternCase{{"*.d"}, "x/conf.d/y", true}};
INSTANTIATE_TEST_SUITE_P(SlashesAndDepth, PatternTable, ::testing::ValuesIn(kSlashesAndDepth));

const std::vector<PatternCase> kDoubleStars = {
    PatternCase{{"**"}, "x", true},
    PatternCase{{"**"}, "a/b/c.txt", true},
    PatternCase{{"**/foo"}, "foo", true},
    PatternCase{{"**/foo"}, "a/b/foo", true},
    PatternCase{{"**/foo"}, "a/foo/bar.txt", true},
    PatternCase{{"**/foo"}, "afoo", false},
    PatternCase{{"**/*.irrelevant_ext"}, "x.irrelevant_ext", true},
    PatternCase{{"**/*.irrelevant_ext"}, "a/b/x.irrelevant_ext", true},
    PatternCase{{"**/*.irrelevant_ext"}, "a/b/x.ext", false},
    PatternCase{{"abc/**"}, "abc", false},  // everything inside, not the directory itself
    PatternCase{{"abc/**"}, "abc/x", true},
    PatternCase{{"abc/**"}, "abc/x/y", true},
    PatternCase{{"abc/**"}, "xabc/x", false},
    PatternCase{{"abc/**"}, "q/abc/x", false},
    PatternCase{{"a/**/b"}, "a/b", true},
    PatternCase{{"a/**/b"}, "a/x/b", true},
    PatternCase{{"a/**/b"}, "a/x/y/b", true},
    PatternCase{{"a/**/b"}, "a/xb", false},
    PatternCase{{"a/**/b"}, "b", false},
    PatternCase{{"a/**/**/b"}, "a/b", true},
    PatternCase{{"src/**/*.py"}, "src/a/b/c.py", true},
    PatternCase{{"src/**/*.py"}, "src/c.py", true},
    PatternCase{{"src/**/*.py"}, "lib/c.py", false},
    PatternCase{{"a**z"}, "abcz", true},  // not alone in its component: an ordinary star
    PatternCase{{"a**z"}, "ab/cz", false}};
INSTANTIATE_TEST_SUITE_P(DoubleStars, PatternTable, ::testing::ValuesIn(kDoubleStars));

// Surrounding blanks, a leading "./", doubled slashes and a trailing slash on the path are all
// normalised away. An empty list, an empty pattern, a lone "/", a lone "!" and an empty path never
// match. With several patterns, any one that matches decides.
const std::vector<PatternCase> kPlainPathsAndInputForms = {
    PatternCase{{"src/main.py"}, "src/main.py", true},
    PatternCase{{"src/main.py"}, "src/main.pyc", false},
    PatternCase{{"src/main.py"}, "lib/src/main.py", false},
    PatternCase{{"main.py"}, "main.py", true},
    PatternCase{{"main.py"}, "src/main.py", true},
    PatternCase{{"*.log  "}, "a.log", true},  // blanks around a pattern are dropped
    PatternCase{{"./src/x.c"}, "src/x.c", true},
    PatternCase{{"*.log"}, "./logs//a.log", true},
    PatternCase{{"src"}, "src/", true},
    PatternCase{{}, "a", false},
    PatternCase{{""}, "a", false},
    PatternCase{{"/"}, "a", false},
    PatternCase{{"!"}, "a", false},
    PatternCase{{"**"}, "", false},
    PatternCase{{"*.c", "*.h", "docs/"}, "docs/x.md", true},
    PatternCase{{"*.c", "*.h", "docs/"}, "src/x.py", false}};
INSTANTIATE_TEST_SUITE_P(PlainPathsAndInputForms, PatternTable, ::testing::ValuesIn(kPlainPathsAndInputForms));

const std::vector<PatternCase> kNegation = {
    PatternCase{{"*.log", "!keep.log"}, "a.log", true},
    PatternCase{{"*.log", "!keep.log"}, "keep.log", false},
    PatternCase{{"*.log", "!keep.log"}, "d/keep.log", false},
    PatternCase{{"!keep.log", "*.log"}, "keep.log", true},       // the last matching rule decides
    PatternCase{{"build/", "!build/keep"}, "build/keep", true},  // a matched directory is final
    PatternCase{{"foo/**", "!foo/bar"}, "foo/bar", false},
    PatternCase{{"foo/**", "!foo/bar"}, "foo/baz", true},
    PatternCase{{"/*", "!/src"}, "src/a.py", false},
    PatternCase{{"/*", "!/src"}, "lib/a.py", true},
    PatternCase{{"!*.md"}, "a.md", false}};
INSTANTIATE_TEST_SUITE_P(Negation, PatternTable, ::testing::ValuesIn(kNegation));

// A trailing slash names directories only; what lies beneath a matched directory goes with it.
const std::vector<PatternCase> kDirectoriesOnly = {
    PatternCase{{"build/"}, "build", true, true}, PatternCase{{"build/"}, "build", false},
    PatternCase{{"build/"}, "src/build", false}, PatternCase{{"build/"}, "src/build/x.o", true},
    PatternCase{{"build/"}, "build/x.o", true}, PatternCase{{"/build/"}, "build", false},
    PatternCase{{"out/gen/"}, "out/gen", false}, PatternCase{{"out/gen/"}, "out/gen", true, true},
    PatternCase{{"out/gen/"}, "out/gen/a.c", true}, PatternCase{{"*.d/"}, "conf.d", false},
    PatternCase{{"*.d/"}, "x/conf.d/y", true}, PatternCase{{"**/cache/"}, "a/cache", true, true},
    PatternCase{{"**/cache/"}, "a/cache", false}, PatternCase{{"cache//"}, "cache", false},
    // "!dir/" re-includes directories, never files.
    PatternCase{{"*.txt", "!keep.txt/"}, "keep.txt", true},
    PatternCase{{"*.txt", "!keep.txt/"}, "keep.txt", false, true}, PatternCase{{"*", "!src/"}, "src", false, true},
    PatternCase{{"*", "!src/"}, "src/a.c", true}, PatternCase{{"docs", "!docs/"}, "docs", true},
    PatternCase{{"docs", "!docs/"}, "docs", false, true}, PatternCase{{"tmp/", "!tmp"}, "tmp/a", false},
    PatternCase{{"tmp/", "!tmp"}, "tmp", false, true}};
// Worked case: with "tmp/" then "!tmp", the directory tmp is matched by both rules and the last
// re-includes it, so neither tmp nor tmp/a is matched. "cache//" behaves as "cache/" and so does
// not match a file named cache.
INSTANTIATE_TEST_SUITE_P(DirectoriesOnly, PatternTable, ::testing::ValuesIn(kDirectoriesOnly));

// An unclosed "[" or an unknown class makes the whole pattern match nothing.
const std::vector<PatternCase> kMalformed = {
    PatternCase{{"[abc"}, "a", false},       PatternCase{{"a[bc"}, "a[bc.txt", false},
    PatternCase{{"x[", "*.c"}, "m.c", true}, PatternCase{{"[]"}, "]", false},
    PatternCase{{"*[!"}, "a", false},        PatternCase{{"[[:nope:]]"}, "a", false},
    PatternCase{{"[[:nope:]]"}, ":", false}, PatternCase{{"*.[[:bogus:]a]"}, "x.a", false},
    PatternCase{{"[[:alpha:]"}, "a", false}, PatternCase{{"[[:alpha]"}, "a", true},
    PatternCase{{"[[:alpha]"}, "l", true},   PatternCase{{"[[:alpha]"}, "b", false},
    PatternCase{{"*", "![x"}, "[x", true},   PatternCase{{"dir/", "!*.c["}, "dir/a.c", true}};
// "[[:alpha]" is not an unknown class but a set of the characters "[", ":", "a", "l", "p", "h", so
// "a" and "l" match and "b" does not. When "x[" fails on its own, "*.c" after it still matches
// "m.c".
INSTANTIATE_TEST_SUITE_P(Malformed, PatternTable, ::testing::ValuesIn(kMalformed));

// "." and ".." never appear in the paths we are given, so patterns that need them match
// nothing, with or without "!" rules around them.
const std::vector<PatternCase> kDots = {
    PatternCase{{"."}, "a", false},           PatternCase{{"."}, "a/b.c", false},
    PatternCase{{"/."}, "a", false},          PatternCase{{"./"}, "a", false, true},
    PatternCase{{"./***"}, "a/b", false},     PatternCase{{"./**"}, "a", false},
    PatternCase{{"*/."}, "a", false, true},   PatternCase{{"..", "!x"}, "a", false},
    PatternCase{{".", "!x"}, "a", false},     PatternCase{{"/.", "!a"}, "b", false},
    PatternCase{{"./***", "!b"}, "a", false}, PatternCase{{"a/./b"}, "a/c", false},
    PatternCase{{".*"}, ".env", true},        PatternCase{{".*", "!.keep"}, ".keep", false}};
// Patterns that need a "." or ".." component match nothing. A leading-dot glob such as ".*" still
// matches dot files, and "!.keep" still overrides it.
INSTANTIATE_TEST_SUITE_P(Dots, PatternTable, ::testing::ValuesIn(kDots));

// Ours alone: a pattern that is a plain relative path matches that path, even when its
// characters mean something else as a glob (git would read "[id].tsx" as "i.tsx" or "d.tsx").
const std::vector<PatternCase> kLiteralPaths = {
    PatternCase{{"app/[slug]/page.tsx"}, "app/[slug]/page.tsx", true},
    PatternCase{{"app/[slug]/page.tsx"}, "app/s/page.tsx", true},  // still a glob as well
    PatternCase{{"app/[slug]"}, "app/[slug]/page.tsx", true, false},
    PatternCase{{"[id].tsx"}, "[id].tsx", true},
    PatternCase{{"[id].tsx"}, "i.tsx", true},
    PatternCase{{"[id].tsx"}, "pages/[id].tsx", false},  // the path at the top, not any "[id].tsx"
    PatternCase{{"!notes.md"}, "!notes.md", true},
    PatternCase{{"!notes.md"}, "notes.md", false},
    PatternCase{{"a*b.py"}, "a*b.py", true},
    PatternCase{{"[abc"}, "[abc", true},  // malformed as a glob, still its own path
    PatternCase{{"[abc"}, "[abc/x.c", true},
    PatternCase{{"what?.md"}, "what?.md", true},
    PatternCase{{"[[:nope:]]"}, "[[:nope:]]", true},
    PatternCase{{"gen[/"}, "gen[", false},  // a directory only
    PatternCase{{"gen[/"}, "gen[", true, true},
    PatternCase{{"./[x]"}, "[x]", true},
    PatternCase{{"a/./b"}, "a/b", true},
    PatternCase{{"[id].tsx", "!*.tsx"}, "[id].tsx", true},  // asked before any other rule
};
// The literal test is asked before any glob rule, so "!*.tsx" after "[id].tsx" does not undo it.
// The literal match is anchored at the top, so "pages/[id].tsx" is not matched: as a glob, "[id]"
// takes one character only.
INSTANTIATE_TEST_SUITE_P(LiteralPaths, PatternTable, ::testing::ValuesIn(kLiteralPaths));

// Wraps the text in single quotes and turns each quote inside into '\'' (close, escaped quote,
// reopen), so "it's" becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The tables above that follow git's rules, checked against git itself: each case becomes a
// .gitignore and a real file or directory, and `git check-ignore` gives its verdict.
TEST(PatternSet, AgreesWithGitCheckIgnore) {
  // std::system returns nonzero when the shell cannot run git.
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  testing::TempDir home;
  const std::filesystem::path repo = home.path() / "repo";
  std::filesystem::create_directories(repo);
  // HOME and XDG_CONFIG_HOME point at the empty temporary directory, and GIT_CONFIG_NOSYSTEM=1
  // stops git from reading the system config, so no global excludes file or other setting can sway
  // git's verdicts.
  const std::string git = "env HOME=" + shell_quoted(home.path().string()) +
                          " XDG_CONFIG_HOME=" + shell_quoted(home.path().string()) + " GIT_CONFIG_NOSYSTEM=1 git -C " +
                          shell_quoted(repo.string());
  ASSERT_EQ(std::system((git + " init -q").c_str()), 0);
  int compared = 0;
  // kPlainPathsAndInputForms and kLiteralPaths are left out: the first holds path forms that are
  // skipped below or cannot exist on disk, and git does not share the literal-path rule.
  for (const auto* table : {&kWildcards, &kBrackets, &kEscapes, &kSlashesAndDepth, &kDoubleStars, &kNegation,
                            &kDirectoriesOnly, &kMalformed, &kDots}) {
    for (const PatternCase& c : *table) {
      // Only the normal form of a path, as the scan gives it, exists on disk.
      if (c.path.empty() || c.path.front() == '/' || c.path.back() == '/' || c.path.rfind("./", 0) == 0 ||
          c.path.find("//") != std::string::npos)
        continue;
      // Everything except .git is removed, so files from earlier rows cannot change this row's
      // verdict.
      for (const auto& entry : std::filesystem::directory_iterator(repo))
        if (entry.path().filename() != ".git") std::filesystem::remove_all(entry.path());
      std::ofstream ignore(repo / ".gitignore");
      for (const std::string& pattern : c.patterns) ignore << pattern << "\n";
      // Closing flushes the .gitignore to disk before git reads it.
      ignore.close();
      const std::filesystem::path target = repo / c.path;
      // A directory row creates the directory itself; a file row creates its parent directories
      // and then a one-byte file.
      std::filesystem::create_directories(c.directory ? target : target.parent_path());
      if (!c.directory) std::ofstream(target) << "x";
      // --no-index checks the ignore rules without consulting git's index, and -q reports by exit
      // status only: 0 means ignored, 1 means not ignored, anything else is an error.
      int status = std::system((git + " check-ignore -q --no-index -- " + shell_quoted(c.path)).c_str());
      // An error from git stops the test here instead of counting as a disagreement.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << ::testing::PrintToString(c);
      EXPECT_EQ(WEXITSTATUS(status) == 0, c.matches) << "git disagrees: " << ::testing::PrintToString(c);
      ++compared;
    }
  }
  // Guards against the filter skipping nearly every row and leaving the comparison empty.
  EXPECT_GT(compared, 100);  // the filter above keeps most cases
}

TEST(PatternSet, TakesOnlyTextsFromJson) {
  // Only the string items of the array become patterns; the number, the null and the object are
  // skipped, so "3" does not match.
  PatternSet set(Json::parse(R"(["*.log", 3, null, {"a": 1}, "build/"])"));
  EXPECT_TRUE(set.match("x.log"));
  EXPECT_TRUE(set.match("build/a"));
  EXPECT_FALSE(set.match("3"));
  // A bare string or a null, rather than an array, gives an empty set.
  EXPECT_TRUE(PatternSet(Json("*.log")).empty());
  EXPECT_TRUE(PatternSet(Json()).empty());
  EXPECT_TRUE(PatternSet().empty());
  EXPECT_FALSE(PatternSet().match("a"));
}

// Inputs that send a backtracking matcher into exponential time or a deep recursion.
TEST(PatternSet, HostileInputsFinish) {
  std::string long_name(200000, 'a');
  // Against 200000 "a"s with no "b", a naive backtracking matcher would try a vast number of ways
  // to place the stars before failing.
  EXPECT_FALSE(PatternSet({"*a*a*a*a*a*a*a*a*a*b"}).match(long_name));
  EXPECT_TRUE(PatternSet({"*a*a*a*a*a*a*a*a*a*"}).match(long_name));
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "d/";
  deep += "x.c";
  // Twenty thousand nested directories would overflow the stack if each component cost one level
  // of recursion.
  EXPECT_FALSE(PatternSet({"**/d/**/d/**/d/**/e/**"}).match(deep));
  EXPECT_TRUE(PatternSet({"**/d/**/d/**/*.c"}).match(deep));
  std::string stars(100000, '*');
  // A hundred thousand stars in a row must still match in reasonable time, as one star would.
  EXPECT_TRUE(PatternSet(std::vector<std::string>{stars + "x"}).match("abcx"));
  std::string brackets(50000, '[');
  // Fifty thousand unclosed brackets make a malformed pattern, which matches nothing.
  EXPECT_FALSE(PatternSet(std::vector<std::string>{brackets}).match("a"));
}

}  // namespace
}  // namespace drovik
