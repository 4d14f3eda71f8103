// What the three providers share: the HTTP exchange and how it fails. Every case runs
// against each service's fake.

#include "llm/provider.h"

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/pricing.h"
#include "base/work_pool.h"
#include "fake_services.h"
#include "hang_up_server.h"
#include "llm/anthropic.h"
#include "llm/gemini.h"
#include "llm/openai.h"
#include "log_capture.h"

namespace drovik {
namespace {

using testing::FakeLlmService;
using testing::FakeServices;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::Reply;

struct Subject {
  std::string service;  // as the messages name it
  std::string model;
  std::string key_variable;
  std::string prefix;  // what the provider puts before every error
  Provider call;
  FakeLlmService& (*fake)(FakeServices&);
  std::string (*key)();
};

std::ostream& operator<<(std::ostream& out, const Subject& s) { return out << s.service; }

const Subject kGemini{"Gemini",
                      Settings().MODEL_GEMINI_2_5_PRO_PREVIEW,
                      "GEMINI_API_KEY",
                      "Problem using Gemini: ",
                      call_gemini_llm,
                      [](FakeServices& f) -> FakeLlmService& { return f.gemini; },
                      [] { return std::string(FakeServices::kGeminiKey); }};
const Subject kOpenAi{"OpenAI",
                      Settings().MODEL_GPT_4O_MINI,
                      "OPENAI_API_KEY",
                      "",
                      call_openai_llm,
                      [](FakeServices& f) -> FakeLlmService& { return f.openai; },
                      [] { return std::string(FakeServices::kOpenaiKey); }};
const Subject kAnthropic{"Anthropic",
                         Settings().MODEL_CLAUDE_SONNET_4,
                         "ANTHROPIC_API_KEY",
                         "",
                         call_anthropic_llm,
                         [](FakeServices& f) -> FakeLlmService& { return f.anthropic; },
                         [] { return std::string(FakeServices::kAnthropicKey); }};

class ProviderTest : public ::testing::TestWithParam<Subject> {
 protected:
  const Subject& subject() const { return GetParam(); }
  FakeLlmService& fake() { return subject().fake(services); }

  // The error the call raises; fails the test when it raises none or another kind.
  LlmProviderError failure(const LlmParams& params = {}) {
    try {
      subject().call(subject().model, "hello", params);
    } catch (const LlmProviderError& e) {
      return e;
    }
    ADD_FAILURE() << "no LlmProviderError";
    return LlmProviderError("none");
  }

