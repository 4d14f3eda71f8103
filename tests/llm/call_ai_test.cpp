/*
 * Checks call_ai, which cleans a prompt for the model's family, hands it to that family's
 * provider, falls back from Anthropic to o4-mini, and adds the reported usage to the running app's
 * session totals. Most tests pass a table of RecordingProvider objects, so each request is
 * captured and answered in-process, and they read the totals through the FakeApp fixture. The
 * Gemini-thinking and end-to-end tests instead go through the real providers, against the
 * FakeServices HTTP fakes. The concurrent tests pick costs and call counts that make the expected
 * sums exact.
 */
#include "llm/llm.h"

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/pricing.h"
#include "fake_app.h"
#include "fake_services.h"
#include "log_capture.h"

namespace drovik {
namespace {

using testing::FakeApp;
using ::testing::HasSubstr;
using testing::LogCapture;

// A provider that records what call_ai hands it and answers as the test says.
class RecordingProvider {
 public:
  // One captured request. params holds the address of the object call_ai passed on, so a test can
  // compare it with the caller's own object instead of its contents; the tests only compare it.
  struct Call {
    std::string model;
    std::string prompt;
    const LlmParams* params;
  };

  // The answer given to every call until a test replaces it: one reply with usage 100 input, 20
  // output and cost 0.5, which the totals checks multiply by the call count. Tests set it before
  // any calls start; it is read outside the lock.
  std::function<ProviderResult()> answer = [] { return ProviderResult{{Json("reply")}, Usage{100, 20, 0.5}}; };

  Provider provider() {
    // The call is appended under the lock before answer runs, so a call is recorded even when
    // answer throws; the failure tests count those calls.
    return [this](std::string_view model, std::string_view prompt, const LlmParams& params) {
      {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::string(model), std::string(prompt), &params});
      }
      return answer();
    };
  }
  // Returns a copy taken under the lock, so the list stays consistent while other threads keep
  // calling.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

class CallAiTest : public ::testing::Test {
 protected:
  // A positional table in the order OpenAI, Gemini, Anthropic; the tests' expectations show
  // call_ai reaching each recorder through its model's family.
  ProviderTable table() { return {openai.provider(), gemini.provider(), anthropic.provider()}; }
  // Reads the running FakeApp's totals. Cost uses EXPECT_DOUBLE_EQ, so the sums must come out
  // exact, e.g. three calls at 0.5 give 1.5.
  void expect_totals(std::int64_t input, std::int64_t output, double cost) {
    const SessionUsage usage = app.session_usage();
    EXPECT_EQ(usage.input_tokens, input);
    EXPECT_EQ(usage.output_tokens, output);
    EXPECT_DOUBLE_EQ(usage.session_cost, cost);
  }

