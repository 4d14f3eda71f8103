/*
 * Tests the text that describes a codebase: _build_description_string draws the file tree, then a
 * summaries section whose form DescriptionOptions chooses. repo_brief picks one of four forms of
 * that text, from fullest to compact, by a token budget. A fixed sample tree and a SummaryMap kept
 * in neither tree nor sorted order are rendered and compared byte for byte. Filter tests read the
 * listed paths back out of the compact form. A scripted counter checks which forms get counted and
 * in what order. The last tests count with the real encoding of the configured model.
 */
#include "codebase/repo_brief.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/enums.h"
#include "base/env.h"
#include "base/tree.h"
#include "llm/tokens.h"

namespace drovik {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every leaf has the same mime and token count, so only names and nesting differ in the drawn
// structure.
Json file_node(const char* name) {
  return Json{{"name", name}, {"type", "file"}, {"mime", "text/plain"}, {"tokens", 3}};
}

// The root has an empty name and lists two files before the directories docs and src, each of
// which holds one file.
Json sample_tree() {
  Json src{{"name", "src"}, {"type", "directory"}, {"children", Json::array({file_node("a.py")})}};
  Json docs{{"name", "docs"}, {"type", "directory"}, {"children", Json::array({file_node("x.md")})}};
  return Json{{"name", ""},
              {"type", "directory"},
              {"children", Json::array({file_node("b.md"), file_node("c.txt"), docs, src})}};
}

/// Entries in an order that is neither tree order nor sorted: the text must keep it.
SummaryMap sample_summaries() {
  // The entries cover four record shapes. src/a.py has every field. b.md has empty dependency and
  // function lists, which print no sections. c.txt has null data, which prints an empty summary.
  // docs/x.md has a "filepath" field that the heading ignores in favour of the map key, plus one
  // function without a name and one without a summary.
  SummaryMap map;
  map.set("src/a.py", {"sum-a", Json::parse(R"({
      "summary": "Does A.\nSecond line.", "short_summary": "A in short",
      "dependencies": ["os", "sys"], "functions": [{"name": "run", "summary": "runs it"}]})")});
  map.set("b.md", {"sum-b", Json::parse(R"({
      "summary": "Bee.", "short_summary": "B", "dependencies": [], "functions": []})")});
  map.set("c.txt", {"sum-c", Json()});  // an entry without data
  map.set("docs/x.md", {"sum-x", Json::parse(R"({
      "summary": "X.", "short_summary": "x", "filepath": "elsewhere.md",
      "functions": [{"summary": "anonymous"}, {"name": "bare"}]})")});
  return map;
}

/// The structure section as the tree helper draws it.
std::string structure(const Json& tree) {
  // Each line from build_tree is preceded by a newline, so an empty tree gives the header and its
  // newline alone.
  std::string text = "# Codebase File Structure\n";
  for (const std::string& line : build_tree(tree)) text += "\n" + line;
  return text;
}

// The separator and heading of the summaries section; it stays even when no entry is listed.
const std::string kSummariesHeader = "\n\n---\n\n# Codebase File Summaries";

struct FormCase {
  const char* name;
  DescriptionOptions options;
  std::string summaries_section;  // everything after the structure section
};

class DescriptionForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(DescriptionForms, RenderByteForByte) {
  const FormCase& c = GetParam();
  Json tree = sample_tree();
  // The options change only what follows the structure section; the structure itself is the same
  // in every case.
  EXPECT_EQ(_build_description_string(tree, sample_summaries(), c.options), structure(tree) + c.summaries_section);
}

// In the block forms each entry is written as "\n\n## path" followed by the summary and optional
// Dependencies and Functions parts, ending with "\n". A missing name becomes "Unnamed function"
// and a missing summary leaves nothing after the colon. Compact writes one "`path`: short summary"
// line per entry. exclude_summaries drops the whole section, header included, whatever the other
// options say. An empty focus list, or an ignore of "**", lists nothing but keeps the header.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptionForms,
    ::testing::Values(
        FormCase{"Full",
                 {},
                 kSummariesHeader + "\n\n## src/a.py\n\n**File Summary**:\nDoes A.\nSecond line."
                                    "\n\n**Dependencies**:\n  - os\n  - sys"
                                    "\n\n**Functions:**\n  - **run**: runs it\n"
                                    "\n\n## b.md\n\n**File Summary**:\nBee.\n"
                                    "\n\n## c.txt\n\n**File Summary**:\n\n"
                                    "\n\n## docs/x.md\n\n**File Summary**:\nX."
                                    "\n\n**Functions:**\n  - **Unnamed function**: anonymous\n  - **bare**: \n"},
        FormCase{"WithoutDependencies",
                 {.include_dependencies = false},
                 kSummariesHeader + "\n\n## src/a.py\n\n**File Summary**:\nDoes A.\nSecond line."
                                    "\n\n**Functions:**\n  - **run**: runs it\n"
                                    "\n\n## b.md\n\n**File Summary**:\nBee.\n"
                                    "\n\n## c.txt\n\n**File Summary**:\n\n"
                                    "\n\n## docs/x.md\n\n**File Summary**:\nX."
                                    "\n\n**Functions:**\n  - **Unnamed function**: anonymous\n  - **bare**: \n"},
        FormCase{"SummaryOnly",
                 {.include_dependencies = false, .include_functions = false},
                 kSummariesHeader + "\n\n## src/a.py\n\n**File Summary**:\nDoes A.\nSecond line.\n"
                                    "\n\n## b.md\n\n**File Summary**:\nBee.\n"
                                    "\n\n## c.txt\n\n**File Summary**:\n\n"
                                    "\n\n## docs/x.md\n\n**File Summary**:\nX.\n"},
        FormCase{"DependenciesWithoutFunctions",
                 {.include_functions = false},
                 kSummariesHeader + "\n\n## src/a.py\n\n**File Summary**:\nDoes A.\nSecond line."
                                    "\n\n**Dependencies**:\n  - os\n  - sys\n"
                                    "\n\n## b.md\n\n**File Summary**:\nBee.\n"
                                    "\n\n## c.txt\n\n**File Summary**:\n\n"
                                    "\n\n## docs/x.md\n\n**File Summary**:\nX.\n"},
        FormCase{"ShortSummaryInBlocks",
                 {.include_dependencies = false, .use_short_summary = true},
                 kSummariesHeader + "\n\n## src/a.py\n\n**File Summary**:\nA in short"
                                    "\n\n**Functions:**\n  - **run**: runs it\n"
                                    "\n\n## b.md\n\n**File Summary**:\nB\n"
                                    "\n\n## c.txt\n\n**File Summary**:\n\n"
                                    "\n\n## docs/x.md\n\n**File Summary**:\nx"
                                    "\n\n**Functions:**\n  - **Unnamed function**: anonymous\n  - **bare**: \n"},
        FormCase{"Compact",
                 {.include_dependencies = false, .include_functions = false, .use_short_summary = true},
                 kSummariesHeader + "\n`src/a.py`: A in short\n`b.md`: B\n`c.txt`: \n`docs/x.md`: x"},
        FormCase{"StructureOnlyWhateverTheOtherFlags",
                 {.target_files = {"b.md"}, .use_short_summary = true, .exclude_summaries = true},
                 ""},
        FormCase{"NothingListedInBlocks", {.focus = {}}, kSummariesHeader},
        FormCase{
            "NothingListedCompact",
            {.ignore = {"**"}, .include_dependencies = false, .include_functions = false, .use_short_summary = true},
            kSummariesHeader}),
    [](const auto& info) { return std::string(info.param.name); });

/// The paths the compact form lists, in order.
std::vector<std::string> listed(const DescriptionOptions& filters) {
  // Forces the compact form, whose entries each start a line with a backtick, so every path lies
  // between "\n`" and the next backtick. For example, "\n`b.md`: B" yields "b.md".
  DescriptionOptions options = filters;
  options.include_dependencies = options.include_functions = false;
  options.use_short_summary = true;
  std::string text = _build_description_string(sample_tree(), sample_summaries(), options);
  std::vector<std::string> paths;
  for (std::size_t at = text.find("\n`"); at != std::string::npos; at = text.find("\n`", at + 1)) {
    paths.push_back(text.substr(at + 2, text.find('`', at + 2) - at - 2));
  }
  return paths;
}

// The listed order always follows the map's order, for example c.txt before docs/x.md. "*.md" also
// matches docs/x.md. An ignore beats a focus, and a target is removed even when focus names it. An
// empty focus list lists nothing, whereas leaving focus unset lists every entry.
TEST(DescriptionFilters, TargetsAndIgnoresComeBeforeFocus) {
  EXPECT_THAT(listed({}), ElementsAre("src/a.py", "b.md", "c.txt", "docs/x.md"));
  EXPECT_THAT(listed({.target_files = {"src/a.py"}}), ElementsAre("b.md", "c.txt", "docs/x.md"));
  EXPECT_THAT(listed({.target_files = {"src/a.py"}, .focus = {"src/a.py"}}), IsEmpty());
  EXPECT_THAT(listed({.ignore = {"*.md"}}), ElementsAre("src/a.py", "c.txt"));
  EXPECT_THAT(listed({.focus = {"docs/**", "c.txt"}}), ElementsAre("c.txt", "docs/x.md"));
  EXPECT_THAT(listed({.focus = {"docs/x.md"}, .ignore = {"docs/"}}), IsEmpty());
  EXPECT_THAT(listed({.focus = {}}), IsEmpty());
}

// Target names are matched literally. If they were read as patterns, "a*b.py" would also remove
// axb.py, "q?.c" would remove qz.c, and "pages/[id].tsx" would remove pages/i.tsx. "main.py"
// removes only the top-level file, not sub/main.py.
TEST(DescriptionFilters, TargetFilesAreLiteralPathsWhateverCharactersTheyHold) {
  // Route files of web frameworks, names that would read as patterns, and a top-level name
  // that files further down share.
  const std::vector<std::string> paths = {"pages/[id].tsx", "pages/i.tsx", "a*b.py",     "axb.py",
                                          "!x.md",          " lead.txt",   "q?.c",       "qz.c",
                                          "back\\slash",    "main.py",     "sub/main.py"};
  SummaryMap map;
  for (const std::string& path : paths) map.set(path, {"", Json{{"short_summary", "s"}}});
  DescriptionOptions options{
      .target_files = {"pages/[id].tsx", "a*b.py", "!x.md", " lead.txt", "q?.c", "back\\slash", "main.py"},
      .include_dependencies = false,
      .include_functions = false,
      .use_short_summary = true};
  // An empty tree, so the structure section is its header line alone and the map alone decides the
  // summaries.
  Json root{{"name", ""}, {"type", "directory"}, {"children", Json::array()}};
  EXPECT_EQ(_build_description_string(root, map, options),
            "# Codebase File Structure\n" + kSummariesHeader +
                "\n`pages/i.tsx`: s\n`axb.py`: s\n`qz.c`: s\n`sub/main.py`: s");
}

TEST(DescriptionText, EmptyTreeAndNoSummaries) {
  Json root{{"name", ""}, {"type", "directory"}, {"children", Json::array()}};
  // By default the summaries header is written even with no entries; exclude_summaries removes it.
  EXPECT_EQ(_build_description_string(root, {}, {.exclude_summaries = true}), "# Codebase File Structure\n");
  EXPECT_EQ(_build_description_string(root, {}), "# Codebase File Structure\n" + kSummariesHeader);
}

// Non-object data, a non-string summary, function entries that are not objects, and dependencies
// that are not an array all throw std::runtime_error.
TEST(DescriptionText, MalformedRecordsAreErrors) {
  Json root = sample_tree();
  auto render = [&](const char* path, Json data, DescriptionOptions options = {}) {
    SummaryMap map;
    map.set(path, {"", std::move(data)});
    return _build_description_string(root, map, options);
  };
  EXPECT_THROW(render("b.md", "not a record"), std::runtime_error);
  EXPECT_THROW(render("b.md", Json::parse(R"({"summary": 5})")), std::runtime_error);
  EXPECT_THROW(render("b.md", Json::parse(R"({"functions": ["f"]})")), std::runtime_error);
  EXPECT_THROW(render("b.md", Json::parse(R"({"dependencies": "os"})")), std::runtime_error);
  // Only the form that uses a field cares about it.
  EXPECT_NO_THROW(render("b.md", Json::parse(R"({"summary": 5})"), {.use_short_summary = true}));
  EXPECT_NO_THROW(render("b.md", Json::parse(R"({"functions": ["f"]})"), {.include_functions = false}));
  EXPECT_NO_THROW(render("b.md", "not a record", {.exclude_summaries = true}));
}

/// A token counter that answers from a table of whole texts and records what it was asked.
struct ScriptedCounter {
  std::vector<std::pair<std::string, std::size_t>> answers;
  std::vector<std::string> asked;
  // Matches whole texts only. A text without an answer fails the test and counts as 0, so counting
  // the compact form, which has no entry, is caught.
  std::size_t count(std::string_view text) {
    asked.emplace_back(text);
    for (const auto& [known, tokens] : answers)
      if (known == text) return tokens;
    ADD_FAILURE() << "counted a text that is not one of the ladder's forms";
    return 0;
  }
};

// Fields are initialized in declaration order, so tree and summaries exist before the four forms
// are rendered from them with the filters left at their defaults.
struct Ladder {
  Json tree = sample_tree();
  SummaryMap summaries = sample_summaries();
  std::string full = _build_description_string(tree, summaries);
  std::string without_dependencies = _build_description_string(tree, summaries, {.include_dependencies = false});
  std::string summary_only =
      _build_description_string(tree, summaries, {.include_dependencies = false, .include_functions = false});
  std::string compact = _build_description_string(
      tree, summaries, {.include_dependencies = false, .include_functions = false, .use_short_summary = true});
};

struct LadderCase {
  const char* name;
  // Token counts the scripted counter gives for the first three forms, and the budget to compare
  // them against.
  std::size_t full, without_dependencies, summary_only, budget;
  int chosen;  // 0 full, 1 without dependencies, 2 summary only, 3 compact
  std::size_t counts;
};

class BudgetLadder : public ::testing::TestWithParam<LadderCase> {};

// A form is chosen when its count is at most the budget. For FunctionsGoToo, 150 and 120 exceed
// 100 and summary_only's 100 fits, so form 2 is chosen after three counts. Forms are counted in
// ladder order and the compact form is never counted.
TEST_P(BudgetLadder, PicksTheRichestFormWithinTheBudget) {
  const LadderCase& c = GetParam();
  Ladder l;
  ScriptedCounter counter{
      {{l.full, c.full}, {l.without_dependencies, c.without_dependencies}, {l.summary_only, c.summary_only}}, {}};
  std::string text =
      repo_brief(l.tree, l.summaries, {.max_tokens = c.budget}, [&](std::string_view t) { return counter.count(t); });
  const std::string* forms[] = {&l.full, &l.without_dependencies, &l.summary_only, &l.compact};
  EXPECT_EQ(text, *forms[c.chosen]);
  ASSERT_EQ(counter.asked.size(), c.counts);
  for (std::size_t i = 0; i < c.counts; ++i) EXPECT_EQ(counter.asked[i], *forms[i]) << "count " << i;
}

// FullFitsExactly shows the budget is inclusive. CompactEvenWhenOverBudget and ZeroBudget show the
// compact form is returned even when it may not fit, after the three richer forms are counted.
INSTANTIATE_TEST_SUITE_P(Cases, BudgetLadder,
                         ::testing::Values(LadderCase{"FullFits", 90, 80, 70, 100, 0, 1},
                                           LadderCase{"FullFitsExactly", 100, 80, 70, 100, 0, 1},
                                           LadderCase{"DependenciesGo", 101, 100, 70, 100, 1, 2},
                                           LadderCase{"FunctionsGoToo", 150, 120, 100, 100, 2, 3},
                                           LadderCase{"CompactEvenWhenOverBudget", 150, 120, 101, 100, 3, 3},
                                           LadderCase{"ZeroBudget", 1, 1, 1, 0, 3, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// exclude_summaries returns the structure alone, and minimal returns the compact form; neither
// calls the counter, although a budget of 0 without minimal would count three forms.
TEST(RepoBrief, AskedFormsAreNeverCounted) {
  Ladder l;
  ScriptedCounter counter;
  auto count = [&](std::string_view t) { return counter.count(t); };
  EXPECT_EQ(repo_brief(l.tree, l.summaries, {.exclude_summaries = true}, count), structure(l.tree));
  EXPECT_EQ(repo_brief(l.tree, l.summaries, {.exclude_summaries = true, .minimal = true}, count), structure(l.tree));
  EXPECT_EQ(repo_brief(l.tree, l.summaries, {.max_tokens = 0, .minimal = true}, count), l.compact);
  EXPECT_THAT(counter.asked, IsEmpty());
}

// The target b.md and the ignore "docs/" remove two entries while focus "**" keeps the rest, and a
// budget of 0 gives the compact form with the filters applied.
TEST(RepoBrief, FiltersReachEveryRung) {
  Ladder l;
  BriefOptions options{.target_files = {"b.md"}, .focus = {"**"}, .ignore = {"docs/"}, .max_tokens = 0};
  EXPECT_EQ(repo_brief(l.tree, l.summaries, options),
            structure(l.tree) + kSummariesHeader + "\n`src/a.py`: A in short\n`c.txt`: ");
}

// A budget equal to full's count under the default model's encoding keeps full; one token less
// drops to the form without dependencies, which fits here.
TEST(RepoBrief, CountsWithTheRealEncodingInclusively) {
  Ladder l;
  std::size_t full_tokens = count_tokens(l.full, LlmModel::GPT_4o_MINI.name());
  EXPECT_EQ(repo_brief(l.tree, l.summaries), l.full);
  EXPECT_EQ(repo_brief(l.tree, l.summaries, {.max_tokens = full_tokens}), l.full);
  EXPECT_EQ(repo_brief(l.tree, l.summaries, {.max_tokens = full_tokens - 1}), l.without_dependencies);
  EXPECT_EQ(repo_brief(l.tree, l.summaries, {.max_tokens = 0}), l.compact);
}

// The model behind MODEL_GPT_4O_MINI is switched to "gpt-4", whose count of the full text is
// asserted to differ from "gpt-4o"'s. The budget boundary only lands where expected if repo_brief
// counts with the configured model.
TEST(RepoBrief, CountsWithTheEncodingOfTheConfiguredModel) {
  Ladder l;
  Settings original = read_settings_from_environment();
  Settings moved = original;
  moved.MODEL_GPT_4O_MINI = "gpt-4";  // another encoding than the default's
  replace_settings_for_testing(moved);
  std::size_t full_tokens = count_tokens(l.full, "gpt-4");
  ASSERT_NE(full_tokens, count_tokens(l.full, "gpt-4o"));
  EXPECT_EQ(repo_brief(l.tree, l.summaries, {.max_tokens = full_tokens}), l.full);
  EXPECT_EQ(repo_brief(l.tree, l.summaries, {.max_tokens = full_tokens - 1}), l.without_dependencies);
  replace_settings_for_testing(original);
}

// With an empty SummaryMap the full form is the structure, then the summaries header with nothing
// under it.
TEST(RepoBrief, EmptySummariesGiveTheFullFormsHeaders) {
  Json tree = sample_tree();
  EXPECT_EQ(repo_brief(tree, {}), structure(tree) + kSummariesHeader);
}

}  // namespace
}  // namespace drovik
