#include "llm/openai.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/enums.h"
#include "fake_services.h"

namespace drovik {
namespace {

using testing::FakeServices;
using ::testing::HasSubstr;

class OpenAiTest : public ::testing::Test {
 protected:
  FakeServices services;
  testing::FakeLlmService& openai = services.openai;
};

TEST_F(OpenAiTest, RequestIsOneUserMessageWithABearerKey) {
  openai.reply_text("hi");
  call_openai_llm("gpt-4o-mini", "the prompt", {});
  testing::Exchange sent = openai.last();
  EXPECT_EQ(sent.path, "/v1/chat/completions");
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + FakeServices::kOpenaiKey);
  EXPECT_EQ(sent.json,
            Json::parse(R"({"model": "gpt-4o-mini", "messages": [{"role": "user", "content": "the prompt"}]})"));
}

TEST_F(OpenAiTest, StructuredRequestAsksForTheStrictSchema) {
  auto model = ResponseModel::make("Selections", {{"files", FieldType::list_of(FieldType::text())}});
  openai.reply_object(Json{{"files", {"a.cpp", "b.h"}}});
  LlmParams params;
  params.response_format = model;
  ProviderResult result = call_openai_llm("gpt-4.1-mini", "pick", params);
  EXPECT_EQ(openai.last().json["response_format"],
            (Json{{"type", "json_schema"}, {"json_schema", model->openai_schema()}}));
  EXPECT_EQ(result.answers[0], (Json{{"files", {"a.cpp", "b.h"}}}));
}

TEST_F(OpenAiTest, ReasoningEffortGoesOnlyToModelsThatTakeIt) {
  openai.reply_text("ok");
  LlmParams params;
  params.reasoning_effort = "high";
  struct Case {
    std::string model;
    bool sent;
  };
  for (const Case& c : {Case{LlmModel::o4_MINI.name(), true}, Case{LlmModel::GPT_4o_MINI.name(), true},
                        Case{LlmModel::GPT_4_1_MINI.name(), true}, Case{"some-unknown-model", false}}) {
    call_openai_llm(c.model, "p", params);
    Json body = openai.last().json;
    EXPECT_EQ(body.contains("reasoning_effort"), c.sent) << c.model;
    if (c.sent) {
      EXPECT_EQ(body["reasoning_effort"], "high");
    }
  }
}

TEST_F(OpenAiTest, MissingUsageLeavesTheRecordOut) {
  for (auto drop :
       std::vector<std::function<void(Json&)>>{[](Json& b) { b.erase("usage"); }, [](Json& b) { b["usage"] = nullptr; },
                                               [](Json& b) { b["usage"].erase("completion_tokens"); }}) {
    openai.reply_text_edited("text", drop);
    ProviderResult result = call_openai_llm("gpt-4o-mini", "p", {});
    EXPECT_EQ(result.answers[0], "text");
    EXPECT_FALSE(result.usage.has_value());
  }
}

TEST_F(OpenAiTest, RefusalIsAnErrorThatCarriesItsText) {
  openai.reply_text_edited("", [](Json& b) {
    b["choices"][0]["message"]["content"] = nullptr;
    b["choices"][0]["message"]["refusal"] = "I can't help with that.";
  });
  LlmParams params;
  params.response_format = ResponseModel::make("A", {{"a", FieldType::text()}});
  try {
    call_openai_llm("gpt-4o-mini", "p", params);
    ADD_FAILURE() << "no error";
  } catch (const LlmProviderError& e) {
    EXPECT_STREQ(e.what(), "OpenAI refused the request: I can't help with that.");
  }
}

TEST_F(OpenAiTest, AnswerCutOffAtTheLengthLimit) {
  openai.reply_text_edited(R"({"a": "trunc)", [](Json& b) { b["choices"][0]["finish_reason"] = "length"; });
  LlmParams params;
  params.response_format = ResponseModel::make("A", {{"a", FieldType::text()}});
  try {
    call_openai_llm("gpt-4o-mini", "p", params);
    ADD_FAILURE() << "no error";
  } catch (const LlmProviderError& e) {
    EXPECT_THAT(e.what(), HasSubstr("cut off"));
  }
  // Free text keeps what arrived.
  EXPECT_EQ(call_openai_llm("gpt-4o-mini", "p", {}).answers[0], R"({"a": "trunc)");
}

TEST_F(OpenAiTest, AnswerWithoutChoicesOrTextIsAnError) {
  for (auto spoil : std::vector<std::function<void(Json&)>>{
           [](Json& b) { b.erase("choices"); }, [](Json& b) { b["choices"] = Json::array(); },
           [](Json& b) { b["choices"][0].erase("message"); },
           [](Json& b) { b["choices"][0]["message"]["content"] = nullptr; }}) {
    openai.reply_text_edited("x", spoil);
    EXPECT_THROW(call_openai_llm("gpt-4o-mini", "p", {}), LlmProviderError);
  }
}

}  // namespace
}  // namespace drovik
