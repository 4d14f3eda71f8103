/*
 * Tests the skip planner, which asks a language model which files and directories can be left out
 * for an issue's goal and returns them as glob patterns. The first tests check the fixed prompt
 * text and how its optional blocks are appended, then how summaries are split into chunks that
 * keep each directory whole. PlannerTest runs the whole planner against a fake OpenAI service: one
 * request when the full prompt fits, or one request per chunk in a worker pool when it does not,
 * with the chunk answers merged. The fixture builds a goal and three one-file directories a, b and
 * c, and records each wait instead of sleeping, so retry timing, failures, stops and rate limits
 * can be checked exactly.
 */
#include "planner/skip_planner.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/work_pool.h"
#include "fake_app.h"
#include "llm/fake_services.h"
#include "llm/tokens.h"
#include "log_capture.h"

namespace drovik {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::Exchange;
using testing::FakeApp;
using testing::FakeServices;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::Reply;
using ::testing::StartsWith;

// ---- The prompt

TEST(IgnorePromptTest, FixedPartsHaveTheirLengths) {
  // The intro is fixed text. With an empty description and goal, the 1598 characters of the prompt
  // are the 1442 of the intro, the 103 of the example JSON, the 43 of the "Here is the information
  // to get started:" lead-in and the 10 of an empty goal block.
  EXPECT_EQ(ignore_list_intro.size(), 1442u);
  EXPECT_THAT(std::string(ignore_list_intro), StartsWith("\\\nI'm working on a goal"));
  EXPECT_TRUE(ignore_list_intro.ends_with("structure:\n\n"));
  EXPECT_THAT(std::string(ignore_list_intro),
              HasSubstr("Based on the provided summaries, identify and list files or \n"
                        "        directories that can be safely ignored because their contents or \n"
                        "        purpose are completely unrelated to understand or implement \n"));
  EXPECT_THAT(std::string(ignore_list_intro), HasSubstr("under the \"ignore\" key.\n"));
  std::string empty = _build_prompt_content("", "", nullptr, nullptr);
  EXPECT_EQ(empty.size(), 1598u);
  EXPECT_EQ(empty.substr(1442, 103),
            "{\n  \"ignore\": [\n    \"dir/irrelevant_file.ext\",\n    \"irrelevant/dir/**\",\n"
            "    \"**/*.irrelevant_ext\"\n  ]\n}");
}

// Each optional block starts with a backslash line. A clarification is written as Q:/A: pairs, and
// the proposal comes after it.
TEST(IgnorePromptTest, OptionalBlocksFollowTheGoalInOrder) {
  const Json clarification = Json::array({Json{{"question", "Which?"}, {"answer", "That one"}}});
  struct Case {
    const char* name;
    Json clarification, proposal;
    std::string tail;
  };
  // A null value and an empty one, either an empty array or an empty string, both leave their
  // block out.
  const Case cases[] = {
      {"neither", nullptr, nullptr, "\n\n# Goal\nFix it\n"},
      {"empty ones", Json::array(), "", "\n\n# Goal\nFix it\n"},
      {"both", clarification, "Do X",
       "\n\n# Goal\nFix it\n\\\n# Clarification\nQ: Which?\nA: That one\n\\\n# Proposal\nDo X\n"},
      {"proposal only", nullptr, "Do X", "\n\n# Goal\nFix it\n\\\n# Proposal\nDo X\n"},
  };
  for (const Case& c : cases) {
    std::string prompt = _build_prompt_content("DESC", "Fix it", c.clarification, c.proposal);
    EXPECT_TRUE(prompt.ends_with("\n\nHere is the information to get started:\n\nDESC" + c.tail)) << c.name;
  }
  // A goal that is not a string is written out as its JSON text, so 42 becomes "42".
  EXPECT_TRUE(_build_prompt_content("", 42, nullptr, nullptr).ends_with("# Goal\n42\n"));
}

// ---- Chunks

SummaryMap map_of(const std::vector<std::pair<std::string, int>>& directories) {
  // Gives each directory count files named f0, f1 and so on, all with the same summary, so only
  // file counts per directory matter to the chunking.
  SummaryMap map;
  for (const auto& [directory, count] : directories)
    for (int i = 0; i < count; ++i) map.set(directory + "/f" + std::to_string(i), SummaryEntry{"c", Json::object()});
  return map;
}

// Directories are taken in name order and kept whole. A directory joins the current chunk while
// the total stays at or under the limit, and otherwise starts a new chunk.
TEST(ChunkSummariesTest, KeepsDirectoriesWholeAndFillsInNameOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> directories;  // in map order
    std::vector<std::size_t> chunk_sizes;
  };
  // With a limit of 10000, "exactly full" gives 6000 + 4000 = 10000 and shows the limit is
  // inclusive. In "no filling back", c's 3999 would fit beside a's 6000, but it joins b's chunk
  // for 8499 because earlier chunks are never reopened. A directory of 12000 is over the limit and
  // gets a chunk of its own.
  const Case cases[] = {
      {"exactly full", {{"a", 6000}, {"b", 4000}, {"c", 1}}, {10000, 1}},
      {"no filling back", {{"a", 6000}, {"b", 4500}, {"c", 3999}}, {6000, 8499}},
      {"large directory first", {{"a", 12000}, {"b", 3}}, {12000, 3}},
      {"large directory after others", {{"a", 5}, {"b", 12000}, {"c", 3}}, {5, 12000, 3}},
      {"map order is not name order", {{"z", 6000}, {"a", 6000}}, {6000, 6000}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    LogCapture log("skip_planner");
    std::vector<SummaryMap> chunks = _chunk_summaries(map_of(c.directories), 10000);
    std::vector<std::size_t> sizes;
    for (const SummaryMap& chunk : chunks) sizes.push_back(chunk.size());
    EXPECT_EQ(sizes, c.chunk_sizes) << c.name;
    // Every call logs the chunk count exactly once, even when there are no chunks.
    EXPECT_THAT(log.at(spdlog::level::info),
                ElementsAre("Split summaries into " + std::to_string(sizes.size()) + " chunks."));
  }
}

// Directories compare by code point. "README.md" sits at the root, "A" sorts before "a", and '-' <
// '.' < '/' puts "a-b" and "a.b" before "a/b". "src" comes before "src/util".
TEST(ChunkSummariesTest, OrdersDirectoriesByCodePoint) {
  SummaryMap map;
  for (const char* path : {"src/x.py", "a/b/1", "docs/a.md", "README.md", "a.b/2", "a-b/3", "src/util/y.py", "A/4"})
    map.set(path, SummaryEntry{"c", Json{{"summary", path}}});
  std::vector<SummaryMap> chunks = _chunk_summaries(map, 10000);
  ASSERT_EQ(chunks.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [path, entry] : chunks[0]) keys.push_back(path);
  EXPECT_THAT(keys,
              ElementsAre("README.md", "A/4", "a-b/3", "a.b/2", "a/b/1", "docs/a.md", "src/x.py", "src/util/y.py"));
  // Each entry's data travels into its chunk along with its key.
  EXPECT_EQ(chunks[0].find("docs/a.md")->data["summary"], "docs/a.md");
}

// ---- The planner against the fake OpenAI service

class PlannerTest : public ::testing::Test {
 protected:
  FakeServices services;
  FakeApp app;
  std::vector<double> waits;
  std::mutex mutex;