  FakeServices services;
};

TEST_P(ProviderTest, FreeTextAnswerWithPricedUsage) {
  fake().reply_text("Hi there.", 1200, 340);
  ProviderResult result = subject().call(subject().model, "hello", {});
  ASSERT_EQ(result.answers.size(), 1u);
  EXPECT_EQ(result.answers[0], "Hi there.");
  ASSERT_TRUE(result.usage.has_value());
  EXPECT_EQ(result.usage->input_tokens, 1200);
  EXPECT_EQ(result.usage->output_tokens, 340);
  EXPECT_DOUBLE_EQ(result.usage->cost, calculate_cost(subject().model, 1200, 340));
  EXPECT_GT(result.usage->cost, 0.0);
  EXPECT_EQ(fake().count(), 1u);
}

TEST_P(ProviderTest, StructuredAnswerIsAPlainMappingOfTheModel) {
  auto item = ResponseModel::make("Item", {{"name", FieldType::text()}, {"size", FieldType::integer()}});
  auto model = ResponseModel::make(
      "Inventory",
      {{"items", FieldType::list_of(item)}, {"owner", item}, {"tags", FieldType::list_of(FieldType::text())}});
  Json answer = Json::parse(R"({"items": [{"name": "a", "size": 1}, {"name": "b", "size": 2}],
                                "owner": {"name": "o", "size": 0}, "tags": ["x"]})");
  fake().reply_object(answer);
  LlmParams params;
  params.response_format = model;
  params.reasoning_effort = "high";
  ProviderResult result = subject().call(subject().model, "list them", params);
  ASSERT_EQ(result.answers.size(), 1u);
  EXPECT_EQ(result.answers[0].dump(), answer.dump());
  EXPECT_TRUE(result.answers[0]["items"].is_array());
  EXPECT_TRUE(result.answers[0]["owner"].is_object());
}

TEST_P(ProviderTest, StructuredAnswerThatDoesNotFitNamesTheField) {
  auto model = ResponseModel::make("Files", {{"files", FieldType::list_of(FieldType::text())}});
  fake().reply_object(Json::parse(R"({"files": ["a", 7]})"));
  LlmParams params;
  params.response_format = model;
  LlmProviderError e = failure(params);
  EXPECT_THAT(e.what(), HasSubstr("files[1] should be text"));
  EXPECT_THAT(e.what(), ::testing::StartsWith(subject().prefix));
}

TEST_P(ProviderTest, ErrorStatusCarriesStatusAndTheServicesMessage) {
  struct Case {
    int status;
    const char* kind;
    const char* message;
  };
  for (const Case& c : {Case{400, "invalid_request_error", "prompt is too long: 250000 tokens > 200000 maximum"},
                        Case{401, "authentication_error", "invalid x-api-key"},
                        Case{404, "NOT_FOUND", "models/nope is not found for API version v1beta"},
                        Case{429, "RESOURCE_EXHAUSTED", "Resource has been exhausted (e.g. check quota)."},
                        Case{500, "api_error", "Internal server error"}, Case{529, "overloaded_error", "Overloaded"}}) {
    fake().reply_error(c.status, c.kind, c.message);
    std::size_t before = fake().count();
    LlmProviderError e = failure();
    EXPECT_EQ(e.status, c.status);
    EXPECT_THAT(e.what(), ::testing::StartsWith(subject().prefix + subject().service + " answered HTTP " +
                                                std::to_string(c.status) + ": "));
    EXPECT_THAT(e.what(), HasSubstr(c.message));
    EXPECT_THAT(e.what(), HasSubstr(c.kind));
    EXPECT_EQ(fake().count() - before, c.status == 429 || c.status >= 500 ? 3u : 1u) << c.status;
  }
}

TEST_P(ProviderTest, RetriesWhatIsTransientAsTheServicesOwnClientsDo) {
  // The jitter is at its largest here: a back-off wait is three quarters of its step.
  struct Case {
    const char* name;
    std::vector<Reply> first;  // then a good answer
    long status;               // the error that reaches the caller; 0 when answered
    std::size_t requests;
    std::vector<double> waits;
  };
  auto status = [](int code, Headers headers = {}) {
    return Reply{code, R"({"error": {"message": "passing trouble", "type": "api_error"}})", headers};
  };
  Reply dropped{200, "", {}, true};
  const Case cases[] = {
      {"429 once", {status(429)}, 0, 2, {0.375}},
      {"503 twice", {status(503), status(503)}, 0, 3, {0.375, 0.75}},
      {"503 three times", {status(503), status(503), status(503)}, 503, 3, {0.375, 0.75}},
      {"Retry-After: 1", {status(429, {{"Retry-After", "1"}})}, 0, 2, {1.0}},
      {"retry-after-ms before Retry-After",
       {status(429, {{"retry-after-ms", "250"}, {"Retry-After", "3"}})},
       0,
       2,
       {0.25}},
      {"Retry-After beyond a minute is not believed", {status(503, {{"Retry-After", "3600"}})}, 0, 2, {0.375}},
      {"408 and 409", {status(408), status(409)}, 0, 3, {0.375, 0.75}},
      {"a dropped connection", {dropped}, 0, 2, {0.375}},
      {"401: a rejected key", {status(401)}, 401, 1, {}},
      {"403", {status(403)}, 403, 1, {}},
      {"400", {status(400)}, 400, 1, {}},
      {"404", {status(404)}, 404, 1, {}},
      {"422", {status(422)}, 422, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServices fresh;  // its own request count, waits and policy
    FakeLlmService& service = subject().fake(fresh);
    LogCapture log({"gemini", "openai", "anthropic"});
    service.reply_script(c.first, "made it");
    if (c.status == 0) {
      EXPECT_EQ(subject().call(subject().model, "hello", {}).answers.at(0), "made it");
    } else {
      try {
        subject().call(subject().model, "hello", {});
        ADD_FAILURE() << "no error";
      } catch (const LlmProviderError& e) {
        EXPECT_EQ(e.status, c.status);
      }
    }
    EXPECT_EQ(service.count(), c.requests);
    EXPECT_EQ(fresh.retries.waits(), c.waits);
    std::vector<std::string> retry_lines;
    for (const std::string& line : log.at(spdlog::level::warn))
      if (line.find("; retry ") != std::string::npos) retry_lines.push_back(line);
    ASSERT_EQ(retry_lines.size(), c.waits.size()) << "one warning per retry";
    for (const std::string& line : retry_lines) {
      EXPECT_THAT(line, HasSubstr(subject().service));
      EXPECT_THAT(line, Not(HasSubstr("passing trouble"))) << "the status, not the body";
    }
    if (!c.first.empty() && c.first[0].drop) {
      EXPECT_THAT(retry_lines.at(0), HasSubstr("request failed"));
    } else if (!retry_lines.empty()) {
      EXPECT_THAT(retry_lines.at(0),
                  HasSubstr("answered HTTP " + std::to_string(c.first[0].status) + "; retry 1 of 2"));
    }
    EXPECT_THAT(log.all(), Not(HasSubstr(subject().key())));
  }
}

// A caller that runs its own retries gets the service's wait with the failure, read as the
// client's own retries read it, and a minute at most.
TEST_P(ProviderTest, AFailureCarriesTheWaitTheServiceAskedFor) {
  struct Case {
    const char* name;
    int status;
    Headers headers;
    std::optional<double> wait;
  };
  const Case cases[] = {
      {"no header", 429, {}, std::nullopt},
      {"Retry-After: 4", 429, {{"Retry-After", "4"}}, 4.0},
      {"Retry-After: 1.5 on a 503", 503, {{"Retry-After", "1.5"}}, 1.5},
      {"retry-after-ms before Retry-After", 429, {{"retry-after-ms", "250"}, {"Retry-After", "3"}}, 0.25},
      {"Retry-After: 0", 429, {{"Retry-After", "0"}}, std::nullopt},
      {"Retry-After beyond a minute", 429, {{"Retry-After", "3600"}}, 60.0},
  };
  LlmParams params;
  params.caller_retries = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply{c.status, R"({"error": {"message": "slow down", "type": "rate_limit_error"}})", c.headers};
    fake().reply_with([reply](const testing::Exchange&) { return reply; });
    std::size_t before = fake().count();
    LlmProviderError e = failure(params);
    EXPECT_EQ(fake().count() - before, 1u);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.retry_after, c.wait);
    EXPECT_EQ(service_asked_wait(e), c.wait);
  }
  // Under an error of the caller's that holds it as its cause.
  try {
    try {
      throw LlmProviderError("limited", 429, 4.0);
    } catch (const std::exception&) {
      std::throw_with_nested(std::runtime_error("the caller's own words"));
    }
  } catch (const std::exception& outer) {
    EXPECT_EQ(service_asked_wait(outer), 4.0);
  }
  EXPECT_EQ(service_asked_wait(std::runtime_error("no service involved")), std::nullopt);
}

