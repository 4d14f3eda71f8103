/*
 * Tests the feedback slash command. Each test sets the typed answer and the sign-in on a fake app,
 * runs handle_feedback_command, then checks three things: the requests captured by one recording
 * service, the lines written to the app, and the analytics events. SetUp points the token,
 * document and analytics URLs at that single service, so requests are told apart only by path
 * prefix. TearDown requires queued usage events to be sent within ten seconds.
 */
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/cloud_profile.h"
#include "base/env.h"
#include "base/json.h"
#include "commands/slash_routines.h"
#include "fake_app.h"
#include "recording_service.h"
#include "telemetry/analytics.h"
#include "test_tokens.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::id_token_expiring_in;
using testing::RecordedRequest;
using testing::RecordingService;

// The project segment must match the project id "demo-project" given to the cloud profile in
// SetUp.
const std::string kFeedbackPath = "/firestore/v1/projects/demo-project/databases/(default)/documents/feedback";

// One fake plays the token service, the document service and the analytics collector.
class FeedbackCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s;
    s.TOKEN_BASE_URL = services.url() + "/token";
    s.FIRESTORE_BASE_URL = services.url() + "/firestore";
    s.ANALYTICS_BASE_URL = services.url() + "/analytics";
    s.GA_MEASUREMENT_ID = "G-T";
    s.GA_API_SECRET = "ga-secret";
    replace_settings_for_testing(s);
    replace_cloud_profile_for_testing(make_cloud_profile("AIzaKey", "d", "demo-project", "b", "1", "a", "m"));
    app.set_sign_in({token, "refresh-1", "ann@example.com", "u1"});
  }
  // ASSERT here fails the current test if usage events are still pending after ten seconds.
  void TearDown() override { ASSERT_TRUE(flush_usage_events(10s)); }

  // rfind with a start position of 0 can only match at index 0, so this is a starts-with filter.
  std::vector<RecordedRequest> sent_to(const std::string& prefix) {
    std::vector<RecordedRequest> matching;
    for (const auto& request : services.requests())
      if (request.path.rfind(prefix, 0) == 0) matching.push_back(request);
    return matching;
  }
  // Throws instead of asserting because ASSERT_* macros only work in functions returning void.
  Json stored_feedback() {
    auto documents = sent_to("/firestore");
    if (documents.size() != 1) throw std::runtime_error("expected one document request");
    return Json::parse(documents[0].body)["fields"];
  }
  std::vector<Json> events() {
    // Flushes first so events queued by the command have reached the fake before its requests are
    // read.
    flush_usage_events(10s);
    std::vector<Json> bodies;
    for (const auto& request : sent_to("/analytics")) bodies.push_back(Json::parse(request.body));
    return bodies;
  }

  // Built fresh for each test and valid for an hour, so the command should use it without
  // renewing.
  std::string token = id_token_expiring_in(3600s);
  RecordingService services;
  testing::FakeApp app;
};

TEST_F(FeedbackCommandTest, StoresTheTextWithTheUserAndTime) {
  services.reply(200, R"({"name":"feedback/abc"})");
  app.answer("  Great tool  ");
  handle_feedback_command();

  auto documents = sent_to("/firestore");
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].method, "POST");
  EXPECT_EQ(documents[0].target, kFeedbackPath);  // no query: the service names the document
  EXPECT_EQ(documents[0].header("Authorization"), "Bearer " + token);
  // Pins the field order and a UTC timestamp with milliseconds. The stored text "Great tool" shows
  // the surrounding spaces of the answer are trimmed.
  std::regex expected(R"(\{"fields":\{"email":\{"stringValue":"ann@example\.com"\},"user_id":\{"stringValue":"u1"\},)"
                      R"("created_at":\{"timestampValue":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\},)"
                      R"("feedback":\{"stringValue":"Great tool"\}\}\})");
  EXPECT_TRUE(std::regex_match(documents[0].body, expected)) << documents[0].body;

  auto entries = app.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, "\nPlease enter your feedback (Ctrl-S or Ctrl-Enter to submit)");
  EXPECT_EQ(entries[0].style, "default");
  EXPECT_EQ(entries[1].text, "\nThank you! Your feedback has been recorded.");
  EXPECT_EQ(entries[1].style, "green");
  // The user is asked for text exactly once.
  EXPECT_THAT(app.asked_modes(), ElementsAre(InputMode::WAITING_FOR_TEXT));
  EXPECT_EQ(app.busy_message, "Submitting feedback");
  EXPECT_TRUE(app.input_enabled);

  auto sent_events = events();
  ASSERT_EQ(sent_events.size(), 1u);
  EXPECT_EQ(sent_events[0]["events"][0]["name"], "dc_feedback_success");
  EXPECT_EQ(sent_events[0]["user_id"], "u1");
}