  // After SetUp there are three directories, each holding x.txt with a one-token count, and a
  // summary for each file keyed "a/x.txt", "b/x.txt" and "c/x.txt".
  void SetUp() override {
    // Each of the planner's attempts is one request here: the client's own retries are the
    // providers' tests' subject.
    services.retries.set_max_retries(0);
    app.issue = IssueRecord{};
    app.issue->goal = "Fix the parser";
    app.issue->user_lists = IssueLists{{}, {"**"}, {}};
    Json root{{"name", ""}, {"type", "directory"}, {"children", Json::array()}};
    for (const char* dir : {"a", "b", "c"}) {
      Json files = Json::array();
      files.push_back(Json{{"name", "x.txt"}, {"type", "file"}, {"mime", "text/plain"}, {"tokens", 1}});
      root["children"].push_back(Json{{"name", dir}, {"type", "directory"}, {"children", files}});
      Json record{{"summary", std::string("about ") + dir},
                  {"short_summary", std::string("short ") + dir},
                  {"dependencies", Json::array()},
                  {"functions", Json::array()},
                  {"filepath", std::string(dir) + "/x.txt"}};
      app.codebase_summaries.set(std::string(dir) + "/x.txt", SummaryEntry{"c", record});
    }
    app.codebase_structure = root;
  }

