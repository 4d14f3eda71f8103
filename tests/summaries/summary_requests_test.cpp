/*
 * Tests the summary request layer against the fake model of summary_fixture.h. It covers the fixed
 * prompt texts and example answer, the limits a model's window and output allow, how pending files
 * are packed into groups, and how a group's contents are read and shown. It then checks the
 * requests sent for groups, single files and large files cut into chunks. The last tests drive the
 * pool workers' retry policy through failures, rate limits, timeouts and stops, with every wait
 * recorded by the fixture's config() instead of slept. Each SummaryProject test works in a
 * temporary directory that is also the working directory, so a relative path like "a.py" names a
 * file written by dir.write.
 */
#include "summaries/summary_requests.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/work_pool.h"
#include "llm/tokens.h"
#include "log_capture.h"
#include "summary_fixture.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::Reply;
using ::testing::StartsWith;
using testing::SummaryAsk;
using testing::SummaryProject;

// ---- Fixed texts

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  // Only text ended by a newline becomes a line: a last line without '\n' is dropped, so "a\nb"
  // gives just "a".
  for (std::size_t end; (end = text.find('\n', at)) != std::string_view::npos; at = end + 1)
    lines.emplace_back(text.substr(at, end - at));
  return lines;
}

// Line numbers are 1-based, to match the trailing_blanks lists in the cases below.
std::vector<int> lines_ending_in_a_blank(std::string_view text) {
  std::vector<int> numbers;
  std::vector<std::string> lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!lines[i].empty() && lines[i].back() == ' ') numbers.push_back(static_cast<int>(i) + 1);
  return numbers;
}

// The prompts are compared by length, line count and the lines ending in a blank, so a stray or
// missing space anywhere in the fixed texts fails the test.
TEST(SummaryPromptsTest, FixedTextsKeepTheirLengthLinesAndTrailingBlanks) {
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t length;
    std::size_t lines;
    std::vector<int> trailing_blanks;
    const char* begins;
    const char* ends;
  };
  const Case cases[] = {
      {"group",
       group_summary_prompt,
       1407,
       40,
       {2, 3, 11, 14, 22, 26, 29, 30, 34},
       "\nI require summaries for a set of files",
       "following structure:\n\n"},
      {"file",
       file_summary_prompt,
       1189,
       31,
       {5, 13, 17, 20, 21, 25},
       "\nThe contents of a file from a codebase",
       "following structure:\n\n"},
      {"chunk",
       chunk_summary_prompt,
       955,
       26,
       {8, 14, 17, 18},
       ".\nIf the file chunk contains code",
       "File Chunk Contents:\n```\n"},
      {"combine opening", chunk_combine_prompt_opening, 79, 2, {}, "\nThe following are summaries", "large file ("},
      {"combine closing",
       chunk_combine_prompt_closing,
       1013,
       26,
       {8, 12, 15, 16, 20},
       "). Combine the following summaries",
       "following structure:\n\n"},
  };
  // SCOPED_TRACE tags each failure with the case name, since all five texts run through the same
  // checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text.size(), c.length);
    EXPECT_EQ(lines_of(c.text).size(), c.lines);
    EXPECT_EQ(lines_ending_in_a_blank(c.text), c.trailing_blanks);
    EXPECT_THAT(std::string(c.text), StartsWith(c.begins));
    EXPECT_TRUE(c.text.ends_with(c.ends));
  }
  // The misspelling and the blank-only line stay as they are.
  EXPECT_THAT(std::string(file_summary_prompt),
              HasSubstr("complete but succint summary of the overall purpose of the \n"));
  // Index 7 is the eighth line, made of two blanks only; lines_ending_in_a_blank counts it too, as
  // the 8 in the chunk case.
  EXPECT_EQ(lines_of(chunk_summary_prompt)[7], "  ");
}

// The example answer is the format rendered by json_text with an indent of four, with keys in
// declaration order rather than sorted.
TEST(SummaryPromptsTest, TheExampleAnswerIsIndentedByFourBlanksInFieldOrder) {
  EXPECT_EQ(json_text(file_summary_format(), 4),
            "{\n"
            "    \"summary\": \"<summary of the file>\",\n"
            "    \"short_summary\": \"<short summary of the file>\",\n"
            "    \"dependencies\": [\n"
            "        \"<list of dependencies from the file>\"\n"
            "    ],\n"
            "    \"functions\": [\n"
            "        {\n"
            "            \"name\": \"<function name>\",\n"
            "            \"summary\": \"<summary of the function>\"\n"
            "        }\n"
            "    ]\n"
            "}");
  // The schema name is what the fake's read_ask matches on to tell file and combine requests from
  // group ones.
  EXPECT_EQ(FileSummaryModel()->name(), "FileSummaryModel");
  std::vector<std::string> fields;
  for (const Field& field : FileSummaryModel()->fields()) fields.push_back(field.name);
  EXPECT_THAT(fields, ElementsAre("summary", "short_summary", "dependencies", "functions"));
}