TEST_P(ProviderTest, AStopEndsTheRetryWaitAndNothingMoreIsSent) {
  fake().reply_error(429, "rate_limit_error", "slow down");
  std::stop_source stop;
  ServiceRetryPolicy policy;
  policy.timing.wait = [&stop](double, std::stop_token token) {
    stop.request_stop();  // the user leaves while the client waits
    return !token.stop_requested();
  };
  replace_service_retry_policy_for_testing(policy);
  LlmParams params;
  params.stop = stop.get_token();
  EXPECT_THROW(subject().call(subject().model, "hello", params), OperationCancelled);
  EXPECT_EQ(fake().count(), 1u);
}

TEST_P(ProviderTest, ErrorBodyThatIsNotTheServicesJsonStillSaysSomething) {
  fake().reply_raw(502, "<html>\r\n<body>502 Bad Gateway</body>\n</html>");
  LlmProviderError e = failure();
  EXPECT_EQ(e.status, 502);
  EXPECT_THAT(e.what(), HasSubstr("HTTP 502: <html>  <body>502 Bad Gateway</body>"));
  fake().reply_raw(503, "");
  EXPECT_THAT(failure().what(), HasSubstr("HTTP 503: no error message"));
  fake().reply_raw(500, std::string(5000, 'x'));
  EXPECT_LT(std::string(failure().what()).size(), 400u) << "a huge body is cut short";
}