  // The wait records its argument and returns true so the run goes on. The random part always
  // takes its upper bound, which makes each recorded wait the delay plus the largest random part.
  PlannerConfig config(int retries = 3) {
    PlannerConfig c;
    c.max_workers = 3;
    c.max_retries = retries;
    c.rate_limit_delay = 2.0;
    c.timing.wait = [this](double seconds, std::stop_token) {
      std::lock_guard lock(mutex);
      waits.push_back(seconds);
      return true;
    };
    c.timing.uniform = [](double, double high) { return high; };
    return c;
  }

  /// A configuration whose full prompt is over the limit, so every run is chunked with one
  /// chunk per directory.
  PlannerConfig chunked(int retries = 1) {
    PlannerConfig c = config(retries);
    // Each directory has one file, so a chunk size of 1 gives exactly one chunk per directory, and
    // the chunks come in the order a, b, c.
    c.chunk_size = 1;
    // Only the full prompt carries "**File Summary**", so it alone counts as over the limit, and
    // every chunk prompt fits at 100 tokens.
    c.count_tokens = [](std::string_view prompt) -> std::size_t {
      return prompt.find("**File Summary**") != std::string_view::npos ? 999999 : 100;
    };
    return c;
  }

  // Replies HTTP 200 with a structured answer {"ignore": patterns} in the OpenAI dialect.
  static Reply answer(const Exchange& e, const Json& patterns) {
    return Reply{
        200,
        testing::openai_dialect(FakeServices::kOpenaiKey).object_body(e, Json{{"ignore", patterns}}, 10, 5).dump()};
  }
  static std::string prompt_of(const Exchange& e) { return e.json["messages"][0]["content"].get<std::string>(); }
  // A chunk's prompt is recognised by the backticked path of its directory's single file.
  static bool shows(const Exchange& e, const std::string& dir) {
    return prompt_of(e).find("`" + dir + "/x.txt`") != std::string::npos;
  }
};

TEST_F(PlannerTest, OneRequestWhenThePromptFitsAndTheListComesBackUnchanged) {
  services.openai.reply_with([](const Exchange& e) { return answer(e, Json::array({"b/**", "a.txt", "b/**"})); });
  LogCapture log("skip_planner");
  // On the full-prompt path the answer is returned as given, duplicates and order included.
  // Chunked runs deduplicate and sort instead.
  EXPECT_THAT(skip_planner(app, config()), ElementsAre("b/**", "a.txt", "b/**"));
  ASSERT_EQ(services.openai.count(), 1u);
  const Exchange sent = services.openai.last();
  EXPECT_EQ(sent.json["model"], LlmModel::GPT_4o_MINI.name());
  EXPECT_EQ(sent.json["response_format"]["json_schema"]["name"], "IgnoreResponse");
  EXPECT_THAT(prompt_of(sent), StartsWith("\\\nI'm working on a goal"));
  EXPECT_THAT(prompt_of(sent), HasSubstr("**File Summary**"));
  EXPECT_TRUE(prompt_of(sent).ends_with("# Goal\nFix the parser\n"));
  EXPECT_THAT(log.at(spdlog::level::info),
              ElementsAre("Attempting to build ignore list with full codebase description.",
                          "Full prompt is within token limits. Generating ignore list.",
                          "Generated ignore list with 3 items."));
}

// A 2,000,000-token window gives a limit of 750000 rather than the window less the output, while a
// 128000 window with 16384 of output gives their difference, 111616.
TEST_F(PlannerTest, TheLimitIsInclusiveAndFollowsTheModel) {
  LlmModel wide = LlmModel::GPT_4o_MINI;
  wide.context_window = 2'000'000;
  PlannerConfig c = config();
  c.model = &wide;
  EXPECT_EQ(c.max_prompt_tokens(), 750000u);
  LlmModel narrow = LlmModel::GPT_4o_MINI;
  narrow.context_window = 128000;
  narrow.max_output_tokens = 16384;
  PlannerConfig small = config();
  small.model = &narrow;
  EXPECT_EQ(small.max_prompt_tokens(), 128000u - 16384u);
  // A chunk's file count times 60 tokens, plus 20000, stays within that 111616.
  EXPECT_LE(small.chunk_files() * 60 + 20000, small.max_prompt_tokens());
  services.openai.reply_with([](const Exchange& e) { return answer(e, Json::array({"x"})); });
  // A count equal to the limit still goes out as one full request, so the limit is inclusive.
  c.count_tokens = [](std::string_view) { return std::size_t{750000}; };
  skip_planner(app, c);
  EXPECT_EQ(services.openai.count(), 1u);
  LogCapture log("skip_planner");
  std::atomic<int> counted{0};
  // Only the first count, the full prompt's, is over the limit by one. The chunk prompts then
  // count 10 and go through.
  c.count_tokens = [&](std::string_view) { return ++counted == 1 ? std::size_t{750001} : std::size_t{10}; };
  skip_planner(app, c);
  EXPECT_THAT(
      log.at(spdlog::level::warn),
      Contains("Prompt (750001 tokens) exceeds limit (750000). Chunking summaries and processing in parallel."));
}

// The default count stops once it passes the limit: it decides as the whole count would, and
// the log says no more than it knows.
TEST_F(PlannerTest, TheDefaultCountIsExactWithinTheLimitAndSaysOnlyOverAbove) {
  services.openai.reply_with([](const Exchange& e) { return answer(e, Json::array({"x"})); });
  {
    LogCapture log("skip_planner");
    skip_planner(app, config());
    ASSERT_EQ(services.openai.count(), 1u);
    // The count is recomputed on the prompt that was sent, and the debug log must show that exact
    // figure.
    std::size_t tokens = count_tokens(prompt_of(services.openai.last()), LlmModel::GPT_4o_MINI.name());
    EXPECT_THAT(log.at(spdlog::level::debug), Contains("Full prompt token count: " + std::to_string(tokens)));
  }
  LlmModel narrow = LlmModel::GPT_4o_MINI;
  // A window of 300 less 100 of output gives a limit of 200.
  narrow.context_window = 300;
  narrow.max_output_tokens = 100;
  PlannerConfig c = config(1);
  c.model = &narrow;
  LogCapture log("skip_planner");
  EXPECT_THROW(skip_planner(app, c), std::runtime_error);  // every chunk prompt is over the limit too
  // The count is still the single request of the first run, so the narrow run sent nothing at all.
  EXPECT_EQ(services.openai.count(), 1u);
  EXPECT_THAT(log.at(spdlog::level::debug), Contains("Full prompt token count: more than 200"));
  EXPECT_THAT(
      log.at(spdlog::level::warn),
      Contains("Prompt (more than 200 tokens) exceeds limit (200). Chunking summaries and processing in parallel."));
  EXPECT_THAT(log.at(spdlog::level::warn), Contains("Chunk 0 prompt (more than 200 tokens) still exceeds limit."));
}

TEST_F(PlannerTest, AnAnswerThatDoesNotFitTheModelIsAFailedRequest) {
  services.openai.reply_with([](const Exchange& e) {
    // A well-formed reply whose content lacks the "ignore" key counts as a failed request, and
    // with one attempt the run throws.
    return Reply{200, testing::openai_dialect(FakeServices::kOpenaiKey).text_body(e, "{\"other\": 1}", 1, 1).dump()};
  });
  // The service's answer must fit the model; one that does not is a failed request.
  EXPECT_THROW(skip_planner(app, config(1)), std::runtime_error);
}

TEST_F(PlannerTest, ARequestThatKeepsFailingGivesUpWithItsError) {
  services.openai.reply_error(500, "server_error", "The server had an error");
  LogCapture log("skip_planner");
  try {
    skip_planner(app, config(3));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("Error generating ignore list with full prompt: "));
    EXPECT_THAT(e.what(), HasSubstr("The server had an error"));
  }
  // Three attempts give three requests and two waits between them.
  EXPECT_EQ(services.openai.count(), 3u);
  // The wait is the rate_limit_delay of 2.0 plus a random part whose upper bound is 1.0 for the
  // first retry and 2.0 for the second.
  EXPECT_THAT(waits, ElementsAre(2.0 + 1.0, 2.0 + 2.0));  // delay + the largest random part
  std::vector<std::string> errors = log.at(spdlog::level::err);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], HasSubstr("after 3 attempts"));
  EXPECT_THAT(errors[0], HasSubstr("The server had an error"));
  EXPECT_THAT(errors[1], StartsWith("Error generating ignore list with full prompt: "));
}