// ---- Limits

TEST(SummaryLimitsTest, RequestsFitTheModelsWindowAndOutput) {
  // Window and output are set here so the expected limits do not hang on the catalogue's own
  // values.
  LlmModel mini_model = LlmModel::GPT_4o_MINI;
  mini_model.context_window = 128000;
  mini_model.max_output_tokens = 16384;
  // With a 128000 window the 20000 budget fits as given, a file is capped at 100000 tokens, and
  // 16384 output tokens at 1000 per record allow 16 files.
  SummaryLimits mini = summary_limits(mini_model, 20000);
  EXPECT_EQ(mini.file_tokens, 100000u);
  EXPECT_EQ(mini.group_tokens, 20000u);
  EXPECT_EQ(mini.group_files, 16u);  // 16384 output tokens, 1000 per record
  // A budget the window cannot hold is cut to what it can.
  LlmModel small = LlmModel::GPT_4o_MINI;
  small.context_window = 32000;
  small.max_output_tokens = 4000;
  // All three values match window less output less 2000: 32000 - 4000 - 2000 = 26000, and the
  // 50000 budget is cut to it; 4000 output tokens give 4 files.
  SummaryLimits cut = summary_limits(small, 50000);
  EXPECT_EQ(cut.file_tokens, 26000u);
  EXPECT_EQ(cut.group_tokens, 26000u);
  EXPECT_EQ(cut.group_files, 4u);
  // A large window never lifts a file past 100000 tokens.
  EXPECT_EQ(summary_limits(LlmModel::GEMINI_2_5_PRO_PREVIEW, 20000).file_tokens, 100000u);
}

// ---- Groups

TEST(GroupFilesTest, FillsGroupsInOrderUnderTheBudget) {
  // Each case lists the files' token counts and the groups expected under a budget of 100 tokens.
  struct Case {
    std::vector<std::int64_t> tokens;
    std::vector<std::vector<std::int64_t>> groups;
    std::size_t max_files = 1000;
  };
  // A group closes when the next file would take it past 100: 30 + 30 + 40 fits exactly, 41 does
  // not; a file of 150 sits alone and the 20 after it opens a fresh group; 60 + 0 + 50 = 110
  // splits.
  const Case cases[] = {
      {{}, {}},
      {{30, 30, 40}, {{30, 30, 40}}},
      {{30, 30, 41}, {{30, 30}, {41}}},
      {{50, 150, 20}, {{50}, {150}, {20}}},
      {{150}, {{150}}},
      {{100}, {{100}}},
      {{0, 100, 0}, {{0, 100, 0}}},
      {{60, 0, 50}, {{60, 0}, {50}}},
      {{10, 10, 10, 10, 10}, {{10, 10}, {10, 10}, {10}}, 2},  // the file cap closes groups too
      {{-5, 10}, {{-5, 10}}},                                 // a negative count counts as none
  };
  for (const Case& c : cases) {
    std::vector<PendingFile> files;
    // Names f0, f1, ... let the test check that grouping keeps the input order with no file lost
    // or repeated.
    for (std::size_t i = 0; i < c.tokens.size(); ++i) files.push_back({"f" + std::to_string(i), c.tokens[i]});
    std::vector<std::vector<std::int64_t>> groups;
    std::vector<std::string> order;
    for (const FileGroup& group : group_files(files, 100, c.max_files)) {
      groups.emplace_back();
      for (const PendingFile& file : group) {
        groups.back().push_back(file.tokens);
        order.push_back(file.rel_path);
      }
    }
    // The token list is printed on failure, since the cases carry no names.
    EXPECT_EQ(groups, c.groups) << ::testing::PrintToString(c.tokens);
    EXPECT_EQ(order.size(), files.size());
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], files[i].rel_path);
  }
}

// Only the ends are stripped, and white space there includes Unicode spaces and separators, not
// only ASCII.
TEST(StripUnicodeTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  hello  \n\n", "hello"},
      {"\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8\x1c", "x y"},  // NBSP, ideographic space, U+2028, \x1c
      {"\xEF\xBB\xBFtext", "\xEF\xBB\xBFtext"},            // a byte order mark is no white space
      {" \t\r\n", ""},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_unicode(c.in), c.out) << c.in;
}