TEST_P(ProviderTest, MalformedSuccessBodyIsAnErrorThatQuotesNothing) {
  for (const char* body : {"{\"candidates\": [", "not json secret-in-body", "[1, 2, 3]", ""}) {
    fake().reply_raw(200, body);
    LlmProviderError e = failure();
    EXPECT_THAT(e.what(), HasSubstr(subject().service + " sent an answer that is not a JSON object")) << body;
    EXPECT_THAT(e.what(), Not(HasSubstr("secret-in-body")));
  }
}

TEST_P(ProviderTest, StalledAnswerTimesOutAtTheParamsLimit) {
  fake().reply_text("late");
  fake().stall();
  LlmParams params;
  params.timeout = std::chrono::milliseconds(300);
  auto started = std::chrono::steady_clock::now();
  LlmProviderError e = failure(params);
  auto took = std::chrono::steady_clock::now() - started;
  fake().release();
  EXPECT_THAT(e.what(), HasSubstr(subject().service + " request failed: "));
  EXPECT_THAT(e.what(), HasSubstr("Timeout"));
  EXPECT_EQ(e.status, 0);
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(fake().count(), 1u) << "the service took the request: a time-out is not sent again";
  EXPECT_TRUE(services.retries.waits().empty());
}

TEST_P(ProviderTest, DeadServiceIsATransportError) {
  Settings s = read_settings_from_environment();
  s.GEMINI_BASE_URL = s.OPENAI_BASE_URL = s.ANTHROPIC_BASE_URL = "http://127.0.0.1:1";
  replace_settings_for_testing(s);
  LlmProviderError e = failure();
  EXPECT_THAT(e.what(), HasSubstr(subject().service + " request failed: "));
  EXPECT_THAT(e.what(), HasSubstr("127.0.0.1:1"));
  EXPECT_EQ(services.retries.waits().size(), 2u) << "a refused connection is tried thrice";
}

TEST_P(ProviderTest, ATransportFailureReachesTheRetryLinesEscaped) {
  // The transport failure names the address, which the settings (the environment) give.
  Settings s = read_settings_from_environment();
  s.GEMINI_BASE_URL = s.OPENAI_BASE_URL = s.ANTHROPIC_BASE_URL = "http://127.0.0.1:1/\x1b]0;pwned\x07";
  replace_settings_for_testing(s);
  LogCapture log({"gemini", "openai", "anthropic"});
  failure();
  EXPECT_THAT(log.all(), HasSubstr("; retry 1 of 2"));
  EXPECT_EQ(log.all().find_first_of("\x1b\x07"), std::string::npos) << log.all();
}

TEST_P(ProviderTest, MissingKeyNamesTheVariableAndSendsNothing) {
  testing::ScopedEnv unset(subject().key_variable, "");
  try {
    subject().call(subject().model, "hello", {});
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr(subject().key_variable));
  }
  EXPECT_EQ(fake().count(), 0u);
}

TEST_P(ProviderTest, TheKeyStaysOutOfUrlsMessagesAndTheLog) {
  LogCapture log({"gemini", "openai", "anthropic"});
  std::string key = subject().key();
  fake().reply_text("fine");
  subject().call(subject().model, "hello", {});
  EXPECT_THAT(fake().last().target, Not(HasSubstr(key)));

  // A service message that quotes the key.
  fake().reply_error(400, "invalid_request_error", "the key " + key + " is not valid");
  LlmProviderError echoed = failure();
  EXPECT_THAT(echoed.what(), Not(HasSubstr(key)));
  EXPECT_THAT(echoed.what(), HasSubstr("the key [redacted] is not valid"));

  // A wrong key, refused by the service (OpenAI's fake echoes all of it back).
  std::string wrong = "wrong-key-" + key;
  testing::ScopedEnv bad(subject().key_variable, wrong);
  LlmProviderError refused = failure();
  EXPECT_GE(refused.status, 400);
  EXPECT_THAT(refused.what(), Not(HasSubstr(wrong)));

  EXPECT_FALSE(log.lines().empty()) << "debug lines were captured";
  EXPECT_THAT(log.all(), Not(HasSubstr(key)));
  EXPECT_THAT(log.all(), Not(HasSubstr(wrong)));
}