TEST_F(PlannerTest, RandomPartOfTheWaitIsCappedAtTenSeconds) {
  services.openai.reply_error(500, "server_error", "down");
  EXPECT_THROW(skip_planner(app, config(7)), std::runtime_error);
  // Seven attempts give six waits. The random part's bound doubles through 1, 2, 4 and 8 and is
  // then held at 10, so each wait is 2.0 more than 1, 2, 4, 8, 10 and 10.
  EXPECT_THAT(waits, ElementsAre(3.0, 4.0, 6.0, 10.0, 12.0, 12.0));
}

TEST_F(PlannerTest, ChunkAnswersAreMergedDistinctAndSorted) {
  services.openai.reply_with([](const Exchange& e) {
    if (shows(e, "a")) return answer(e, Json::array({"b.txt", "a.txt"}));
    if (shows(e, "b")) return answer(e, Json::array({"a.txt", "C.txt"}));
    return answer(e, Json::array());
  });
  LogCapture log("skip_planner");
  // The merged list has no duplicates and is sorted by code point, so "C.txt" comes before
  // "a.txt". An empty answer from chunk c adds nothing.
  EXPECT_THAT(skip_planner(app, chunked()), ElementsAre("C.txt", "a.txt", "b.txt"));
  EXPECT_EQ(services.openai.count(), 3u);
  for (const Exchange& e : services.openai.exchanges()) {
    EXPECT_EQ(e.json["response_format"]["json_schema"]["name"], "IgnoreResponse");
    EXPECT_THAT(prompt_of(e), HasSubstr("# Codebase File Structure"));
    // Chunk prompts show the file structure but not the full summaries.
    EXPECT_THAT(prompt_of(e), ::testing::Not(HasSubstr("**File Summary**")));
  }
  EXPECT_THAT(log.at(spdlog::level::info), Contains("Split summaries into 3 chunks."));
  EXPECT_THAT(log.at(spdlog::level::info), Contains("Submitted 3 chunks for parallel ignore list generation."));
  EXPECT_THAT(log.at(spdlog::level::info),
              Contains("Generated final ignore list with 3 items after chunking (0 failed chunks)."));
  // The only warning is the one for the full prompt being over the limit.
  EXPECT_TRUE(log.at(spdlog::level::warn).size() == 1);  // the prompt over the limit
}