TEST_F(FeedbackCommandTest, TextIsCutAtTenThousandCharacters) {
  // UTF-8 for é, two bytes.
  const std::string e_acute = "\xc3\xa9";
  auto repeat = [](const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::string typed;
    std::string stored;
  };
  // The limit counts characters, not bytes: 10001 é (20002 bytes) keep 10000 (20000 bytes), and
  // 10002 four-byte characters keep 10000. Trimming happens before the cut, so the 10007-character
  // "framed by blanks" input stores exactly 10000 x.
  const std::vector<Case> cases = {
      {"exactly the limit", std::string(10000, 'x'), std::string(10000, 'x')},
      {"one over", std::string(10001, 'x'), std::string(10000, 'x')},
      {"framed by blanks", "   " + std::string(10000, 'x') + "\n\t ", std::string(10000, 'x')},
      {"two-byte characters", repeat(e_acute, 10001), repeat(e_acute, 10000)},
      {"four-byte characters", repeat("\xf0\x9f\xa4\x98", 10002), repeat("\xf0\x9f\xa4\x98", 10000)},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own document service, so exactly one request per case is seen. Only the
    // document URL is redirected; tokens and analytics still go to the shared service.
    RecordingService fresh;
    Settings s = settings();
    s.FIRESTORE_BASE_URL = fresh.url();
    replace_settings_for_testing(s);
    app.answer(c.typed);
    handle_feedback_command();
    auto requests = fresh.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Json::parse(requests[0].body)["fields"]["feedback"]["stringValue"], c.stored);
  }
}

TEST_F(FeedbackCommandTest, NobodySignedInGetsOnlyTheRedLine) {
  // A missing id token counts as signed out even though a refresh token is present.
  app.set_sign_in({std::nullopt, "refresh-1", "ann@example.com", "u1"});
  app.input_mode = InputMode::COMMAND;
  handle_feedback_command();
  auto entries = app.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "\nYou need to be logged in to provide feedback.");
  EXPECT_EQ(entries[0].style, "red");
  // The command stops before prompting, showing a busy message or sending anything.
  EXPECT_TRUE(app.asked_modes().empty());
  EXPECT_TRUE(app.busy_message.empty());
  EXPECT_TRUE(services.requests().empty());
}

TEST_F(FeedbackCommandTest, ARefusedDocumentGivesTheRedLineAndTheFailureEvent) {
  // The status code from this reply appears in the failure event's reason.
  services.reply(403, R"({"error":{"status":"PERMISSION_DENIED"}})");
  app.answer("hello");
  handle_feedback_command();
  auto entries = app.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].text, "\nThere was an error recording your feedback.");
  EXPECT_EQ(entries[1].style, "red");
  EXPECT_TRUE(app.input_enabled);
  auto sent_events = events();
  ASSERT_EQ(sent_events.size(), 1u);
  EXPECT_EQ(sent_events[0]["events"][0]["name"], "dc_feedback_fail");
  EXPECT_EQ(sent_events[0]["events"][0]["params"]["reason"], "HTTP 403 from the document service");
  // Unlike the success event, the failure event carries no user_id.
  EXPECT_FALSE(sent_events[0].contains("user_id"));
}

TEST_F(FeedbackCommandTest, AnExpiredSessionFailsBeforeAnyDocument) {
  // The token expired a minute ago and there is no refresh token, so it cannot be renewed and no
  // document is posted.
  app.set_sign_in({id_token_expiring_in(-60s), std::nullopt, "ann@example.com", "u1"});
  app.answer("hello");
  handle_feedback_command();
  EXPECT_TRUE(sent_to("/firestore").empty());
  EXPECT_EQ(app.entries().back().text, "\nThere was an error recording your feedback.");
  EXPECT_TRUE(app.input_enabled);
  auto sent_events = events();
  ASSERT_EQ(sent_events.size(), 1u);
  EXPECT_EQ(sent_events[0]["events"][0]["name"], "dc_feedback_fail");
}

TEST_F(FeedbackCommandTest, TheRenewedTokenAuthorisesTheDocument) {
  std::string renewed = id_token_expiring_in(3600s, "renewed");
  // The token reply is queued before the document reply because renewal must finish before the
  // POST. A token that expires in five seconds is treated as due for renewal.
  services.reply(200, R"({"id_token":")" + renewed + R"(","refresh_token":"refresh-2","user_id":"u1"})");
  services.reply(200, R"({"name":"feedback/abc"})");
  app.set_sign_in({id_token_expiring_in(5s), "refresh-1", "ann@example.com", "u1"});
  app.answer("hello");
  handle_feedback_command();
  ASSERT_EQ(sent_to("/token").size(), 1u);
  auto documents = sent_to("/firestore");
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].header("Authorization"), "Bearer " + renewed);
  EXPECT_EQ(app.entries().back().style, "green");
}

// Nothing is deduplicated: two queued answers feed two runs, and each run posts its own document.
TEST_F(FeedbackCommandTest, TheSameTextTwiceIsStoredTwice) {
  app.answer("same");
  app.answer("same");
  handle_feedback_command();
  handle_feedback_command();
  EXPECT_EQ(sent_to("/firestore").size(), 2u);
}

}  // namespace
}  // namespace drovik