// Uses the SummaryProject directory so relative paths resolve against the temporary project.
class GroupContentsTest : public SummaryProject {};

// Unreadable entries are left out with an error each, while a file whose contents strip to nothing
// is still shown with an empty fence.
TEST_F(GroupContentsTest, ShowsEachReadableFileInAFencedBlock) {
  dir.write("a.py", "print(1)\n");
  dir.write("b/c.txt", "  hello  \n\n");
  dir.write("blank.txt", " \n\t\n");
  // The expected text shows invalid UTF-8 bytes dropped and both "\r\n" and a lone "\r" turned
  // into "\n"; the blank before the dropped bytes stays because only the ends are stripped.
  dir.write("bad.txt", "caf\xC3\xA9 \xFF\xFE ok\r\nnext\rlast");
  fs::create_directory(dir.path() / "adir");
  LogCapture log("source_digests");
  // The pairs are relative path and token count; the counts play no part in the shown text.
  std::string text = get_file_group_contents(
      {{"a.py", 1}, {"missing.txt", 1}, {"b/c.txt", 1}, {"adir", 1}, {"blank.txt", 1}, {"bad.txt", 1}});
  EXPECT_EQ(text,
            "a.py\n```\nprint(1)\n```\n\n"
            "b/c.txt\n```\nhello\n```\n\n"
            "blank.txt\n```\n\n```\n\n"
            "bad.txt\n```\ncaf\xC3\xA9  ok\nnext\nlast\n```\n\n");
  // Exactly two errors: the missing file and the directory; the errors name canonical absolute
  // paths, hence fs::canonical.
  std::vector<std::string> errors = log.at(spdlog::level::err);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0],
              StartsWith("Error reading file " + (fs::canonical(dir.path()) / "missing.txt").string() + ": "));
  EXPECT_THAT(errors[1], StartsWith("Error reading file " + (fs::canonical(dir.path()) / "adir").string() + ": "));
  // An empty group gives an empty string, with no header or separator.
  EXPECT_EQ(get_file_group_contents({}), "");
}

// A symlink inside the project pointing outside it is refused by its resolved path, both when a
// group is read and when a single file is summarised.
TEST_F(GroupContentsTest, AFileWhoseRealPathLeavesTheProjectIsNeverRead) {
  testing::TempDir outside;
  outside.write("secret.txt", "the secret");
  fs::create_symlink(outside.path() / "secret.txt", dir.path() / "link.txt");
  dir.write("ok.txt", "fine");
  LogCapture log("source_digests");
  std::string text = get_file_group_contents({{"link.txt", 1}, {"ok.txt", 1}});
  EXPECT_EQ(text, "ok.txt\n```\nfine\n```\n\n");
  EXPECT_THAT(log.all(), HasSubstr("outside the project root"));
  // The refused file yields no record and no request reaches the model.
  EXPECT_TRUE(summarise_file("link.txt", config()).empty());
  EXPECT_TRUE(model.asks().empty());
}

// ---- Requests against the fake model

class SummaryRequestsTest : public SummaryProject {};

TEST_F(SummaryRequestsTest, AGroupOfSeveralFilesIsOneRequestWhoseRecordsComeBackAsGiven) {
  dir.write("a.py", "print(1)\n");
  dir.write("b.py", "print(2)\n");
  // A record for a file never shown is appended, to prove the answer's records are passed through
  // without filtering by path.
  model.edit_group = [](const SummaryAsk&, Json& records) {
    records.push_back(Json{{"summary", "x"},
                           {"short_summary", "x"},
                           {"dependencies", Json::array()},
                           {"functions", Json::array()},
                           {"filepath", "../elsewhere.py"}});
  };
  // Two files make a GROUP request; the token counts of 3 only need to stay under the group
  // budget.
  std::vector<SummaryRecord> records = summarise_group({{"a.py", 3}, {"b.py", 3}}, config());
  ASSERT_EQ(model.asks().size(), 1u);
  const SummaryAsk ask = model.asks().front();
  EXPECT_EQ(ask.kind, SummaryAsk::Kind::GROUP);
  // The group prompt is the fixed text, then the example answer with its "summaries" array of
  // records carrying a "filepath", then the FILE CONTENTS banner and the fenced files.
  EXPECT_THAT(ask.prompt, StartsWith(std::string(group_summary_prompt) + "{\n    \"summaries\": [\n        {\n"));
  EXPECT_THAT(ask.prompt, HasSubstr("            \"filepath\": \"<relative filepath>\"\n        }\n    ]\n}"
                                    "\n\n=============\nFILE CONTENTS\n=============\n\na.py\n```\nprint(1)\n```\n\n"));
  // The contents block ends in "\n\n" and the prompt adds one more newline after it.
  EXPECT_TRUE(ask.prompt.ends_with("b.py\n```\nprint(2)\n```\n\n\n"));
  EXPECT_EQ(services.openai.last().json["model"], LlmModel::GPT_4o_MINI.name());
  // The default model is gpt-4o-mini, sent without a reasoning_effort field.
  EXPECT_FALSE(services.openai.last().json.contains("reasoning_effort"));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].data["filepath"], "a.py");
  EXPECT_EQ(records[2].data["filepath"], "../elsewhere.py");
  // An empty group sends nothing: the count of asks stays at one.
  EXPECT_TRUE(summarise_group({}, config()).empty());
  EXPECT_EQ(model.asks().size(), 1u);
}

