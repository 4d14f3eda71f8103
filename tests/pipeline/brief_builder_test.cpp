// The goal-text grammar and the issue record built from it.
#include "pipeline/brief_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_app.h"
#include "log_capture.h"

namespace drovik {
namespace {

using Strings = std::vector<std::string>;

// Turns a JSON array of strings into a vector, so a whole list can be compared with EXPECT_EQ and
// printed in full when a check fails.
Strings list(const Json& value) {
  Strings out;
  for (const Json& entry : value) out.push_back(entry.get<std::string>());
  return out;
}

// One table row holds the raw text, the goal expected once directives and any options block are
// removed, and the three option lists in their expected order. full_auto defaults to false, so
// most rows leave it out.
struct GrammarCase {
  const char* name;
  std::string input;
  std::string goal;
  Strings files;
  Strings focus;
  Strings ignore;
  bool full_auto = false;
};

TEST(GoalGrammar, SplitsGoalOptionsAndDirectives) {
  // These three non-ASCII white space characters let rows check that trimming, and the blanks
  // around a directive's pattern, cover more than ASCII blanks.
  const std::string nbsp = "\u00a0", ideographic = "\u3000", line_sep = "\u2028";
  // Two rows show that each directive name is scanned on its own. "#file(a(b)c) go" ends at the
  // first close, which gives the file "a(b" and the goal "c) go". In "#file(a.py #focus(b.py)
  // end", #file runs to the close of #focus, which gives the file "a.py #focus(b.py". #focus still
  // finds "b.py" by itself.
  const GrammarCase cases[] = {
      {"empty", "", "", {}, {}, {}},
      {"plain goal trimmed", "  fix the bug \n", "fix the bug", {}, {}, {}},
      {"unicode white space trimmed", nbsp + ideographic + "fix" + line_sep + "\u0085", "fix", {}, {}, {}},
      {"zero-width no-break space is no white space", "\ufefffix", "\ufefffix", {}, {}, {}},
      {"only directives", "#file(a.py) #focus(src/) #ignore(build/)", "", {"a.py"}, {"src/"}, {"build/"}},
      {"only full-auto", "#full-auto", "", {}, {}, {}, true},
      {"full-auto in any case and inside a word", "do #FULL-AUTOmatic it #Full-Auto", "do matic it", {}, {}, {}, true},
      {"removal keeps surrounding blanks", "fix #file(a.txt) now", "fix  now", {"a.txt"}, {}, {}},
      {"file-focus joins both lists once", "#file-focus(a.py) #file(a.py) #focus(a.py) x", "x", {"a.py"}, {"a.py"}, {}},
      {"white space around the pattern dropped, inside kept", "#file(  a b, c.py\n) go", "go", {"a b, c.py"}, {}, {}},
      {"unicode white space around a pattern",
       "#ignore(" + nbsp + "tmp/" + ideographic + ") go",
       "go",
       {},
       {},
       {"tmp/"}},
      {"empty parentheses are no directive", "keep #file() here", "keep #file() here", {}, {}, {}},
      {"only white space adds nothing but is removed", "a #file(   ) b", "a  b", {}, {}, {}},
      {"missing close runs to the next one; each name is scanned alone",
       "#file(a.py #focus(b.py) end",
       "end",
       {"a.py #focus(b.py"},
       {"b.py"},
       {}},
      {"no close at all is no directive", "#file(a.py and more", "#file(a.py and more", {}, {}, {}},
      {"capitalised name is no directive", "#File(a.py) go", "#File(a.py) go", {}, {}, {}},
      {"repeated directives keep first-seen order",
       "#file(b) #file(a) #file(b) #ignore(x) #ignore(y)",
       "",
       {"b", "a"},
       {},
       {"x", "y"}},
      {"directive spans lines", "#focus(\nsrc/\n)\ngoal", "goal", {}, {"src/"}, {}},
      {"nested parentheses end at the first close", "#file(a(b)c) go", "c) go", {"a(b"}, {}, {}},
      {"removal joins text into a new directive", "#fi#file-focus(x)le(y) go", "go", {"x"}, {"x"}, {}},
      {"options block",
       "fix it\n[options]\nfiles:\n  - a.py\nfocus: [src/]\nignore:\n  - b/\n",
       "fix it",
       {"a.py"},
       {"src/"},
       {"b/"}},
      {"header with blanks inside and singular capital word", "go\n  [ Option ]  \nfiles: [a]", "go", {"a"}, {}, {}},
      {"header in the first line", "[options]\nfocus: [x]", "", {}, {"x"}, {}},
      {"header with CRLF", "go\r\n[OPTIONS]\r\nfiles: [a]\r\n", "go", {"a"}, {}, {}},
      {"header split over lines inside the brackets", "go\n[\noptions\n]\nfiles: [a]", "go", {"a"}, {}, {}},
      {"text beside the header makes it none", "go [options]\nfiles: [a]", "go [options]\nfiles: [a]", {}, {}, {}},
      {"text after the bracket makes it none",
       "go\n[options] x\nfiles: [a]",
       "go\n[options] x\nfiles: [a]",
       {},
       {},
       {}},
      {"long s and dotless i fold into the header word", "go\n[optıon\u017f]\nfiles: [a]", "go", {"a"}, {}, {}},
      {"second header belongs to the block (unreadable: empty)",
       "go\n[options]\nfiles: [a]\n[options]\n",
       "go",
       {},
       {},
       {}},
      {"unreadable block: empty options, directives count", "go #file(b)\n[options]\nfiles: [a\n", "go", {"b"}, {}, {}},
      {"empty block", "go\n[options]\n", "go", {}, {}, {}},
      {"null lists", "go\n[options]\nfiles:\nfocus: ~\n", "go", {}, {}, {}},
      {"block duplicates stay, directive duplicates do not",
       "#file(a) #file(c)\n[options]\nfiles: [a, a, b]",
       "",
       {"a", "a", "b", "c"},
       {},
       {}},
      {"keys are case-sensitive", "go\n[options]\nFiles: [a]", "go", {}, {}, {}},
      {"directives inside the block have no effect",
       "go\n[options]\n# #file(a) #full-auto\nfocus: [x]",
       "go",
       {},
       {"x"},
       {}},
      {"a single text is a one-entry list", "go\n[options]\nignore: build/", "go", {}, {}, {"build/"}},
      {"tabs in the block's indentation", "go\n[options]\nfiles:\n\t- a.py\n", "go", {"a.py"}, {}, {}},
  };
  for (const GrammarCase& c : cases) {
    SCOPED_TRACE(c.name);
    // options.at throws when a key is absent, so every row also requires all three lists to be
    // present, even for the empty input.
    const ParsedGoal parsed = parse_user_input(c.input);
    EXPECT_EQ(parsed.goal, c.goal);
    EXPECT_EQ(list(parsed.options.at("files")), c.files);
    EXPECT_EQ(list(parsed.options.at("focus")), c.focus);
    EXPECT_EQ(list(parsed.options.at("ignore")), c.ignore);
    EXPECT_EQ(parsed.full_auto, c.full_auto);
  }
}

// Keys of the block other than the three lists are kept. begin() being "model" shows that the keys
// keep their written order and are not sorted, since "files" would sort first.
TEST(GoalGrammar, OtherKeysOfTheBlockStay) {
  const ParsedGoal parsed = parse_user_input("go\n[options]\nmodel: fast\nfiles: [a]");
  EXPECT_EQ(parsed.options.at("model"), "fast");
  EXPECT_EQ(parsed.options.begin().key(), "model");
}

// Each input is a well-formed block of the wrong shape. Unlike an unreadable block, which is
// dropped with a warning, these throw runtime_error out of parse_user_input.
TEST(GoalGrammar, BlocksThatAreNoMappingOrListsThatAreNoPatternsAreErrors) {
  for (const char* input :
       {"go\n[options]\n- a\n- b", "go\n[options]\njust text", "go\n[options]\n12", "go\n[options]\ntrue",
        "go\n[options]\nfiles: {a: b}", "go\n[options]\nfocus: [1, 2]", "go\n[options]\nignore: 3"}) {
    SCOPED_TRACE(input);
    EXPECT_THROW(parse_user_input(input), std::runtime_error);
  }
}

TEST(GoalGrammar, UnreadableBlockIsLoggedAsWarning) {
  // The capture listens to the "pipeline" logger. The unreadable block must produce exactly one
  // warning, and the goal text before it is still kept.
  testing::LogCapture capture("pipeline");
  const ParsedGoal parsed = parse_user_input("go\n[options]\nfiles: [a\n");
  EXPECT_EQ(parsed.goal, "go");
  const std::vector<std::string> warnings = capture.at(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u) << capture.all();
  EXPECT_NE(warnings[0].find("options block could not be read"), std::string::npos) << warnings[0];
}

// Inputs built to defeat a backtracking matcher stay linear.
TEST(GoalGrammar, LongInputs) {
  // At 200,000 characters, a matcher that rescans from each opener would do on the order of n^2
  // work. Each case checks only the number of file patterns that result.
  const std::size_t n = 200'000;
  struct Case {
    const char* name;
    std::string input;
    std::size_t files;
  };
  const Case cases[] = {
      {"one long pattern", "#file(" + std::string(n, 'a') + ")", 1},
      {"long unclosed directive", "#file(" + std::string(n, 'a'), 0},
      {"many unclosed openers",
       [&] {
         std::string s;
         while (s.size() < n) s += "#file(";
         return s;
       }(),
       0},
      {"many directives",
       [&] {
         std::string s;
         // i % 500 cycles through the names f0 to f499. About 16,000 directives fit in n
         // characters, and duplicates are merged, so exactly 500 files remain.
         for (int i = 0; s.size() < n; ++i) s += "#file(f" + std::to_string(i % 500) + ") ";
         return s;
       }(),
       500},
      {"white space only inside parentheses", "#focus(" + std::string(n, ' ') + ")", 0},
      {"blank lines and brackets",
       [&] {
         std::string s = "go";
         while (s.size() < n) s += "\n [\n\n";
         return s;
       }(),
       0},
      {"many near-headers",
       [&] {
         std::string s = "go";
         while (s.size() < n) s += "\n[option   x";
         return s;
       }(),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedGoal parsed = parse_user_input(c.input);
    EXPECT_EQ(parsed.options.at("files").size(), c.files);
  }
}

// A pasted log or listing can name a file per line. With each pattern checked against every
// one before it, merging these took n^2/2 string comparisons: about 2 * 10^11 here, far past
// the test time-out, where merging them through a lookup takes a fraction of a second.
TEST(GoalGrammar, HundredsOfThousandsOfDistinctDirectives) {
  // With 600,000 names "0" to "599999", each written once, the list must keep exactly n entries in
  // first-seen order.
  const int n = 600'000;
  std::string input = "go\n";
  for (int i = 0; i < n; ++i) input += "#file(" + std::to_string(i) + ")";
  // The trailing repeats of the first and last names must neither add entries nor move them.
  // "#focus(0)" goes only into focus, because each list is merged separately.
  input += "#file(0)#focus(0)#file(" + std::to_string(n - 1) + ")";
  const ParsedGoal parsed = parse_user_input(input);
  EXPECT_EQ(parsed.goal, "go");
  const Json& files = parsed.options.at("files");
  ASSERT_EQ(files.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(files.front(), "0");
  EXPECT_EQ(files.back(), std::to_string(n - 1));
  EXPECT_EQ(list(parsed.options.at("focus")), Strings{"0"});
}

// The root directory has an empty name. Its files are therefore addressed as "src/a.py" and
// "README.md", as the expected lists below show.
Json tree() {
  auto file = [](const char* name) { return Json{{"name", name}, {"type", "file"}}; };
  Json src{
      {"name", "src"}, {"type", "directory"}, {"children", Json::array({file("a.py"), file("b.py"), file("c.txt")})}};
  return Json{{"name", ""}, {"type", "directory"}, {"children", Json::array({src, file("README.md")})}};
}

TEST(IssueRecord, BuiltFromTheGoalAndTheTree) {
  testing::FakeApp app;
  app.codebase_structure = tree();
  struct Case {
    const char* name;
    const char* input;
    Strings files;
    Strings focus;
    Strings ignore;
  };
  const Case cases[] = {
      {"nothing named", "fix it", {}, {"**"}, {}},
      {"patterns matching nothing", "#file(nothing.go) fix", {}, {"**"}, {}},
      {"named files minus the ignored, each once",
       "#file(src/*.py) #file(src/a.py) #ignore(b.py)",
       {"src/a.py"},
       {"**"},
       {"b.py"}},
      {"focus replaces the default", "#focus(src/) go", {}, {"src/"}, {}},
      {"ignore without files", "#ignore(*.txt) go", {}, {"**"}, {"*.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json issue = brief_builder(app, c.input).to_json();
    Strings keys;
    for (auto it = issue.begin(); it != issue.end(); ++it) keys.push_back(it.key());
    // to_json must emit these keys in this fixed order, not sorted.
    EXPECT_EQ(keys, (Strings{"goal", "files", "focus", "ignore", "full_auto", "user_lists"}));
    EXPECT_EQ(list(issue.at("files")), c.files);
    EXPECT_EQ(list(issue.at("focus")), c.focus);
    EXPECT_EQ(list(issue.at("ignore")), c.ignore);
    // In a newly built record, user_lists mirrors the three resolved lists.
    EXPECT_EQ(issue.at("user_lists"),
              (Json{{"files", issue.at("files")}, {"focus", issue.at("focus")}, {"ignore", issue.at("ignore")}}));
  }
}

}  // namespace
}  // namespace drovik
