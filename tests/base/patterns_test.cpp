#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utils.h"

namespace drovik {
namespace {

struct PatternCase {
  std::vector<std::string> patterns;
  std::string path;
  bool matches;
};

void PrintTo(const PatternCase& c, std::ostream* os) {
  *os << "path \"" << c.path << "\" against [";
  for (const auto& p : c.patterns) *os << "\"" << p << "\" ";
  *os << "] should " << (c.matches ? "" : "not ") << "match";
}

class PatternTable : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PatternTable, MatchesAsGitIgnoreDoes) {
  const PatternCase& c = GetParam();
  EXPECT_EQ(PatternSet(c.patterns).match(c.path), c.matches);
  EXPECT_EQ(should_ignore(c.path, c.patterns), c.matches);
  EXPECT_EQ(should_include(c.path, c.patterns), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Wildcards, PatternTable,
    ::testing::Values(
        PatternCase{{"*.log"}, "a.log", true}, PatternCase{{"*.log"}, "deep/er/a.log", true},
        PatternCase{{"*.log"}, "a.log.txt", false}, PatternCase{{"*.log"}, "log", false},
        PatternCase{{"*.log"}, ".log", true},  // a star matches a leading dot, as in git
        PatternCase{{"*.LOG"}, "a.log", false},
        PatternCase{{"?.c"}, "a.c", true}, PatternCase{{"?.c"}, "ab.c", false},
        PatternCase{{"?.c"}, "src/x.c", true}, PatternCase{{"a?b"}, "a/b", false},
        PatternCase{{"a*b*c"}, "aXXbYYc", true}, PatternCase{{"a*b*c"}, "acb", false},
        PatternCase{{"a***b"}, "a-b", true}, PatternCase{{"*"}, "anything", true},
        PatternCase{{"*"}, "a/b/c", true}, PatternCase{{"foo.*"}, "foo.", true},
        PatternCase{{"foo.*"}, "foo", false}));

INSTANTIATE_TEST_SUITE_P(
    Brackets, PatternTable,
    ::testing::Values(
        PatternCase{{"*.py[cod]"}, "x.pyc", true}, PatternCase{{"*.py[cod]"}, "a/b/x.pyo", true},
        PatternCase{{"*.py[cod]"}, "x.py", false}, PatternCase{{"*.py[cod]"}, "x.pyx", false},
        PatternCase{{"file[0-9].txt"}, "file7.txt", true}, PatternCase{{"file[0-9].txt"}, "filex.txt", false},
        PatternCase{{"[!a]*.txt"}, "b.txt", true}, PatternCase{{"[!a]*.txt"}, "a.txt", false},
        PatternCase{{"[^a]b"}, "cb", true}, PatternCase{{"[^a]b"}, "ab", false},
        PatternCase{{"[a-cx-z]"}, "y", true}, PatternCase{{"[a-cx-z]"}, "d", false},
        PatternCase{{"[]]"}, "]", true}, PatternCase{{"[!]]"}, "]", false},
        PatternCase{{"x[-a]"}, "x-", true},  // a leading dash is literal
        PatternCase{{"[[:digit:]]x"}, "5x", true}, PatternCase{{"[[:digit:]]x"}, "ax", false},
        PatternCase{{"[[:upper:]]*"}, "Readme", true}, PatternCase{{"[[:upper:]]*"}, "readme", false},
        PatternCase{{"[abc"}, "[abc", true},  // unterminated: the bracket stands for itself
        PatternCase{{"[abc"}, "a", false}));

INSTANTIATE_TEST_SUITE_P(
    Escapes, PatternTable,
    ::testing::Values(PatternCase{{"\\*.txt"}, "*.txt", true}, PatternCase{{"\\*.txt"}, "a.txt", false},
                      PatternCase{{"\\!keep"}, "!keep", true}, PatternCase{{"a\\?"}, "a?", true},
                      PatternCase{{"a\\?"}, "ab", false}, PatternCase{{"\\[x]"}, "[x]", true},
                      PatternCase{{"\\[x]"}, "x", false}));

INSTANTIATE_TEST_SUITE_P(
    SlashesAndDepth, PatternTable,
    ::testing::Values(
        // No slash but a trailing one: any depth, and everything beneath.
        PatternCase{{"node_modules/"}, "node_modules", true},
        PatternCase{{"node_modules/"}, "node_modules/react/index.js", true},
        PatternCase{{"node_modules/"}, "web/node_modules/a.js", true},
        PatternCase{{"node_modules/"}, "node_modules_old/a.js", false},
        PatternCase{{"node_modules"}, "web/node_modules", true},
        // A leading slash anchors.
        PatternCase{{"/build"}, "build", true}, PatternCase{{"/build"}, "build/out.o", true},
        PatternCase{{"/build"}, "src/build", false}, PatternCase{{"/build/"}, "src/build/x", false},
        // A slash in the middle anchors too.
        PatternCase{{"doc/frotz"}, "doc/frotz", true}, PatternCase{{"doc/frotz"}, "doc/frotz/a.txt", true},
        PatternCase{{"doc/frotz"}, "a/doc/frotz", false}, PatternCase{{"doc/frotz/"}, "doc/frotz", true},
        PatternCase{{"*/c"}, "b/c", true}, PatternCase{{"*/c"}, "a/b/c", false},
        PatternCase{{"*/c"}, "b/c/d", true},
        // A pattern without a slash matches a parent directory's name.
        PatternCase{{"a*"}, "ab/c.txt", true}, PatternCase{{"*.d"}, "x/conf.d/y", true}));

INSTANTIATE_TEST_SUITE_P(
    DoubleStars, PatternTable,
    ::testing::Values(
        PatternCase{{"**"}, "x", true}, PatternCase{{"**"}, "a/b/c.txt", true},
        PatternCase{{"**/foo"}, "foo", true}, PatternCase{{"**/foo"}, "a/b/foo", true},
        PatternCase{{"**/foo"}, "a/foo/bar.txt", true}, PatternCase{{"**/foo"}, "afoo", false},
        PatternCase{{"**/*.irrelevant_ext"}, "x.irrelevant_ext", true},
        PatternCase{{"**/*.irrelevant_ext"}, "a/b/x.irrelevant_ext", true},
        PatternCase{{"**/*.irrelevant_ext"}, "a/b/x.ext", false},
        PatternCase{{"abc/**"}, "abc", false},  // everything inside, not the directory itself
        PatternCase{{"abc/**"}, "abc/x", true}, PatternCase{{"abc/**"}, "abc/x/y", true},
        PatternCase{{"abc/**"}, "xabc/x", false}, PatternCase{{"abc/**"}, "q/abc/x", false},
        PatternCase{{"a/**/b"}, "a/b", true}, PatternCase{{"a/**/b"}, "a/x/b", true},
        PatternCase{{"a/**/b"}, "a/x/y/b", true}, PatternCase{{"a/**/b"}, "a/xb", false},
        PatternCase{{"a/**/b"}, "b", false}, PatternCase{{"a/**/**/b"}, "a/b", true},
        PatternCase{{"src/**/*.py"}, "src/a/b/c.py", true}, PatternCase{{"src/**/*.py"}, "src/c.py", true},
        PatternCase{{"src/**/*.py"}, "lib/c.py", false},
        PatternCase{{"a**z"}, "abcz", true},  // not alone in its component: an ordinary star
        PatternCase{{"a**z"}, "ab/cz", false}));

INSTANTIATE_TEST_SUITE_P(
    PlainPathsAndInputForms, PatternTable,
    ::testing::Values(
        PatternCase{{"src/main.py"}, "src/main.py", true}, PatternCase{{"src/main.py"}, "src/main.pyc", false},
        PatternCase{{"src/main.py"}, "lib/src/main.py", false}, PatternCase{{"main.py"}, "main.py", true},
        PatternCase{{"main.py"}, "src/main.py", true},
        PatternCase{{"*.log  "}, "a.log", true},  // blanks around a pattern are dropped
        PatternCase{{"./src/x.c"}, "src/x.c", true}, PatternCase{{"*.log"}, "./logs//a.log", true},
        PatternCase{{"src"}, "src/", true}, PatternCase{{}, "a", false}, PatternCase{{""}, "a", false},
        PatternCase{{"/"}, "a", false}, PatternCase{{"!"}, "a", false}, PatternCase{{"**"}, "", false},
        PatternCase{{"*.c", "*.h", "docs/"}, "docs/x.md", true},
        PatternCase{{"*.c", "*.h", "docs/"}, "src/x.py", false}));

INSTANTIATE_TEST_SUITE_P(
    Negation, PatternTable,
    ::testing::Values(
        PatternCase{{"*.log", "!keep.log"}, "a.log", true}, PatternCase{{"*.log", "!keep.log"}, "keep.log", false},
        PatternCase{{"*.log", "!keep.log"}, "d/keep.log", false},
        PatternCase{{"!keep.log", "*.log"}, "keep.log", true},  // the last matching rule decides
        PatternCase{{"build/", "!build/keep"}, "build/keep", true},  // a matched directory is final
        PatternCase{{"foo/**", "!foo/bar"}, "foo/bar", false}, PatternCase{{"foo/**", "!foo/bar"}, "foo/baz", true},
        PatternCase{{"/*", "!/src"}, "src/a.py", false}, PatternCase{{"/*", "!/src"}, "lib/a.py", true},
        PatternCase{{"!*.md"}, "a.md", false}));

TEST(PatternSet, TakesOnlyTextsFromJson) {
  PatternSet set(Json::parse(R"(["*.log", 3, null, {"a": 1}, "build/"])"));
  EXPECT_TRUE(set.match("x.log"));
  EXPECT_TRUE(set.match("build/a"));
  EXPECT_FALSE(set.match("3"));
  EXPECT_TRUE(PatternSet(Json("*.log")).empty());
  EXPECT_TRUE(PatternSet(Json()).empty());
  EXPECT_TRUE(PatternSet().empty());
  EXPECT_FALSE(PatternSet().match("a"));
}

// Inputs that send a backtracking matcher into exponential time or a deep recursion.
TEST(PatternSet, HostileInputsFinish) {
  std::string long_name(200000, 'a');
  EXPECT_FALSE(PatternSet({"*a*a*a*a*a*a*a*a*a*b"}).match(long_name));
  EXPECT_TRUE(PatternSet({"*a*a*a*a*a*a*a*a*a*"}).match(long_name));
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "d/";
  deep += "x.c";
  EXPECT_FALSE(PatternSet({"**/d/**/d/**/d/**/e/**"}).match(deep));
  EXPECT_TRUE(PatternSet({"**/d/**/d/**/*.c"}).match(deep));
  std::string stars(100000, '*');
  EXPECT_TRUE(PatternSet(std::vector<std::string>{stars + "x"}).match("abcx"));
  std::string brackets(50000, '[');
  EXPECT_FALSE(PatternSet(std::vector<std::string>{brackets}).match("a"));
}

}  // namespace
}  // namespace drovik