// A group of one file is sent as a FILE request, not a GROUP one.
TEST_F(SummaryRequestsTest, ASingleFileIsOneRequestWithItsPathAndContents) {
  dir.write("one.py", "x = 1");
  dir.write("empty.py", "");
  std::vector<SummaryRecord> records = summarise_group({{"one.py", 3}}, config());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].data["filepath"], "one.py");
  EXPECT_EQ(records[0].data["summary"], "About one.py");
  EXPECT_TRUE(records[0].complete);
  std::vector<SummaryAsk> asks = model.asks();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].kind, SummaryAsk::Kind::FILE);
  EXPECT_EQ(asks[0].prompt, std::string(file_summary_prompt) + json_text(file_summary_format(), 4) +
                                "\n\nFilepath: one.py\n\n```\nx = 1\n```\n");
  // An empty file is still summarised: its fenced block is simply empty.
  summarise_file("empty.py", config());
  EXPECT_TRUE(model.asks().back().prompt.ends_with("Filepath: empty.py\n\n```\n\n```\n"));

  LogCapture log("source_digests");
  // A missing file logs one error with its canonical path and returns no record, and no request
  // goes out.
  EXPECT_TRUE(summarise_file("gone.py", config()).empty());
  EXPECT_THAT(log.at(spdlog::level::err),
              ElementsAre("File not found during summarization: " + (fs::canonical(dir.path()) / "gone.py").string()));
  EXPECT_EQ(model.asks().size(), 2u);
}

// A model with a small window, so a file of a few thousand tokens is a large file.
DigestConfig small_window(DigestConfig config) {
  // Static, so the pointer stored in config.model stays valid after this function returns.
  static LlmModel model = [] {
    // A window of 3100 with 100 output tokens gives file_tokens 1000 (3100 - 100 - 2000), as
    // asserted in the large-file test.
    LlmModel m = LlmModel::GPT_4o_MINI;
    m.context_window = 3100;
    m.max_output_tokens = 100;
    return m;
  }();
  config.model = &model;
  return config;
}

std::string words(std::size_t count) {
  std::string text;
  // Each word is " w" and a number below 97, so the text repeats and its token count is measured
  // rather than assumed.
  for (std::size_t i = 0; i < count; ++i) text += " w" + std::to_string(i % 97);
  return text;
}

TEST_F(SummaryRequestsTest, ALargeFileIsSummarisedInOverlappingChunksThenCombined) {
  DigestConfig c = small_window(config());
  // Any file above 1000 tokens is therefore summarised in chunks.
  ASSERT_EQ(c.limits().file_tokens, 1000u);
  std::string text = words(1200);
  std::size_t tokens = count_tokens(text, "gpt-4o-mini");
  // The bounds keep the chunk count at 2 or 3: with chunks of 1000 and a step of 900, up to 1900
  // tokens need 2 chunks, up to 2800 need 3.
  ASSERT_GT(tokens, 1900u);
  ASSERT_LT(tokens, 2800u);
  dir.write("big.txt", text);
  std::vector<SummaryRecord> records = summarise_file("big.txt", c);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].data["filepath"], "big.txt");
  EXPECT_TRUE(records[0].complete);
  std::vector<SummaryAsk> chunks = model.asks(SummaryAsk::Kind::CHUNK);
  // For example 2000 tokens give chunks starting at 0, 900 and 1800.
  std::size_t expected = tokens <= 1900 ? 2 : 3;  // step 900, chunk 1000
  ASSERT_EQ(chunks.size(), expected);
  for (std::size_t i = 0; i < chunks.size(); ++i)
    EXPECT_THAT(chunks[i].prompt, StartsWith("\nThe following is chunk " + std::to_string(i + 1) + " of " +
                                             std::to_string(expected) + " from the file: big.txt.\nIf the file"));
  // The last chunk ends with the file's last word, w36 since 1199 % 97 = 36, so nothing at the end
  // is cut off.
  EXPECT_TRUE(chunks.back().prompt.ends_with(" w" + std::to_string(1199 % 97) + "\n```\n"));
  std::vector<SummaryAsk> combine = model.asks(SummaryAsk::Kind::COMBINE);
  ASSERT_EQ(combine.size(), 1u);
  std::string joined = "summary of a chunk of big.txt";
  for (std::size_t i = 1; i < expected; ++i) joined += "\n---\nsummary of a chunk of big.txt";
  // The combine prompt wraps the path between its two fixed texts, adds the example answer, then
  // the chunk summaries joined by "\n---\n".
  EXPECT_EQ(combine[0].prompt, std::string(chunk_combine_prompt_opening) + "big.txt" +
                                   std::string(chunk_combine_prompt_closing) + json_text(file_summary_format(), 4) +
                                   "\n\n===============\nCHUNK SUMMARIES\n===============\n\n" + joined + "\n\n");
}