// A pool's threads all start before its first task does: the count seen while a chunk is
// answered holds every one of them.
TEST_F(PlannerTest, NoMoreThreadsStartThanThereAreChunks) {
  auto threads_of_this_process = [] {
    std::size_t count = 0;
    // On Linux each running thread of the process has a directory under /proc/self/task.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) count += entry.is_directory();
    return count;
  };
  const std::size_t before = threads_of_this_process();
  std::mutex seen_mutex;
  std::vector<std::size_t> seen;
  services.openai.reply_with([&](const Exchange& e) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(threads_of_this_process());
    return answer(e, Json::array());
  });
  PlannerConfig c = chunked();
  // 2000 workers are asked for, but only three chunks exist, so the pool must not start more
  // threads than there are chunks.
  c.max_workers = 2000;
  skip_planner(app, c);
  ASSERT_EQ(seen.size(), 3u);
  // The fake service's own connection threads come on top; never thousands.
  for (std::size_t count : seen) EXPECT_LT(count, before + 3 + 50);
}

TEST_F(PlannerTest, AFailingChunkIsLeftOutAndCounted) {
  services.openai.reply_with([](const Exchange& e) {
    if (shows(e, "b")) return testing::openai_error(500, "server_error", "chunk b broke");
    return answer(e, Json::array({shows(e, "a") ? "a/**" : "c/**"}));
  });
  LogCapture log("skip_planner");
  // Chunk b is index 1 because chunks come in name order. Its failure drops only its own patterns.
  EXPECT_THAT(skip_planner(app, chunked(2)), ElementsAre("a/**", "c/**"));
  EXPECT_THAT(log.at(spdlog::level::err), Contains("Chunk 1 failed to generate ignore list part."));
  EXPECT_THAT(log.at(spdlog::level::err), Contains(StartsWith("Error processing ignore list chunk 1: ")));
  EXPECT_THAT(log.at(spdlog::level::warn), Contains("1 out of 3 chunks failed to generate ignore list parts."));
  EXPECT_THAT(log.at(spdlog::level::info),
              Contains("Generated final ignore list with 2 items after chunking (1 failed chunks)."));
  // chunked(2) allows two attempts, so chunk b is sent twice and the others once each: 1 + 2 + 1 =
  // 4.
  EXPECT_EQ(services.openai.count(), 4u);  // chunk b asked twice
}

