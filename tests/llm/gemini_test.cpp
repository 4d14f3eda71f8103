#include "llm/gemini.h"

#include <exception>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/enums.h"
#include "fake_services.h"
#include "log_capture.h"

namespace drovik {
namespace {

using testing::FakeServices;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;

constexpr const char* kModel = "gemini-3.1-pro-preview";

class GeminiTest : public ::testing::Test {
 protected:
  FakeServices services;
  testing::FakeLlmService& gemini = services.gemini;
};

TEST_F(GeminiTest, FreeTextRequestSendsThePromptAloneAndNoReasoning) {
  gemini.reply_text("answer");
  LlmParams reasoning_only;
  reasoning_only.reasoning_effort = "high";
  for (const LlmParams& params : {LlmParams{}, reasoning_only}) {
    call_gemini_llm(kModel, "the prompt", params);
    testing::Exchange sent = gemini.last();
    EXPECT_EQ(sent.path, std::string("/v1beta/models/") + kModel + ":generateContent");
    EXPECT_EQ(sent.header("x-goog-api-key"), FakeServices::kGeminiKey);
    EXPECT_EQ(sent.json, Json::parse(R"({"contents": [{"role": "user", "parts": [{"text": "the prompt"}]}]})"));
    EXPECT_THAT(sent.body, Not(HasSubstr("high")));
  }
}

TEST_F(GeminiTest, StructuredRequestHasExactlyTheTwoConfigurationEntries) {
  auto change = ResponseModel::make("FileDetails", {{"filepath", FieldType::text()}, {"contents", FieldType::text()}});
  auto changes = ResponseModel::make("CodeChanges", {{"modified_files", FieldType::list_of(change)}});
  gemini.reply_object(Json::parse(R"({"modified_files": [{"filepath": "a.py", "contents": "x = 1\n"}]})"));
  LlmParams params;
  params.response_format = changes;
  params.reasoning_effort = "high";
  ProviderResult result = call_gemini_llm(kModel, "change it", params);

  Json config = gemini.last().json["generationConfig"];
  EXPECT_EQ(config.size(), 2u);
  EXPECT_EQ(config["responseMimeType"], "application/json");
  EXPECT_EQ(config["responseSchema"], changes->gemini_schema());
  EXPECT_THAT(gemini.last().body, Not(HasSubstr("high")));
  ASSERT_EQ(result.answers.size(), 1u);
  EXPECT_EQ(result.answers[0]["modified_files"][0]["contents"], "x = 1\n");
}

TEST_F(GeminiTest, MissingUsageIsTheFixedErrorLoggedTwiceInnerFirst) {
  LogCapture log("gemini");
  auto model = ResponseModel::make("Proposal", {{"text", FieldType::text()}});
  for (bool structured : {false, true}) {
    gemini.reply_text_edited(structured ? R"({"text": "t"})" : "t", [](Json& body) { body.erase("usageMetadata"); });
    LlmParams params;
    if (structured) params.response_format = model;
    std::size_t errors_before = log.at(spdlog::level::err).size();
    try {
      call_gemini_llm(kModel, "p", params);
      ADD_FAILURE() << "no error";
    } catch (const LlmProviderError& e) {
      EXPECT_STREQ(e.what(), "Problem using Gemini: Problem with the response from Gemini.");
      // The cause travels along.
      try {
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "no nested cause";
      } catch (const std::exception& inner) {
        EXPECT_STREQ(inner.what(), "Problem with the response from Gemini.");
      }
    }
    std::vector<std::string> errors = log.at(spdlog::level::err);
    ASSERT_EQ(errors.size(), errors_before + 2);
    EXPECT_EQ(errors[errors_before], "Problem with the response from Gemini.");
    EXPECT_EQ(errors[errors_before + 1], "Problem using Gemini: Problem with the response from Gemini.");
  }
}

TEST_F(GeminiTest, AbsentCountsAreZero) {
  // The service leaves out counts that are zero, for instance for an empty answer.
  gemini.reply_text_edited("", [](Json& body) { body["usageMetadata"] = Json{{"promptTokenCount", 7}}; });
  ProviderResult result = call_gemini_llm(kModel, "p");
  ASSERT_TRUE(result.usage);
  EXPECT_EQ(result.usage->input_tokens, 7);
  EXPECT_EQ(result.usage->output_tokens, 0);
  EXPECT_EQ(result.answers[0], "");
}

TEST_F(GeminiTest, ThinkingTokensAreBilledAsOutput) {
  struct Case {
    Json metadata;
    std::int64_t output;
  };
  for (const Case& c : {Case{Json::parse(R"({"promptTokenCount": 1000, "candidatesTokenCount": 200,
                                             "thoughtsTokenCount": 5000})"),
                             5200},
                        Case{Json::parse(R"({"promptTokenCount": 1000, "thoughtsTokenCount": 300})"), 300},
                        Case{Json::parse(R"({"promptTokenCount": 1000, "candidatesTokenCount": 200})"), 200}}) {
    gemini.reply_text_edited("answer", [&](Json& body) { body["usageMetadata"] = c.metadata; });
    ProviderResult result = call_gemini_llm(LlmModel::GEMINI_2_5_PRO_PREVIEW.name(), "p");
    ASSERT_TRUE(result.usage) << c.metadata;
    EXPECT_EQ(result.usage->input_tokens, 1000);
    EXPECT_EQ(result.usage->output_tokens, c.output) << c.metadata;
    const LlmModel& billed = LlmModel::GEMINI_2_5_PRO_PREVIEW;
    double dollars = (1000 * billed.input_price_per_million + c.output * billed.output_price_per_million) / 1e6;
    EXPECT_DOUBLE_EQ(result.usage->cost, dollars);
  }
}

TEST_F(GeminiTest, TextCutOffAtTheOutputLimitIsKeptWithAWarning) {
  struct Case {
    const char* finish;
    bool warned;
  };
  for (const Case& c : {Case{"MAX_TOKENS", true}, Case{"STOP", false}}) {
    LogCapture log("gemini");
    gemini.reply_text_edited("half an ans", [&](Json& body) { body["candidates"][0]["finishReason"] = c.finish; });
    EXPECT_EQ(call_gemini_llm(kModel, "p").answers[0], "half an ans");
    std::vector<std::string> expected;
    if (c.warned)
      expected.push_back(std::string("Gemini's answer from ") + kModel + " was cut off at its length limit");
    EXPECT_EQ(log.at(spdlog::level::warn), expected) << c.finish;
  }
}

TEST_F(GeminiTest, ReplyJoinsTextPartsAndSkipsThoughts) {
  gemini.reply_text_edited("", [](Json& body) {
    body["candidates"][0]["content"]["parts"] =
        Json::parse(R"([{"text": "thinking...", "thought": true}, {"text": "Hello, "}, {"text": "world"}])");
  });
  EXPECT_EQ(call_gemini_llm(kModel, "p").answers[0], "Hello, world");
}

TEST_F(GeminiTest, AnswerWithoutTextSaysWhy) {
  struct Case {
    const char* body;
    const char* reason;
  };
  for (const Case& c :
       {Case{R"({"promptFeedback": {"blockReason": "SAFETY"}, "usageMetadata": {"promptTokenCount": 3}})",
             "Problem using Gemini: no answer from Gemini (prompt blocked: SAFETY)"},
        Case{R"({"candidates": [{"finishReason": "MAX_TOKENS"}], "usageMetadata": {"promptTokenCount": 3}})",
             "Problem using Gemini: no text in Gemini's answer (finish reason MAX_TOKENS)"}}) {
    gemini.reply_raw(200, c.body);
    try {
      call_gemini_llm(kModel, "p");
      ADD_FAILURE() << c.body;
    } catch (const LlmProviderError& e) {
      EXPECT_STREQ(e.what(), c.reason);
    }
  }
}

TEST_F(GeminiTest, InvalidUtf8InThePromptIsReplacedNotRefused) {
  gemini.reply_text("ok");
  call_gemini_llm(kModel, std::string("caf\xC3") + "\xFF end");
  EXPECT_EQ(gemini.last().json["contents"][0]["parts"][0]["text"], "caf\xEF\xBF\xBD\xEF\xBF\xBD end");
}

}  // namespace
}  // namespace drovik
