/*
 * Exercises ensure_valid_token against a RecordingService standing in for the token endpoint,
 * whose URL SetUp installs as TOKEN_BASE_URL. Each test puts a sign-in into a FakeApp, scripts the
 * service's answers and then checks both the requests sent and the sign-in left behind. The
 * on_request hook runs on the server thread before the reply goes out, which lets two tests change
 * the sign-in while the refresh is in flight.
 */
#include "backend/token_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/cloud_profile.h"
#include "base/env.h"
#include "base/http.h"
#include "fake_app.h"
#include "recording_service.h"
#include "test_tokens.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::id_token_expiring_in;
using testing::RecordingService;

class TokenGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s;
    s.TOKEN_BASE_URL = token_service.url();
    replace_settings_for_testing(s);
    replace_cloud_profile_for_testing(make_cloud_profile("AIzaKey", "d", "p", "b", "1", "a", "m"));
  }
  void sign_in(std::optional<std::string> id_token, std::optional<std::string> refresh_token) {
    // The fields are the ID token, the refresh token, the email and the user id.
    app.set_sign_in({std::move(id_token), std::move(refresh_token), "ann@example.com", "u1"});
  }

  RecordingService token_service;
  FakeApp app;
};

TEST_F(TokenGuardTest, AFreshTokenIsKeptWithoutAsking) {
  std::string fresh = id_token_expiring_in(3600s);
  sign_in(fresh, "refresh-1");
  ensure_valid_token();
  EXPECT_TRUE(token_service.requests().empty());
  EXPECT_EQ(app.sign_in().firebase_id_token, fresh);
}

TEST_F(TokenGuardTest, ATokenThatCannotBeUsedIsRenewed) {
  const std::vector<std::optional<std::string>> stale = {
      id_token_expiring_in(30s),     // inside the renewal margin
      id_token_expiring_in(-3600s),  // expired
      std::string("not-a-jwt"),      // unreadable
      std::nullopt,                  // missing
  };
  // The same service serves every round: each round queues one reply, and requests accumulate, so
  // the check reads back() rather than only_request().
  for (const auto& token : stale) {
    SCOPED_TRACE(token.value_or("(none)"));
    std::string renewed = id_token_expiring_in(3600s);
    token_service.reply(200, R"({"id_token":")" + renewed + R"(","refresh_token":"refresh-2","user_id":"u1"})");
    sign_in(token, "refresh-1");
    ensure_valid_token();
    // The refresh is form-encoded and carries the refresh token given to sign_in, not the one in
    // the answer.
    EXPECT_EQ(token_service.requests().back().body, "grant_type=refresh_token&refresh_token=refresh-1");
    SignIn now = app.sign_in();
    EXPECT_EQ(now.firebase_id_token, renewed);
    EXPECT_EQ(now.firebase_refresh_token, "refresh-2");
    EXPECT_EQ(now.user_id, "u1");
    EXPECT_EQ(now.user_email, "ann@example.com");
  }
}

TEST_F(TokenGuardTest, WithoutARefreshTokenItRaises) {
  // Both an absent and an empty refresh token count as none; neither sends any request.
  for (const std::optional<std::string>& refresh : {std::optional<std::string>(), std::optional<std::string>("")}) {
    sign_in(id_token_expiring_in(-10s), refresh);
    EXPECT_THROW(ensure_valid_token(), std::runtime_error);
  }
  EXPECT_TRUE(token_service.requests().empty());
}

TEST_F(TokenGuardTest, ARefusedRefreshRaisesAndChangesNothing) {
  token_service.reply(400, R"({"error":{"message":"TOKEN_EXPIRED"}})");
  // "old" is no JWT, so a refresh is attempted and the 400 surfaces as HttpStatusError.
  sign_in("old", "refresh-1");
  EXPECT_THROW(ensure_valid_token(), HttpStatusError);
  EXPECT_EQ(app.sign_in().firebase_id_token, "old");
  EXPECT_EQ(app.sign_in().firebase_refresh_token, "refresh-1");
}

TEST_F(TokenGuardTest, AnAnswerWithoutAnIdTokenRaises) {
  // Missing, empty, non-string, and a body that is not an object: none of them yields a usable ID
  // token.
  for (const char* body : {R"({})", R"({"id_token":""})", R"({"id_token":7})", R"([])"}) {
    token_service.reply(200, body);
    sign_in("old", "refresh-1");
    EXPECT_THROW(ensure_valid_token(), std::runtime_error) << body;
    EXPECT_EQ(app.sign_in().firebase_id_token, "old");
  }
}

// "/logout" while the refresh is on the wire: the late answer must not sign the user in again.
TEST_F(TokenGuardTest, ASignOutDuringTheRefreshIsNotUndone) {
  // The hook signs the user out after the request is recorded but before its answer returns, so
  // the good answer arrives too late and must be thrown away.
  token_service.on_request([this](const testing::RecordedRequest&) { app.set_sign_in({}); });
  token_service.reply(200, R"({"id_token":")" + id_token_expiring_in(3600s) + R"(","refresh_token":"r2"})");
  sign_in("old", "refresh-1");
  EXPECT_THROW(ensure_valid_token(), std::runtime_error);
  EXPECT_FALSE(app.is_logged_in());
  EXPECT_FALSE(app.sign_in().firebase_refresh_token.has_value());
}

// A "/login" meanwhile left a fresh sign-in: that one stands and is good enough.
TEST_F(TokenGuardTest, ASignInDuringTheRefreshWins) {
  std::string other = id_token_expiring_in(3600s, "user-2");
  // The hook swaps in a fresh sign-in for user-2; the guard then keeps it rather than storing the
  // answer's token.
  token_service.on_request([&](const testing::RecordedRequest&) {
    app.set_sign_in({other, "refresh-other", "bob@example.com", "u2"});
  });
  token_service.reply(200, R"({"id_token":")" + id_token_expiring_in(3600s) + R"(","refresh_token":"r2"})");
  sign_in("old", "refresh-1");
  ensure_valid_token();
  EXPECT_EQ(app.sign_in().firebase_id_token, other);
  EXPECT_EQ(app.sign_in().user_id, "u2");
}

}  // namespace
}  // namespace drovik