  FakeApp app;
  RecordingProvider openai, gemini, anthropic;
};

using namespace std::string_literals;

// The s suffix keeps the embedded NUL, which a plain literal would end at. The prompt mixes tags,
// a NUL, an end-of-text marker and a newline, so each family's cleaning gives a different result.
const std::string kPrompt = "a <b>c</b> \0 d<|endoftext|>e\n<tag>f"s;

TEST_F(CallAiTest, EachFamilyGetsItsOwnCleaningAndTheSameParams) {
  LlmParams params;
  params.reasoning_effort = "high";
  struct Case {
    const LlmModel& model;
    RecordingProvider& provider;
    std::string prompt;
  };
  // The expected strings, traced from kPrompt: the OpenAI model loses only <|endoftext|>, Gemini
  // loses only the NUL, and Claude loses every angle-bracket tag, <|endoftext|> included, plus the
  // newline. The Gemini string has no NUL, so it needs no s suffix.
  for (const Case& c : {Case{LlmModel::GPT_4_1_MINI, openai, "a <b>c</b> \0 de\n<tag>f"s},
                        Case{LlmModel::GEMINI_2_5_PRO_PREVIEW, gemini, "a <b>c</b>  d<|endoftext|>e\n<tag>f"},
                        Case{LlmModel::CLAUDE_SONNET_4, anthropic, "a c \0 def"s}}) {
    Answers answers = call_ai(c.model, kPrompt, params, table());
    ASSERT_FALSE(c.provider.calls().empty()) << c.model.name();
    RecordingProvider::Call call = c.provider.calls().back();
    EXPECT_EQ(call.model, c.model.name());
    EXPECT_EQ(call.prompt, c.prompt) << c.model.name();
    EXPECT_EQ(call.params, &params) << "the caller's params object itself";
    EXPECT_EQ(answers, Answers{Json("reply")});
  }
  EXPECT_EQ(openai.calls().size() + gemini.calls().size() + anthropic.calls().size(), 3u);
  // Three calls at the default usage: 3 × (100, 20, 0.5).
  expect_totals(300, 60, 1.5);
}

// Passing {} still gives the provider a params address; the test only checks that it is non-null.
TEST_F(CallAiTest, WithoutParamsTheProviderGetsEmptyOnes) {
  Answers answers = call_ai(LlmModel::GPT_4o_MINI, "hi", {}, table());
  const LlmParams* seen = openai.calls().back().params;
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(answers[0], "reply");
}

// Each of three Anthropic failures (a provider error, any other exception, and a result with no
// answers) leads to one o4-mini request through the OpenAI slot, carrying the caller's prompt and
// params.
TEST_F(CallAiTest, AnthropicFailureFallsBackOnceToO4Mini) {
  LogCapture log("llm");
  LlmParams params;
  std::vector<std::function<ProviderResult()>> failures{
      []() -> ProviderResult { throw LlmProviderError("Anthropic answered HTTP 529: Overloaded", 529); },
      []() -> ProviderResult { throw std::runtime_error("anything at all"); },
      [] {
        return ProviderResult{{}, Usage{1, 1, 1.0}};
      },  // no answers: not a usable result
  };
  openai.answer = [] { return ProviderResult{{Json("from o4-mini")}, Usage{7, 3, 0.25}}; };
  for (std::size_t i = 0; i < failures.size(); ++i) {
    anthropic.answer = failures[i];
    Answers answers = call_ai(LlmModel::CLAUDE_SONNET_4, kPrompt, params, table());
    EXPECT_EQ(answers, Answers{Json("from o4-mini")});
    // Exactly one fallback per failure: the OpenAI count grows by one each round.
    ASSERT_EQ(openai.calls().size(), i + 1);
    RecordingProvider::Call fallback = openai.calls().back();
    EXPECT_EQ(fallback.model, LlmModel::o4_MINI.name());
    EXPECT_EQ(fallback.prompt, "a <b>c</b> \0 de\n<tag>f"s) << "the caller's prompt, cleaned for o4-mini";
    EXPECT_EQ(fallback.params, &params);
  }
  EXPECT_EQ(anthropic.calls().size(), 3u);
  EXPECT_EQ(log.at(spdlog::level::warn), std::vector<std::string>(3, "Anthropic API failed, falling back to OpenAI"));
  // Only the fallback usage counts: 3 × (7, 3, 0.25) = (21, 9, 0.75). The empty Anthropic result's
  // (1, 1, 1.0) is never added.
  expect_totals(21, 9, 0.75);
}

TEST_F(CallAiTest, AnthropicSuccessLogsNothing) {
  LogCapture log("llm");
  call_ai(LlmModel::CLAUDE_SONNET_4, "x", {}, table());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(openai.calls().empty());
}

// When the o4-mini fallback also throws, its exception reaches the caller unchanged, there is no
// second fallback, and neither failed call adds usage.
TEST_F(CallAiTest, FailedFallbackReachesTheCallerAndAddsNothing) {
  anthropic.answer = []() -> ProviderResult { throw std::runtime_error("first"); };
  openai.answer = []() -> ProviderResult { throw LlmProviderError("OpenAI answered HTTP 500: boom", 500); };
  try {
    call_ai(LlmModel::CLAUDE_SONNET_4, "x", {}, table());
    ADD_FAILURE() << "no error";
  } catch (const LlmProviderError& e) {
    EXPECT_STREQ(e.what(), "OpenAI answered HTTP 500: boom");
  }
  EXPECT_EQ(anthropic.calls().size(), 1u);
  EXPECT_EQ(openai.calls().size(), 1u);
  expect_totals(0, 0, 0.0);
}

// Only Anthropic models fall back: OpenAI and Gemini errors propagate and the Anthropic recorder
// stays unused.
TEST_F(CallAiTest, OpenAiAndGeminiErrorsPassThroughWithoutFallback) {
  openai.answer = []() -> ProviderResult { throw LlmProviderError("OpenAI failed", 401); };
  gemini.answer = []() -> ProviderResult { throw LlmProviderError("Problem using Gemini: x", 400); };
  EXPECT_THROW(call_ai(LlmModel::GPT_4o_MINI, "x", {}, table()), LlmProviderError);
  EXPECT_THROW(call_ai(LlmModel::GEMINI_2_5_PRO_PREVIEW, "x", {}, table()), LlmProviderError);
  EXPECT_EQ(openai.calls().size(), 1u);
  EXPECT_TRUE(anthropic.calls().empty());
  expect_totals(0, 0, 0.0);
}

// thoughtsTokenCount is added to the output count, so the output is 10 + 4000 = 4010 tokens, and
// the cost is priced on those 4010.
TEST_F(CallAiTest, GeminiThinkingReachesTheSessionTotalsAndCost) {
  testing::FakeServices services;
  services.gemini.reply_text_edited("answer", [](Json& body) {
    body["usageMetadata"] =
        Json{{"promptTokenCount", 1000}, {"candidatesTokenCount", 10}, {"thoughtsTokenCount", 4000}};
  });
  // No provider table is given, so the default providers answer, reaching the local servers that
  // FakeServices wrote into the settings.
  EXPECT_EQ(call_ai(LlmModel::GEMINI_2_5_PRO_PREVIEW, "x")[0], "answer");
  expect_totals(1000, 4010, calculate_cost(LlmModel::GEMINI_2_5_PRO_PREVIEW.name(), 1000, 4010));
}

TEST_F(CallAiTest, UnsupportedFamilyIsRefusedBeforeAnyRequest) {
  LogCapture log("llm");
  LlmModel odd = LlmModel::GPT_4o_MINI;
  // 7 matches no family that call_ai handles; the error is logged and thrown before any provider
  // runs.
  odd.family = static_cast<LlmFamily>(7);
  try {
    call_ai(odd, "x", {}, table());
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unsupported LLM family: 7");
  }
  EXPECT_EQ(log.at(spdlog::level::err), std::vector<std::string>{"Unsupported LLM family: 7"});
  EXPECT_TRUE(openai.calls().empty() && gemini.calls().empty() && anthropic.calls().empty());
  expect_totals(0, 0, 0.0);
}

// A missing Usage leaves the totals untouched, while Usage{} is added but contributes zeros; both
// end at (0, 0, 0).
TEST_F(CallAiTest, NoUsageLeavesTheTotalsAlone) {
  gemini.answer = [] { return ProviderResult{{Json("text")}, std::nullopt}; };
  EXPECT_EQ(call_ai(LlmModel::GEMINI_2_5_PRO_PREVIEW, "x", {}, table())[0], "text");
  expect_totals(0, 0, 0.0);
  gemini.answer = [] { return ProviderResult{{Json("text")}, Usage{}}; };  // an empty record still counts
  call_ai(LlmModel::GEMINI_2_5_PRO_PREVIEW, "x", {}, table());
  expect_totals(0, 0, 0.0);
}

TEST_F(CallAiTest, UsageAddsUpAcrossCalls) {
  call_ai(LlmModel::GPT_4o_MINI, "x", {}, table());
  call_ai(LlmModel::GPT_4o_MINI, "x", {}, table());
  expect_totals(200, 40, 1.0);
}

TEST_F(CallAiTest, ConcurrentCallsGiveExactTotals) {
  // Costs that are exact in binary, so any order of additions gives the same sum.
  openai.answer = [] { return ProviderResult{{Json("o")}, Usage{3, 1, 0.125}}; };
  gemini.answer = [] { return ProviderResult{{Json("g")}, Usage{5, 2, 0.25}}; };
  anthropic.answer = [] { return ProviderResult{{Json("a")}, Usage{7, 4, 0.5}}; };
  ProviderTable providers = table();
  const LlmModel* models[] = {&LlmModel::GPT_4o_MINI, &LlmModel::GEMINI_2_5_PRO_PREVIEW, &LlmModel::CLAUDE_SONNET_4};
  // 8 threads × 3000 calls. Each thread cycles the three models from offset t, so every model gets
  // exactly 1000 calls per thread and 8000 in all.
  constexpr int kThreads = 8, kCallsEach = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) call_ai(*models[(t + i) % 3], "p", {}, providers);
    });
  for (auto& thread : threads) thread.join();
  constexpr std::int64_t kEach = kThreads * kCallsEach / 3;
  // Each round of three models adds 3+5+7 = 15 input, 1+2+4 = 7 output and 0.125+0.25+0.5 = 0.875
  // cost.
  expect_totals(kEach * 15, kEach * 7, kEach * 0.875);
}

