/*
 * Tests call_anthropic_llm against a fake Anthropic service. Each test queues a reply on the fake,
 * makes one call, then checks either the request the fake recorded through last() or the
 * ProviderResult. Free-text calls send only the model, the token limit and the prompt. Structured
 * calls force a single tool whose input is the answer. Replies that lack the forced tool call, or
 * are cut off or malformed, must raise LlmProviderError.
 */
#include "llm/anthropic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_services.h"

namespace drovik {
namespace {

using testing::FakeServices;
using ::testing::HasSubstr;

constexpr const char* kModel = "claude-sonnet-4-20250514";

class AnthropicTest : public ::testing::Test {
 protected:
  FakeServices services;
  // A reference into services, so queued replies and recorded exchanges belong to the same fake
  // the call reaches; gtest builds a fresh fixture for each test.
  testing::FakeLlmService& anthropic = services.anthropic;
};

TEST_F(AnthropicTest, FreeTextRequestCarriesVersionLimitAndNoReasoning) {
  anthropic.reply_text("hi");
  LlmParams params;
  // Set on purpose: the exact body compared below has no reasoning field, so the effort must be
  // dropped for Anthropic.
  params.reasoning_effort = "high";
  call_anthropic_llm(kModel, "the prompt", params);
  testing::Exchange sent = anthropic.last();
  EXPECT_EQ(sent.path, "/v1/messages");
  EXPECT_EQ(sent.header("x-api-key"), FakeServices::kAnthropicKey);
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  // Whole-object equality, so any extra field in the body fails the test.
  EXPECT_EQ(sent.json, (Json{{"model", kModel},
                             {"max_tokens", kAnthropicMaxTokens},
                             {"messages", Json::array({Json{{"role", "user"}, {"content", "the prompt"}}})}}));
}

// The tool is named after the response model and its schema is the model's anthropic_schema();
// tool_choice forces that tool, and the tool's input comes back unchanged as the answer.
TEST_F(AnthropicTest, StructuredAnswerComesFromAForcedToolCall) {
  auto question = ResponseModel::make("Question", {{"question", FieldType::text()}});
  auto questions = ResponseModel::make("Questions", {{"questions", FieldType::list_of(question)}});
  Json answer = Json::parse(R"({"questions": [{"question": "Which database?"}]})");
  anthropic.reply_object(answer);
  LlmParams params;
  params.response_format = questions;
  ProviderResult result = call_anthropic_llm(kModel, "ask", params);

  Json body = anthropic.last().json;
  ASSERT_EQ(body["tools"].size(), 1u);
  EXPECT_EQ(body["tools"][0]["name"], "Questions");
  EXPECT_EQ(body["tools"][0]["input_schema"], questions->anthropic_schema());
  EXPECT_EQ(body["tool_choice"], (Json{{"type", "tool"}, {"name", "Questions"}}));
  ASSERT_EQ(result.answers.size(), 1u);
  EXPECT_EQ(result.answers[0], answer);
}

TEST_F(AnthropicTest, TextBlocksAreJoined) {
  // The two blocks are joined with no separator added, so "one " and "two" give "one two".
  anthropic.reply_text_edited("", [](Json& b) {
    b["content"] = Json::parse(R"([{"type": "text", "text": "one "}, {"type": "text", "text": "two"}])");
  });
  EXPECT_EQ(call_anthropic_llm(kModel, "p").answers[0], "one two");
}

TEST_F(AnthropicTest, MissingUsageLeavesTheRecordOut) {
  anthropic.reply_text_edited("text", [](Json& b) { b.erase("usage"); });
  ProviderResult result = call_anthropic_llm(kModel, "p");
  EXPECT_EQ(result.answers[0], "text");
  EXPECT_FALSE(result.usage.has_value());
}

TEST_F(AnthropicTest, StructuredRequestWithoutItsToolCallIsAnError) {
  LlmParams params;
  params.response_format = ResponseModel::make("A", {{"a", FieldType::text()}});
  struct Case {
    std::function<void(Json&)> spoil;
    const char* message;
  };
  // Each case spoils an otherwise valid tool-call reply, and the error text must contain the
  // case's message.
  for (const Case& c :
       std::vector<Case>{{[](Json& b) { b["content"] = Json::parse(R"([{"type": "text", "text": "no tool"}])"); },
                          "Anthropic did not call the A tool"},
                         {[](Json& b) { b["content"][1]["name"] = "Other"; }, "Anthropic did not call the A tool"},
                         {[](Json& b) { b["stop_reason"] = "max_tokens"; }, "cut off at max_tokens"},
                         {[](Json& b) {
                            // The second content block carries the tool call, so a number where
                            // text is expected must fail validation against the model.
                            b["content"][1]["input"] = Json{{"a", 1}};
                          },
                          "a should be text"},
                         {[](Json& b) { b.erase("content"); }, "without content"}}) {
    anthropic.reply_with([&](const testing::Exchange& e) {
      Json body = testing::anthropic_dialect(FakeServices::kAnthropicKey).object_body(e, Json{{"a", "x"}}, 1, 1);
      c.spoil(body);
      return testing::Reply{200, body.dump()};
    });
    try {
      call_anthropic_llm(kModel, "p", params);
      // Reached only when the call does not throw.
      ADD_FAILURE() << c.message;
    } catch (const LlmProviderError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

}  // namespace
}  // namespace drovik