// Chunk sizes are passed directly here to get_chunk_summaries, without a model window.
TEST_F(SummaryRequestsTest, ChunkArithmeticFollowsTheOverlap) {
  // Chunks of 10 tokens overlap by 1: starts 0, 9, 18, ...
  struct Case {
    std::size_t words;
    std::size_t chunks;
  };
  dir.write("x", "");
  // With starts every 9 tokens, n tokens need ceil((n - 1) / 9) chunks: 10 gives 1, 11 gives 2, 19
  // gives 2, 20 gives 3.
  for (const Case& c : {Case{5, 1}, Case{10, 1}, Case{11, 2}, Case{19, 2}, Case{20, 3}}) {
    // " the" is one token, so `words` words are `words` tokens.
    std::string text;
    for (std::size_t i = 0; i < c.words; ++i) text += " the";
    ASSERT_EQ(count_tokens(text, "gpt-4o-mini"), c.words);
    std::size_t before = model.asks().size();
    // The file "x" is only a name here; the text passed in is what gets chunked.
    get_chunk_summaries("x", text, 10, config());
    EXPECT_EQ(model.asks().size() - before, c.chunks) << c.words << " tokens";
  }
}

TEST_F(SummaryRequestsTest, FailedChunksAreLeftOutAndMarkTheRecordIncomplete) {
  DigestConfig c = small_window(config());
  dir.write("big.txt", words(1200));
  // Only the second chunk fails; 1200 words give three chunks, as the logged "2/3" shows.
  model.script = [](const SummaryAsk& ask, int) -> std::optional<Reply> {
    if (ask.kind == SummaryAsk::Kind::CHUNK && ask.prompt.find("chunk 2 of") != std::string::npos)
      return testing::service_failure();
    return std::nullopt;
  };
  LogCapture log("source_digests");
  std::vector<SummaryRecord> records = summarise_file("big.txt", c);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].complete);
  std::vector<std::string> errors = log.at(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  // The failure is logged at error level with the chunk's position and the file, and the remaining
  // chunks still go out.
  EXPECT_THAT(errors[0], StartsWith("Failed to get summary for chunk 2/3 of file big.txt: "));
  std::string combined = model.asks(SummaryAsk::Kind::COMBINE).at(0).prompt;
  // The combine request carries only the two summaries that came back.
  EXPECT_TRUE(combined.ends_with("summary of a chunk of big.txt\n---\nsummary of a chunk of big.txt\n\n"));

  // Every chunk failing: no combined request, a warning and no record.
  model.script = [](const SummaryAsk& ask, int) -> std::optional<Reply> {
    // With no chunk summary there is nothing to combine, so the file gives no record.
    if (ask.kind == SummaryAsk::Kind::CHUNK) return testing::service_failure();
    return std::nullopt;
  };
  LogCapture again("source_digests");
  EXPECT_TRUE(summarise_file("big.txt", c).empty());
  EXPECT_THAT(again.at(spdlog::level::warn), ElementsAre("No chunk summaries generated for large file: big.txt"));
  // Still one COMBINE request in total: the one from the first half of this test.
  EXPECT_EQ(model.asks(SummaryAsk::Kind::COMBINE).size(), 1u);
}