TEST_F(PlannerTest, NoChunkAnsweringIsAnErrorNotAnEmptyList) {
  struct Case {
    const char* name;
    std::function<std::size_t(std::string_view)> count;
    bool service_fails;
  };
  auto full_over = [](std::size_t chunk) {
    return [chunk](std::string_view prompt) -> std::size_t {
      return prompt.find("**File Summary**") != std::string_view::npos ? 999999 : chunk;
    };
  };
  // Both cases throw the same error, whether the service fails or every chunk is skipped for size.
  const Case cases[] = {
      {"every chunk fails", full_over(100), true},
      {"every chunk is over the limit", full_over(999999), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.service_fails)
      services.openai.reply_error(500, "server_error", "down");
    else
      services.openai.reply_with([](const Exchange& e) { return answer(e, Json::array({"x"})); });
    std::size_t before = services.openai.count();
    PlannerConfig config = chunked();
    config.count_tokens = c.count;
    LogCapture log("skip_planner");
    try {
      skip_planner(app, config);
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), StartsWith("Error generating ignore list: none of the 3 chunks brought an answer"));
    }
    // Failing chunks are each sent once under chunked()'s single attempt. Chunks that are over the
    // limit are never sent.
    EXPECT_EQ(services.openai.count() - before, c.service_fails ? 3u : 0u);
    if (!c.service_fails) {
      EXPECT_THAT(log.at(spdlog::level::warn), Contains("Chunk 0 prompt (999999 tokens) still exceeds limit."));
    }
  }
}

TEST_F(PlannerTest, AChunkOverTheLimitAddsNothingAndIsNoFailure) {
  services.openai.reply_with(
      [](const Exchange& e) { return answer(e, Json::array({shows(e, "a") ? "a/**" : "c/**"})); });
  PlannerConfig c = chunked();
  // Chunk b's prompt counts 128000, which the result shows is over the default model's limit,
  // while the other chunks count 10.
  c.count_tokens = [](std::string_view prompt) -> std::size_t {
    if (prompt.find("**File Summary**") != std::string_view::npos) return 999999;
    return prompt.find("`b/x.txt`") != std::string_view::npos ? 128000 : 10;
  };
  LogCapture log("skip_planner");
  EXPECT_THAT(skip_planner(app, c), ElementsAre("a/**", "c/**"));
  // A chunk that is over the limit still counts as collected, with an empty part, and is not
  // counted as failed.
  EXPECT_THAT(log.at(spdlog::level::debug), Contains("Successfully collected results for chunk 1."));
  EXPECT_THAT(log.at(spdlog::level::info),
              Contains("Generated final ignore list with 2 items after chunking (0 failed chunks)."));
}