TEST_P(ProviderTest, AServicesMessageReachesTheLogEscaped) {
  LogCapture log({"gemini", "openai", "anthropic"});
  // A title change and a screen clear, for whoever reads the log in a terminal.
  fake().reply_error(400, "invalid_request_error", "bad \x1b]0;pwned\x07\x1b[2J request");
  EXPECT_THAT(failure().what(), HasSubstr("bad \x1b]0;pwned"));  // the error itself keeps the service's words
  EXPECT_THAT(log.all(), HasSubstr("bad \\x1b]0;pwned\\x07\\x1b[2J request"));
  EXPECT_EQ(log.all().find_first_of("\x1b\x07"), std::string::npos) << log.all();
}

TEST_P(ProviderTest, AKeyAcrossTheMessageLimitLeavesNoPartBehind) {
  LogCapture log({"gemini", "openai", "anthropic"});
  std::string key = subject().key();
  std::string head_of_key = key.substr(0, 8);
  // The service's own message is cut at 600 characters, a body that is not its JSON at 200:
  // each places the key so that the cut falls inside it.
  fake().reply_error(400, "invalid_request_error", std::string(600 - head_of_key.size(), 'm') + key + " is bad");
  std::string from_json = failure().what();
  fake().reply_raw(502, std::string(200 - head_of_key.size(), 'x') + key + " echoed by a proxy");
  std::string from_page = failure().what();
  for (const std::string& message : {from_json, from_page}) {
    EXPECT_THAT(message, Not(HasSubstr(head_of_key)));
    EXPECT_THAT(message, HasSubstr("[redact")) << "the key's place is marked";
  }
  EXPECT_THAT(log.all(), Not(HasSubstr(head_of_key)));
}

INSTANTIATE_TEST_SUITE_P(AllServices, ProviderTest, ::testing::Values(kGemini, kOpenAi, kAnthropic),
                         [](const auto& info) { return info.param.service; });

// A service that reads the request and closes the connection without a word, after one
// answered request left that connection open: libcurl would send the request again on a new
// connection by itself, outside the budget and the log. Every send is one of the budget's,
// and every retry has its line.
TEST(ServiceRetries, AConnectionClosedWithoutAnAnswerCountsAgainstTheBudget) {
  struct Case {
    const char* name;
    bool caller_retries;
    std::size_t sends;
    std::size_t retry_lines;
  };
  const Case cases[] = {
      {"the client's budget", false, 3, 2},
      {"a caller's policy: one send", true, 1, 0},
  };
  const std::string model = Settings().MODEL_GPT_4O_MINI;
  Json request_seen{{"model", model}};
  const std::string answer = testing::openai_dialect(FakeServices::kOpenaiKey)
                                 .text_body({"", "", "", {}, "", request_seen}, "fine", 10, 5)
                                 .dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServices services;  // the keys and the client's production retries, waits recorded
    testing::HangUpServer server([&answer](std::size_t nth) -> std::optional<std::string> {
      if (nth == 1) return answer;
      return std::nullopt;
    });
    Settings s = settings();
    s.OPENAI_BASE_URL = server.url();
    replace_settings_for_testing(s);
    LogCapture log("openai");
    std::thread([&] {  // a thread of its own: the connection the second call reuses is this one's
      EXPECT_EQ(call_openai_llm(model, "hello", {}).answers.at(0), "fine");
      LlmParams params;
      params.caller_retries = c.caller_retries;
      EXPECT_THROW(call_openai_llm(model, "hello again", params), LlmProviderError);
    })
        .join();
    EXPECT_EQ(server.requests() - 1, c.sends);
    std::vector<std::string> retry_lines;
    for (const std::string& line : log.at(spdlog::level::warn))
      if (line.find("; retry ") != std::string::npos) retry_lines.push_back(line);
    EXPECT_EQ(retry_lines.size(), c.retry_lines);
    for (const std::string& line : retry_lines) EXPECT_THAT(line, HasSubstr("OpenAI request failed: "));
  }
}

TEST(Redact, ReplacesEveryOccurrence) {
  EXPECT_EQ(redact("k1 and k1k1", "k1"), "[redacted] and [redacted][redacted]");
  EXPECT_EQ(redact("nothing here", "k1"), "nothing here");
  EXPECT_EQ(redact("empty secret", ""), "empty secret");
}

}  // namespace
}  // namespace drovik