// A retry of a large file's task after its combining request failed: the chunks whose
// summaries came back are not paid for again, unless the file changed in between.
TEST_F(SummaryRequestsTest, ARetryOfALargeFileAsksOnlyForTheChunksStillMissing) {
  struct Case {
    const char* name;
    bool as_group;              // the file's own group of one, else a single-file task
    bool changed_before_retry;  // the file is edited while the task waits
    // Three chunks are asked on the first attempt; the retry asks again only for the failed second
    // chunk (4 in all), or for all three if the file changed (6).
    std::size_t chunk_asks;     // 3 chunks, the second failing once
  };
  const Case cases[] = {
      {"a single-file task", false, false, 4},
      {"a group of one", true, false, 4},
      {"a file changed between the attempts", false, true, 6},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // Rewritten at the start of each case, since the third case edits it during the task.
    dir.write("big.txt", words(1200));
    waits.clear();
    std::size_t chunk_before = model.asks(SummaryAsk::Kind::CHUNK).size();
    std::size_t combine_before = model.asks(SummaryAsk::Kind::COMBINE).size();
    bool chunk_failed = false;
    bool combine_failed = false;
    // std::exchange makes each failure happen once: chunk 2 fails on the first attempt only, and
    // so does the first combine request.
    model.script = [&](const SummaryAsk& ask, int) -> std::optional<Reply> {
      if (ask.kind == SummaryAsk::Kind::CHUNK && ask.prompt.find("chunk 2 of 3") != std::string::npos &&
          !std::exchange(chunk_failed, true))
        return testing::service_failure();
      if (ask.kind == SummaryAsk::Kind::COMBINE && !std::exchange(combine_failed, true)) {
        if (t.changed_before_retry) dir.write("big.txt", words(1200) + " more");
        return testing::service_failure();
      }
      return std::nullopt;
    };
    // One worker and three attempts; the small window makes big.txt a large file either way.
    DigestConfig c = small_window(config(1, 3));
    // A group of one with 3000 tokens is summarised as a large file too, so both paths reuse the
    // saved chunk summaries.
    std::vector<SummaryRecord> records =
        t.as_group ? summarise_group_worker({{"big.txt", 3000}}, c, {}) : summarise_file_worker("big.txt", c, {});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].complete) << "the chunk that failed was asked again";
    EXPECT_EQ(model.asks(SummaryAsk::Kind::CHUNK).size() - chunk_before, t.chunk_asks);
    std::vector<SummaryAsk> combine = model.asks(SummaryAsk::Kind::COMBINE);
    // Two combine requests: the one that failed and the one on the retry.
    ASSERT_EQ(combine.size() - combine_before, 2u);
    EXPECT_TRUE(combine.back().prompt.ends_with(
        "summary of a chunk of big.txt\n---\nsummary of a chunk of big.txt\n---\nsummary of a chunk of big.txt\n\n"));
    // One wait of 1.5, the first retry's D + J with D = 1.0 and J = 0.5.
    EXPECT_THAT(waits, ElementsAre(1.5));
    // Cleared so the next case's lambda, which captures this loop's locals, replaces a script that
    // no longer refers to them.
    model.script = nullptr;
  }
}

// ---- The retry policy of the pool tasks

TEST_F(SummaryRequestsTest, AFailingTaskIsRetriedWithGrowingCappedWaitsThenGivesUp) {
  dir.write("a.py", "x");
  model.script = [](const SummaryAsk&, int) -> std::optional<Reply> { return testing::service_failure(); };
  // Both logger names are captured, since the retry warnings and info lines may come from either.
  LogCapture log(std::vector<std::string>{"source_digests", "drovik.source_digests"});
  // One worker and six attempts, so the cap shows up in the fifth wait.
  DigestConfig c = config(1, 6);
  try {
    summarise_file_worker("a.py", c, {});
    FAIL() << "no error";
  } catch (const RetryError& e) {
    try {
      // The thrown RetryError nests the last attempt's error; rethrow_if_nested exposes it to the
      // inner catch.
      std::rethrow_if_nested(e);
      FAIL() << "no cause";
    } catch (const std::exception& cause) {
      EXPECT_THAT(cause.what(), HasSubstr("The server had an error"));
      // "/init" shows this text: the cause's own words, never the name of its C++ type.
      EXPECT_EQ(e.what(), "RetryError: summarise_file_worker failed after 6 attempts: " + std::string(cause.what()));
    }
  }
  // Six attempts, each a single request, because the fixture set the client's own retries to zero.
  EXPECT_EQ(model.asks().size(), 6u);
  // D + J, 2D + J, 4D + J, 8D + J, then the cap of 10D (J = 0.5 here).
  EXPECT_THAT(waits, ElementsAre(1.5, 2.5, 4.5, 8.5, 10.0));
  std::vector<std::string> warnings = log.at(spdlog::level::warn);
  // One warning per retry: six attempts have five retries.
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_THAT(warnings[0], StartsWith("Retrying summarise_file_worker in 1.50 seconds as it raised "));
  EXPECT_EQ(log.at(spdlog::level::info).size(), 6u);  // each attempt names its thread
  EXPECT_THAT(log.at(spdlog::level::info)[0], StartsWith("summarise_file_worker running in "));
}