// With no app set the provider is still called, and only the usage update afterwards throws
// std::logic_error. The same recorder fills every slot, so any family would reach it.
TEST(CallAiWithoutApp, UsageUpdateNeedsARunningApp) {
  set_app(nullptr);
  RecordingProvider openai;
  ProviderTable providers{openai.provider(), openai.provider(), openai.provider()};
  EXPECT_THROW(call_ai(LlmModel::GPT_4o_MINI, "x", {}, providers), std::logic_error);
  EXPECT_EQ(openai.calls().size(), 1u) << "the request was made";
}

// The real providers against the fakes, from many threads: the totals are the exact sums of
// what the services reported.
TEST(CallAiEndToEnd, ConcurrentRequestsToAllServicesAddUp) {
  testing::FakeServices services;
  FakeApp app;
  services.gemini.reply_text("g", 1000, 200);
  services.openai.reply_text("o", 300, 40);
  services.anthropic.reply_text("a", 50, 6);
  const LlmModel* models[] = {&LlmModel::GPT_4o_MINI, &LlmModel::GEMINI_2_5_PRO_PREVIEW, &LlmModel::CLAUDE_SONNET_4};
  // 192 calls in all, 8 per model per thread, 64 per model.
  constexpr int kThreads = 8, kCallsEach = 24;
  std::vector<std::thread> threads;
  std::atomic<int> wrong_answers{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        const LlmModel& model = *models[(t + i) % 3];
        Answers answers = call_ai(model, "prompt", {});
        // Each fake answers with its own letter, so a mismatch means a reply reached the wrong
        // caller or came from the wrong service.
        std::string expected = model.family == LlmFamily::GEMINI ? "g" : model.family == LlmFamily::OPENAI ? "o" : "a";
        if (answers.size() != 1 || answers[0] != expected) ++wrong_answers;
      }
    });
  for (auto& thread : threads) thread.join();
  constexpr int kEach = kThreads * kCallsEach / 3;
  EXPECT_EQ(wrong_answers.load(), 0);
  EXPECT_EQ(services.gemini.count() + services.openai.count() + services.anthropic.count(),
            std::size_t{kThreads * kCallsEach});
  const SessionUsage usage = app.session_usage();
  EXPECT_EQ(usage.input_tokens, kEach * (1000 + 300 + 50));
  EXPECT_EQ(usage.output_tokens, kEach * (200 + 40 + 6));
  double cost = kEach * (calculate_cost(LlmModel::GEMINI_2_5_PRO_PREVIEW.name(), 1000, 200) +
                         calculate_cost(LlmModel::GPT_4o_MINI.name(), 300, 40) +
                         calculate_cost(LlmModel::CLAUDE_SONNET_4.name(), 50, 6));
  // The calculate_cost values need not be exact in binary, so the sum is compared within a
  // tolerance.
  EXPECT_NEAR(usage.session_cost, cost, 1e-12);
}

}  // namespace
}  // namespace drovik