TEST_F(PlannerTest, AnIssueWithoutClarificationOrProposalAndAMissingGoal) {
  services.openai.reply_with([](const Exchange& e) { return answer(e, Json::array()); });
  skip_planner(app, chunked());
  // With no clarification or proposal in the issue, every chunk prompt ends at the goal block.
  for (const Exchange& e : services.openai.exchanges()) EXPECT_TRUE(prompt_of(e).ends_with("# Goal\nFix the parser\n"));
  Json without_goal = app.issue->to_json();
  without_goal.erase("goal");
  // Without a goal, either reading the issue back or planning with it throws.
  EXPECT_THROW(
      {
        app.issue = IssueRecord::from_json(without_goal);
        skip_planner(app, chunked());
      },
      std::exception);
}

TEST_F(PlannerTest, AStopEndsTheChunkedRun) {
  std::stop_source stop;
  // The first reply also requests the stop, so the stop is already set when its retry is due.
  services.openai.reply_with([stop](const Exchange&) mutable {
    stop.request_stop();
    return testing::openai_error(500, "server_error", "down");
  });
  PlannerConfig c = chunked(3);
  // With one worker the chunks run one after another, so the stopped run never reaches chunks b
  // and c.
  c.max_workers = 1;
  c.stop = stop.get_token();
  // The wait returns false once a stop is requested, and that return ends the retrying with
  // OperationCancelled instead of the failure's error.
  c.timing.wait = [](double, std::stop_token token) { return !token.stop_requested(); };
  EXPECT_THROW(skip_planner(app, c), OperationCancelled);
  EXPECT_EQ(services.openai.count(), 1u);
}

// With the client's production retries: the planner's policy is the one budget of the full
// prompt's request and of each chunk's. Its waits are its own (the delay plus the largest
// random part here), or what a rate-limited service asks for when that is longer, believed
// up to a minute as the client believes it.
TEST_F(PlannerTest, EachPromptIsSentAsOftenAsThePolicysAttemptsThroughTheRealClient) {
  auto rate_limited = [](Headers headers) {
    Reply reply = testing::openai_error(429, "rate_limit_error", "Rate limit reached");
    reply.headers = std::move(headers);
    return reply;
  };
  struct Case {
    const char* name;
    Reply reply;
    std::vector<double> waits;  // of one request
  };
  // Each request gets two waits. The planner uses whichever is longer, its own 3.0 then 4.0 or the
  // service's Retry-After, with the service's value cut to 60. For example, 3.5 beats 3.0 but
  // loses to 4.0, and 3600 becomes 60.
  const Case cases[] = {
      {"HTTP 500", testing::openai_error(500, "server_error", "down"), {3.0, 4.0}},
      {"HTTP 429 with Retry-After: 60", rate_limited({{"Retry-After", "60"}}), {60.0, 60.0}},
      {"HTTP 429 with Retry-After: 3.5", rate_limited({{"Retry-After", "3.5"}}), {3.5, 4.0}},
      {"HTTP 429 with retry-after-ms: 5000", rate_limited({{"retry-after-ms", "5000"}}), {5.0, 5.0}},
      {"HTTP 429 with Retry-After beyond a minute: a minute", rate_limited({{"Retry-After", "3600"}}), {60.0, 60.0}},
  };
  for (const Case& c : cases) {
    for (bool chunk : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (chunk ? ", chunked" : ", full"));
      testing::FakeServices fresh;  // its own request count; the client retries as in production
      fresh.openai.reply_with([&c](const Exchange&) { return c.reply; });
      waits.clear();
      // In a chunked run, each of the three chunks is sent three times. One worker runs them in
      // turn, so the expected waits are the per-request waits repeated three times in order.
      PlannerConfig config_used = chunk ? chunked(3) : config(3);
      config_used.max_workers = 1;
      EXPECT_THROW(skip_planner(app, config_used), std::runtime_error);
      const std::vector<Exchange> sent = fresh.openai.exchanges();
      std::vector<double> expected = c.waits;
      if (chunk) {
        for (const char* dir : {"a", "b", "c"})
          EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [&](const Exchange& e) { return shows(e, dir); }), 3)
              << "chunk " << dir;
        for (int more_chunks = 0; more_chunks < 2; ++more_chunks)
          expected.insert(expected.end(), c.waits.begin(), c.waits.end());
      } else {
        EXPECT_EQ(sent.size(), 3u);
      }
      EXPECT_EQ(waits, expected);
      // The client's own retry log stays empty, so all of the retrying is done by the planner.
      EXPECT_TRUE(fresh.retries.waits().empty()) << "the client retried on its own";
    }
  }
}