TEST_F(SummaryRequestsTest, RetriesEndAtTheFirstSuccessAndOneAttemptMeansNoWait) {
  dir.write("a.py", "x");
  dir.write("b.py", "y");
  // Only the very first request fails; every later one gets the model's normal answer.
  model.script = [](const SummaryAsk&, int nth) -> std::optional<Reply> {
    if (nth == 1) return testing::service_failure();
    return std::nullopt;
  };
  std::vector<SummaryRecord> records = summarise_group_worker({{"a.py", 1}, {"b.py", 1}}, config(), {});
  EXPECT_EQ(records.size(), 2u);
  // A failed group attempt asks for the whole group again, not for its separate files.
  EXPECT_EQ(model.asks(SummaryAsk::Kind::GROUP).size(), 2u);  // the whole group asked again
  EXPECT_THAT(waits, ElementsAre(1.5));

  waits.clear();
  model.script = [](const SummaryAsk&, int) -> std::optional<Reply> { return testing::service_failure(); };
  // Both retries of 1 and of 0 end in RetryError without any wait.
  for (int retries : {1, 0}) EXPECT_THROW(summarise_file_worker("a.py", config(1, retries), {}), RetryError);
  EXPECT_TRUE(waits.empty());

  // A missing file is an empty answer, not a failure: never repeated.
  std::size_t before = model.asks().size();
  // A missing file returns an empty result instead of throwing, so the policy never repeats it.
  EXPECT_TRUE(summarise_file_worker("gone.py", config(), {}).empty());
  EXPECT_EQ(model.asks().size(), before);
}

// With the client's production retries: the pool task's policy is the one budget of every
// group and single-file request. Its waits are its own (D + J, 2D + J here), or what a
// rate-limited service asks for when that is longer, believed up to a minute as the client
// believes it.
TEST_F(SummaryRequestsTest, EachRequestIsSentAsOftenAsThePolicysAttemptsThroughTheRealClient) {
  // The client gets its production retry count back, yet the test checks at the end that it never
  // retried by itself.
  services.retries.set_max_retries(ServiceRetryPolicy{}.max_retries);
  dir.write("a.py", "x");
  dir.write("b.py", "y");
  // Builds a 429 answer carrying the given headers, the form in which a service asks for a longer
  // wait.
  auto rate_limited = [](Headers headers) {
    Reply reply = testing::openai_error(429, "rate_limit_error", "Rate limit reached");
    reply.headers = std::move(headers);
    return reply;
  };
  struct Case {
    const char* name;
    Reply reply;
    std::vector<double> waits;
  };
  // The policy waits for the longer of its own D + J, 2D + J and what the service asks:
  // Retry-After 2 gives 2.0, then its own 2.5; 3600 seconds is cut to 60.
  const Case cases[] = {
      {"HTTP 500", testing::service_failure(), {1.5, 2.5}},
      {"HTTP 429 with Retry-After: 60", rate_limited({{"Retry-After", "60"}}), {60.0, 60.0}},
      {"HTTP 429 with Retry-After: 2", rate_limited({{"Retry-After", "2"}}), {2.0, 2.5}},
      {"HTTP 429 with retry-after-ms: 4000", rate_limited({{"retry-after-ms", "4000"}}), {4.0, 4.0}},
      {"HTTP 429 with Retry-After beyond a minute: a minute", rate_limited({{"Retry-After", "3600"}}), {60.0, 60.0}},
      {"a dropped connection", Reply{200, "", {}, true}, {1.5, 2.5}},
  };
  const FileGroup group{{"a.py", 1}, {"b.py", 1}};
  for (const Case& c : cases) {
    for (bool whole_group : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (whole_group ? ", a group" : ", a single file"));
      // Every request of the case gets the same reply, so each attempt fails.
      model.script = [&c](const SummaryAsk&, int) -> std::optional<Reply> { return c.reply; };
      waits.clear();
      std::size_t before = model.asks().size();
      try {
        if (whole_group)
          summarise_group_worker(group, config(), {});
        else
          summarise_file_worker("a.py", config(), {});
        ADD_FAILURE() << "no error";
      } catch (const RetryError& e) {
        EXPECT_THAT(e.what(), HasSubstr("failed after 3 attempts"));
      }
      // Three attempts with config()'s default of 3, each exactly one request, whether for a group
      // or a single file.
      EXPECT_EQ(model.asks().size() - before, 3u);
      EXPECT_EQ(waits, c.waits);
    }
  }
  // Every wait went through the task's timing hook, none through the client's retry waits.
  EXPECT_TRUE(services.retries.waits().empty()) << "the client retried on its own";
}

