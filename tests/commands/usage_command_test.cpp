/*
 * Tests of "/usage", run against a recording loopback token service so each test can tell whether
 * a renewal was asked for. The command shows the session's input and output tokens in thousands,
 * with two decimals and grouping commas, then the cost in dollars, and frees the prompt
 * afterwards. A token close to expiry is renewed first, and a refused renewal ends the command
 * with an exception before anything is shown.
 */
#include <gtest/gtest.h>

#include "backend/cloud_profile.h"
#include "base/env.h"
#include "base/http.h"
#include "commands/slash_routines.h"
#include "fake_app.h"
#include "recording_service.h"
#include "test_tokens.h"

namespace drovik {
namespace {

using testing::FakeApp;

using namespace std::chrono_literals;
using testing::id_token_expiring_in;

class UsageCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s;
    s.TOKEN_BASE_URL = token_service.url();
    replace_settings_for_testing(s);
    replace_cloud_profile_for_testing(make_cloud_profile("AIzaKey", "d", "p", "b", "1", "a", "m"));
    // An hour from expiry counts as fresh, so no renewal is asked; the tests that need one replace
    // this sign-in.
    app.set_sign_in({id_token_expiring_in(3600s), "refresh-1", "ann@example.com", "u1"});
  }

  testing::RecordingService token_service;
  FakeApp app;
};

TEST_F(UsageCommandTest, ShowsTotalsInThousandsAndTheCost) {
  struct Case {
    std::int64_t input, output;
    double cost;
    const char *input_text, *output_text, *cost_text;
  };
  // Tokens are divided by 1000 and rounded to two places: 1234567 gives 1,234.567 and so
  // "1,234.57", and 5 gives 0.005 and so "0.01", while 4 gives "0.00"; 999995 rounds up across the
  // comma to "1,000.00" but 999994 stays "999.99".
  const Case cases[] = {
      {0, 0, 0.0, "0.00", "0.00", "$0.00"},
      {1234567, 500, 1234.5, "1,234.57", "0.50", "$1,234.50"},
      {4, 5, 0.004, "0.00", "0.01", "$0.00"},
      {999994, 999995, 999.995, "999.99", "1,000.00", "$1,000.00"},
      {1'000'000'000'000, 123456789, 1234567.891, "1,000,000,000.00", "123,456.79", "$1,234,567.89"},
      // Far beyond any session, but the text must keep every digit rather than be cut off.
      {0, 0, 1e70, "0.00", "0.00",
       "$10,000,000,000,000,000,725,314,363,815,292,351,261,583,744,096,465,219,555,182,101,554,790,400.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input_text);
    // A new FakeApp per case, so one case's usage does not add to the next; the checks below read
    // this one, which is the app the command writes to.
    FakeApp fresh;
    fresh.set_sign_in(app.sign_in());
    fresh.add_session_usage(SessionUsage{c.input, c.output, c.cost});
    handle_usage_command();
    auto entries = fresh.entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].text, "\nToken Usage (thousands):");
    EXPECT_EQ(entries[0].style, "bold");
    EXPECT_EQ(entries[1].text, std::string("  Input Tokens: ") + c.input_text);
    EXPECT_EQ(entries[2].text, std::string("  Output Tokens: ") + c.output_text);
    EXPECT_EQ(entries[3].text, std::string("\nSession Cost: ") + c.cost_text);
    // Only the three value lines are styled texts, with the header a plain entry; the cost line's
    // label and amount are both bold.
    ASSERT_EQ(fresh.styled_texts().size(), 3u);
    EXPECT_EQ(fresh.styled_texts()[0][0].text, "  Input Tokens: ");
    EXPECT_EQ(fresh.styled_texts()[0][0].style, "default");
    EXPECT_EQ(fresh.styled_texts()[2][0].style, "bold");
    EXPECT_EQ(fresh.styled_texts()[2][1].style, "bold");
    EXPECT_EQ(fresh.busy_message, "Getting usage data");
    EXPECT_TRUE(fresh.input_enabled);
  }
  EXPECT_TRUE(token_service.requests().empty());  // the token was fresh
}

TEST_F(UsageCommandTest, AnExpiringTokenIsRenewedFirst) {
  // The renewal answers with a new ID token good for an hour and a new refresh token, "r2".
  token_service.reply(200, R"({"id_token":")" + id_token_expiring_in(3600s) + R"(","refresh_token":"r2"})");
  // Ten seconds left is close enough to expiry that the token is renewed before the usage is
  // shown.
  app.set_sign_in({id_token_expiring_in(10s), "refresh-1", "ann@example.com", "u1"});
  handle_usage_command();
  EXPECT_EQ(token_service.requests().size(), 1u);
  EXPECT_EQ(app.entries().size(), 4u);
  EXPECT_EQ(app.sign_in().firebase_refresh_token, "r2");
}

TEST_F(UsageCommandTest, AFailedRefreshPrintsNothingAndFreesThePrompt) {
  token_service.reply(400, R"({"error":{"message":"TOKEN_EXPIRED"}})");
  // Already expired, and the token service refuses the renewal with 400.
  app.set_sign_in({id_token_expiring_in(-10s), "refresh-1", "ann@example.com", "u1"});
  EXPECT_THROW(handle_usage_command(), HttpStatusError);
  EXPECT_TRUE(app.entries().empty());
  // The prompt is freed even though the command ended in an exception.
  EXPECT_TRUE(app.input_enabled);
}

}  // namespace
}  // namespace drovik