// A service that refuses with HTTP 429 and "Retry-After: 4" for 7 seconds, then answers: each
// request waits as asked and its third attempt gets through. The clock is the one the waits
// move.
TEST_F(PlannerTest, ARateLimitWindowIsWaitedOutAsTheServiceAsks) {
  for (bool chunk : {false, true}) {
    SCOPED_TRACE(chunk ? "chunked" : "full");
    testing::FakeServices fresh;  // the client retries as in production
    double now = 0;
    // The reply reads the clock that the waits move. Attempts at 0 and at 4 are refused, and the
    // third, at 8, is past 7 and gets an answer.
    fresh.openai.reply_with([&](const Exchange& e) {
      std::lock_guard lock(mutex);
      if (now >= 7) return answer(e, Json::array({"b/**"}));
      Reply reply = testing::openai_error(429, "rate_limit_error", "Rate limit reached");
      reply.headers = {{"Retry-After", "4"}};
      return reply;
    });
    waits.clear();
    PlannerConfig c = chunk ? chunked(3) : config(3);
    c.max_workers = 1;
    // The chunk size of 3 puts all three one-file directories in one chunk, so the chunked run
    // also makes a single request with three attempts.
    c.chunk_size = chunk ? 3 : c.chunk_size;  // one chunk of all three directories
    // With no delay and a random part whose bound is 1 on the first retry and 2 on the second, the
    // service's 4 seconds is the longer wait both times.
    c.rate_limit_delay = 0;
    c.timing.wait = [&](double seconds, std::stop_token) {
      std::lock_guard lock(mutex);
      waits.push_back(seconds);
      now += seconds;
      return true;
    };
    EXPECT_THAT(skip_planner(app, c), ElementsAre("b/**"));
    EXPECT_EQ(fresh.openai.count(), 3u);
    EXPECT_THAT(waits, ElementsAre(4.0, 4.0));
    // The fresh fake server is stopped at the end of each pass of the loop.
    fresh.openai.stop();
  }
}

// A stop while a request fails ends the run with nothing more sent, in the full run and in a
// chunk's.
TEST_F(PlannerTest, AStopDuringAFailingRequestEndsTheRunWithNothingMoreSent) {
  for (bool chunk : {false, true}) {
    SCOPED_TRACE(chunk ? "chunked" : "full");
    testing::FakeServices fresh;  // its own request count; the client retries as in production
    std::stop_source stop;
    fresh.openai.reply_with([stop](const Exchange&) mutable {
      stop.request_stop();
      return testing::openai_error(503, "server_error", "busy");
    });
    // The fixture's wait ignores the stop token and returns true, yet only one request goes out,
    // so the planner checks the stop before a retry on its own.
    PlannerConfig c = chunk ? chunked(3) : config(3);
    c.max_workers = 1;
    c.stop = stop.get_token();
    EXPECT_THROW(skip_planner(app, c), OperationCancelled);
    EXPECT_EQ(fresh.openai.count(), 1u) << "nothing sent after the stop";
  }
}

}  // namespace
}  // namespace drovik