// A service that refuses with HTTP 429 and "Retry-After: 4" for 7 seconds, then answers: the
// task waits as asked and the third attempt gets through. The clock is the one the waits move.
TEST_F(SummaryRequestsTest, ARateLimitWindowIsWaitedOutAsTheServiceAsks) {
  services.retries.set_max_retries(ServiceRetryPolicy{}.max_retries);
  dir.write("a.py", "x");
  dir.write("b.py", "y");
  std::mutex mutex;
  // A fake clock that only the recorded waits advance, shared with the script under the mutex.
  double now = 0;
  model.script = [&](const SummaryAsk&, int) -> std::optional<Reply> {
    std::lock_guard lock(mutex);
    // Refused at 0 and at 4, answered at 8: the third attempt gets through.
    if (now >= 7) return std::nullopt;
    Reply reply = testing::openai_error(429, "rate_limit_error", "Rate limit reached");
    reply.headers = {{"Retry-After", "4"}};
    return reply;
  };
  DigestConfig c = config(1, 3);
  // With D = 0 the policy's own wait is just J = 0.5, so each wait of 4.0 comes from the
  // Retry-After header.
  c.rate_limit_delay = 0;
  // Replaces the fixture's recording hook with one that also moves the fake clock.
  c.timing.wait = [&](double seconds, std::stop_token stop) {
    std::lock_guard lock(mutex);
    waits.push_back(seconds);
    now += seconds;
    return !stop.stop_requested();
  };
  EXPECT_EQ(summarise_group_worker({{"a.py", 1}, {"b.py", 1}}, c, {}).size(), 2u);
  EXPECT_EQ(model.asks().size(), 3u);
  EXPECT_THAT(waits, ElementsAre(4.0, 4.0));
  model.script = nullptr;
}

TEST_F(SummaryRequestsTest, ASlowAnswerTimesOutAndIsAskedAgain) {
  dir.write("a.py", "x");
  model.script = [](const SummaryAsk&, int nth) -> std::optional<Reply> {
    // Only the first answer is slower than the 300 ms timeout; the retry gets the normal answer at
    // once.
    if (nth == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return std::nullopt;
  };
  DigestConfig c = config();
  c.request_timeout = std::chrono::milliseconds(300);
  std::vector<SummaryRecord> records = summarise_file_worker("a.py", c, {});
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(model.asks().size(), 2u);
  // The timed-out attempt counts as a failure and is followed by one wait.
  EXPECT_EQ(waits.size(), 1u);
}

// The warning of a retry is written as the retry goes out, so the log has one line per
// attempt made: none for the retry that a stop during its wait called off.
TEST_F(SummaryRequestsTest, AStopEndsTheWaitAndNoFurtherAttemptStarts) {
  dir.write("a.py", "x");
  model.script = [](const SummaryAsk&, int) -> std::optional<Reply> { return testing::service_failure(); };
  // Stops during the first wait, then during the second, to check the request and warning counts
  // at both points.
  for (int stopped_in_wait : {1, 2}) {
    SCOPED_TRACE("stopped in wait " + std::to_string(stopped_in_wait));
    std::stop_source stop;
    DigestConfig c = config();
    int waits_begun = 0;
    // The wait asks for the stop itself and then reports it, as a wait cut short by a stop would.
    c.timing.wait = [&](double, std::stop_token token) {
      if (++waits_begun == stopped_in_wait) stop.request_stop();
      return !token.stop_requested();
    };
    std::size_t before = model.asks().size();
    LogCapture log("drovik.source_digests");
    // A stop ends the task with OperationCancelled, not RetryError.
    EXPECT_THROW(summarise_file_worker("a.py", c, stop.get_token()), OperationCancelled);
    const std::size_t sent = model.asks().size() - before;
    // One attempt ran before each wait begun, and none after the stop.
    EXPECT_EQ(sent, static_cast<std::size_t>(stopped_in_wait));
    EXPECT_EQ(log.at(spdlog::level::warn).size(), sent - 1) << "one line per retry sent";
  }
}

}  // namespace
}  // namespace drovik
