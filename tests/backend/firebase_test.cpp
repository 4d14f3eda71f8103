#include "backend/firebase.h"

#include <chrono>
#include <functional>
#include <regex>
#include <stop_token>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/cloud_profile.h"
#include "base/cancelled.h"
#include "base/env.h"
#include "base/http.h"
#include "recording_service.h"
#include "test_tokens.h"

namespace drovik {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingService;
using testing::ScriptedReply;
using testing::SilentListener;

constexpr const char* kApiKey = "AIzaTestKey-0123456789abcdefghijklmnopq";

// One fake plays the three services, each under its own prefix, so a request that goes
// to the wrong base address shows in its path.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override { point_at(service.url()); }

  static void point_at(const std::string& url) {
    Settings s;
    s.IDENTITY_BASE_URL = url + "/identity";
    s.TOKEN_BASE_URL = url + "/token";
    s.FIRESTORE_BASE_URL = url + "/firestore/";  // a trailing "/" must not double up
    replace_settings_for_testing(s);
    replace_cloud_profile_for_testing(make_cloud_profile(kApiKey, "demo.example.com", "demo-project",
                                                         "demo.appspot.com", "123456789", "1:123456789:web:abc",
                                                         "G-WEBAPP"));
  }

  RecordingService service;
};

const std::string kDocuments = "/firestore/v1/projects/demo-project/databases/(default)/documents";

TEST_F(BackendTest, IdentityCallsPostTheirExactBodies) {
  struct Case {
    const char* name;
    std::function<Json()> call;
    std::string target;
    std::string body;
  };
  const std::string key_query = std::string("?key=") + kApiKey;
  const std::vector<Case> cases = {
      {"sign in", [] { return auth_sign_in("ann@example.com", "pa\"ss", {}); },
       "/identity/v1/accounts:signInWithPassword" + key_query,
       R"({"email":"ann@example.com","password":"pa\"ss","returnSecureToken":true})"},
      {"sign up", [] { return auth_sign_up("ann@example.com", "pw", {}); }, "/identity/v1/accounts:signUp" + key_query,
       R"({"email":"ann@example.com","password":"pw","returnSecureToken":true})"},
      {"verify", [] { return verify_email("id-tok", {}); }, "/identity/v1/accounts:sendOobCode" + key_query,
       R"({"requestType":"VERIFY_EMAIL","idToken":"id-tok"})"},
      {"reset", [] { return send_password_reset_email("ann@example.com", {}); },
       "/identity/v1/accounts:sendOobCode" + key_query,
       R"({"requestType":"PASSWORD_RESET","email":"ann@example.com"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingService fresh;
    point_at(fresh.url());
    fresh.reply(200, R"({"kind":"answer","b":1,"a":2})");
    Json answer = c.call();
    EXPECT_EQ(answer.dump(), R"({"kind":"answer","b":1,"a":2})");  // unchanged, order kept
    auto request = fresh.only_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "");
    EXPECT_EQ(request.body, c.body);
  }
}

TEST_F(BackendTest, RefreshSendsAFormWithTwoFields) {
  service.reply(200, R"({"id_token":"new-id","refresh_token":"new-refresh","user_id":"u1"})");
  Json answer = refresh_id_token(std::string("r/tok+x=y&z"), {});
  EXPECT_EQ(answer["id_token"], "new-id");
  EXPECT_EQ(answer["user_id"], "u1");
  auto request = service.only_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, std::string("/token/v1/token?key=") + kApiKey);
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.body, "grant_type=refresh_token&refresh_token=r%2Ftok%2Bx%3Dy%26z");
}

TEST_F(BackendTest, RefreshWithoutATokenStillAsksAndTheServiceDecides) {
  service.reply(400, R"({"error":{"message":"MISSING_REFRESH_TOKEN"}})");
  EXPECT_THROW(refresh_id_token(std::nullopt, {}), HttpStatusError);
  EXPECT_EQ(service.only_request().body, "grant_type=refresh_token&refresh_token=");
}

TEST_F(BackendTest, AccountLookupReturnsTheFirstAccount) {
  service.reply(200, R"({"users":[{"email":"first@example.com","localId":"1"},{"email":"second@example.com"}]})");
  Json account = get_auth_user_data("id-tok", {});
  EXPECT_EQ(account.dump(), R"({"email":"first@example.com","localId":"1"})");
  auto request = service.only_request();
  EXPECT_EQ(request.target, std::string("/identity/v1/accounts:lookup?key=") + kApiKey);
  EXPECT_EQ(request.body, R"({"idToken":"id-tok"})");
}

TEST_F(BackendTest, AccountLookupWithoutAccountsIsAnError) {
  for (const char* body : {R"({})", R"({"users":null})", R"({"users":[]})", R"({"users":{}})", R"([1])"}) {
    SCOPED_TRACE(body);
    service.reply(200, body);
    try {
      get_auth_user_data("id-tok", {});
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "No user data found for the provided idToken.");
    }
  }
}

TEST_F(BackendTest, ErrorStatusesRaiseWithTheStatusAndNoSecret) {
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"identity", [] { auth_sign_in("a@b.c", "secret-password", {}); }},
      {"token", [] { refresh_id_token(std::string("secret-refresh"), {}); }},
      {"lookup", [] { get_auth_user_data("secret-id-token", {}); }},
      {"document", [] { get_document("users/u1", "secret-id-token", {}); }},
      {"create", [] { create_document("feedback", std::nullopt, Json::object(), "secret-id-token", {}); }},
  };
  for (int status : {400, 401, 403, 404, 500, 302}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(status));
      service.reply(status, R"({"error":{"code":)" + std::to_string(status) + R"(,"message":"NOPE"}})");
      try {
        c.call();
        ADD_FAILURE() << "no error";
      } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.status, status);
        EXPECT_THAT(e.body, HasSubstr("NOPE"));  // the answer travels with the error
        EXPECT_THAT(e.what(), Not(HasSubstr(kApiKey)));
        EXPECT_THAT(e.what(), Not(HasSubstr("secret")));
      }
    }
  }
}

TEST_F(BackendTest, ASuccessThatIsNotJsonIsADecodingErrorThatQuotesNothing) {
  for (const char* body : {"<html>id_token=secret-token-123</html>", "", R"({"id_token":"secret-token-123")"}) {
    SCOPED_TRACE(body);
    service.reply(ScriptedReply{200, body, "text/html"});
    try {
      refresh_id_token(std::string("r"), {});
      ADD_FAILURE() << "no error";
    } catch (const BackendDecodeError& e) {
      EXPECT_THAT(e.what(), Not(HasSubstr("secret-token")));
    }
  }
}

TEST_F(BackendTest, AnUnreachableServiceIsATransportErrorWithoutTheKey) {
  SilentListener hangs_up(SilentListener::Mode::hang_up);
  for (const std::string& url : {testing::refused_url(), hangs_up.url()}) {
    SCOPED_TRACE(url);
    point_at(url);
    try {
      refresh_id_token(std::string("secret-refresh"), {});
      ADD_FAILURE() << "no error";
    } catch (const HttpTransportError& e) {
      EXPECT_THAT(e.what(), Not(HasSubstr(kApiKey)));
      EXPECT_THAT(e.what(), Not(HasSubstr("secret")));
    }
  }
}

TEST_F(BackendTest, ASlowButLiveServiceIsWaitedFor) {
  service.reply(ScriptedReply{200, R"({"users":[{"email":"slow@example.com"}]})", "application/json",
                              std::chrono::milliseconds(1500)});
  EXPECT_EQ(get_auth_user_data("t", {})["email"], "slow@example.com");
}

// A service that accepts the connection and never answers must not hold a command for
// ever: the request gives up within its total time limit.
TEST_F(BackendTest, AStalledServiceGivesUp) {
  SilentListener stalled(SilentListener::Mode::stall);
  point_at(stalled.url());
  EXPECT_THROW(get_document("users/u1", "tok", {}), HttpTransportError);
  EXPECT_EQ(stalled.connections(), 1);
}

// Each call takes its caller's stop: quitting abandons a request that a service took and
// never answers, long before the request's own time limit.
TEST_F(BackendTest, EveryCallEndsAtItsCallersStop) {
  SilentListener stalled(SilentListener::Mode::stall);
  point_at(stalled.url());
  struct Case {
    const char* name;
    std::function<void(std::stop_token)> call;
  };
  const Case cases[] = {
      {"sign in", [](std::stop_token stop) { auth_sign_in("a@b.c", "pw", stop); }},
      {"token", [](std::stop_token stop) { refresh_id_token(std::string("r"), stop); }},
      {"lookup", [](std::stop_token stop) { get_auth_user_data("t", stop); }},
      {"document", [](std::stop_token stop) { get_document("users/u1", "tok", stop); }},
      {"create", [](std::stop_token stop) { create_document("feedback", std::nullopt, Json::object(), "tok", stop); }},
      {"registration", [](std::stop_token stop) { register_new_user_in_firestore("u1", "a@b.c", "tok", stop); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    const int before = stalled.connections();
    std::thread stopper([&] {
      // Once the service holds the request; a call that never connects fails on its own.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (stalled.connections() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      stop.request_stop();
    });
    EXPECT_THROW(c.call(stop.get_token()), OperationCancelled);
    stopper.join();
  }
}

TEST_F(BackendTest, DocumentCallsSendTheirExactRequests) {
  Json data = Json::object();
  data["b"] = {{"stringValue", "two"}};
  data["a"] = {{"mapValue", {{"fields", {{"x", {{"stringValue", "1"}}}}}}}};
  const std::string fields = R"({"fields":)" + data.dump() + "}";

  struct Case {
    const char* name;
    std::function<Json()> call;
    std::string method;
    std::string target;
    std::string body;  // empty: no body and no content type
  };
  const std::vector<Case> cases = {
      {"create, service names it", [&] { return create_document("feedback", std::nullopt, data, "tok", {}); }, "POST",
       kDocuments + "/feedback", fields},
      {"create, empty id", [&] { return create_document("feedback", std::string(), data, "tok", {}); }, "POST",
       kDocuments + "/feedback", fields},
      {"create with id", [&] { return create_document("users", std::string("abc"), data, "tok", {}); }, "POST",
       kDocuments + "/users?documentId=abc", fields},
      {"get", [&] { return get_document("users/abc", "tok", {}); }, "GET", kDocuments + "/users/abc", ""},
      {"update", [&] { return update_document("users/abc", data, "tok", {}); }, "PATCH",
       kDocuments + "/users/abc?updateMask.fieldPaths=b&updateMask.fieldPaths=a", fields},
      {"update nothing", [&] { return update_document("users/abc", Json::object(), "tok", {}); }, "PATCH",
       kDocuments + "/users/abc?", R"({"fields":{}})"},
      {"overwrite", [&] { return overwrite_document("users/abc/notes/n1", data, "tok", {}); }, "PATCH",
       kDocuments + "/users/abc/notes/n1", fields},
      {"delete", [&] { return delete_document("users/abc", "tok", {}); }, "DELETE", kDocuments + "/users/abc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingService fresh;
    point_at(fresh.url());
    fresh.reply(200, R"({"name":"doc","z":1,"a":2})");
    EXPECT_EQ(c.call().dump(), R"({"name":"doc","z":1,"a":2})");
    auto request = fresh.only_request();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.header("Content-Type"), c.body.empty() ? "" : "application/json");
  }
}

TEST_F(BackendTest, DeleteReturnsTheEmptyAnswer) {
  service.reply(200, "{}");
  EXPECT_EQ(delete_document("users/abc", "tok", {}), Json::object());
}

TEST_F(BackendTest, DocumentsRootIsBuiltFromSettings) {
  EXPECT_EQ(get_firestore_base_url(), service.url() + kDocuments);
}

// Identifiers come from outside (a user id from the sign-in page): each stays one path
// segment whatever it holds, and nothing can address a document beside it.
TEST_F(BackendTest, IdentifiersCannotLeaveTheirSegment) {
  service.set_default(ScriptedReply{200, "{}"});
  get_document("users/a?b#c d%", "tok", {});
  EXPECT_EQ(service.requests().back().target, kDocuments + "/users/a%3Fb%23c%20d%25");
  create_document("users", std::string("x&documentId=y"), Json::object(), "tok", {});
  EXPECT_EQ(service.requests().back().target, kDocuments + "/users?documentId=x%26documentId%3Dy");
  update_document("users/u", Json{{"a&b=c", 1}}, "tok", {});
  EXPECT_EQ(service.requests().back().query, "updateMask.fieldPaths=a%26b%3Dc");
  std::size_t sent = service.requests().size();

  for (const char* path : {"users/../feedback/x", "users//x", "users/.", "/users/x", "users/x/", ""}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(get_document(path, "tok", {}), std::invalid_argument);
  }
  EXPECT_THROW(create_document("users", std::string("a/b"), Json::object(), "tok", {}), std::invalid_argument);
  EXPECT_THROW(register_new_user_in_firestore("a/../b", "e@x", "tok", {}), std::invalid_argument);
  EXPECT_THROW(register_new_user_in_firestore("..", "e@x", "tok", {}), std::invalid_argument);
  EXPECT_EQ(service.requests().size(), sent);
}

TEST_F(BackendTest, ATokenWithALineBreakIsRefusedBeforeSending) {
  const std::vector<std::string> bad = {"tok\r\nX-Injected: 1", "tok\n", std::string("tok\0x", 5)};
  for (const std::string& token : bad) {
    EXPECT_THROW(get_document("users/u", token, {}), std::invalid_argument);
    EXPECT_THROW(create_document("feedback", std::nullopt, Json::object(), token, {}), std::invalid_argument);
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(BackendTest, RegistrationOfAKnownUserOnlyReads) {
  service.reply(200, R"({"name":"users/u1","fields":{}})");
  try {
    register_new_user_in_firestore("u1", "ann@example.com", "tok", {});
    ADD_FAILURE() << "no error";
  } catch (const HttpStatusError&) {
    ADD_FAILURE() << "a status error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "User already exists in Firestore.");
  }
  auto request = service.only_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, kDocuments + "/users/u1");
}

TEST_F(BackendTest, RegistrationOfANewUserCreatesItsDocument) {
  service.reply(404, R"({"error":{"code":404,"status":"NOT_FOUND"}})");
  service.reply(200, R"({"name":"users/u1"})");
  register_new_user_in_firestore("u1", "ann@example.com", "tok", {});
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, kDocuments + "/users?documentId=u1");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");
  std::regex expected(R"(\{"fields":\{"email":\{"stringValue":"ann@example\.com"\},"user_id":\{"stringValue":"u1"\},)"
                      R"("created_at":\{"timestampValue":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\}\}\})");
  EXPECT_TRUE(std::regex_match(requests[1].body, expected)) << requests[1].body;
}

TEST_F(BackendTest, RegistrationPassesOtherRefusalsOnUnchanged) {
  for (int status : {401, 403, 500}) {
    RecordingService fresh;
    point_at(fresh.url());
    fresh.reply(status, R"({"error":{}})");
    try {
      register_new_user_in_firestore("u1", "ann@example.com", "tok", {});
      ADD_FAILURE() << "no error";
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status, status);
    }
    EXPECT_EQ(fresh.requests().size(), 1u) << status;
  }
}

TEST_F(BackendTest, RegistrationWhoseCreateIsRefusedRaisesThat) {
  service.reply(404, "{}");
  service.reply(409, R"({"error":{"status":"ALREADY_EXISTS"}})");
  try {
    register_new_user_in_firestore("u1", "ann@example.com", "tok", {});
    ADD_FAILURE() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status, 409);
  }
}

TEST(TokenExpiry, ReadsTheExpClaimOrGivesZero) {
  using testing::base64url;
  using testing::jwt_with_payload;
  struct Case {
    std::string token;
    long long expected;
  };
  const std::vector<Case> cases = {
      {jwt_with_payload(R"({"exp":1700000000})"), 1700000000},
      {jwt_with_payload(R"({"exp":1700000000.9})"), 1700000000},
      {jwt_with_payload(R"({"exp":-5.9})"), -5},
      {jwt_with_payload(R"({"exp":"1700000123"})"), 1700000123},
      {jwt_with_payload(R"({"exp":" 42 "})"), 42},
      {jwt_with_payload(R"({"exp":1000})"), 1000},  // long expired: still its exp
      {jwt_with_payload(R"({"sub":"x"})"), 0},
      {jwt_with_payload(R"({"exp":"soon"})"), 0},
      {jwt_with_payload(R"({"exp":null})"), 0},
      {jwt_with_payload(R"({"exp":[1]})"), 0},
      {jwt_with_payload(R"([1,2])"), 0},
      {jwt_with_payload("not json"), 0},
      {jwt_with_payload("\xff\xfe"), 0},
      {"a." + base64url(R"({"exp":1})") + ".c", 1},
      {"a." + base64url(R"({"exp":1})") + "==.c", 1},  // padding already there
      {"a." + base64url(R"({"exp":12})") + "x.c", 0},  // a length that cannot be base64
      {"a." + base64url(R"({"exp":1})"), 0},           // two parts
      {"a." + base64url(R"({"exp":1})") + ".c.d", 0},  // four parts
      {"a..c", 0},
      {"", 0},
      {"a.!!!!.c", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(get_token_expiry(c.token), c.expected) << c.token;
}

TEST(DocumentTime, MillisecondsCutAndZ) {
  using namespace std::chrono;
  auto at = [](year_month_day day, hours h, minutes m, seconds s, microseconds us) {
    return system_clock::time_point(sys_days(day) + h + m + s + us);
  };
  EXPECT_EQ(document_time(at(2025y / 3 / 2, 14h, 3min, 9s, 500981us)), "2025-03-02T14:03:09.500Z");
  EXPECT_EQ(document_time(at(2025y / 1 / 31, 9h, 5min, 7s, 42519us)), "2025-01-31T09:05:07.042Z");
  EXPECT_EQ(document_time(at(2025y / 1 / 31, 9h, 5min, 7s, 0us)), "2025-01-31T09:05:07.000Z");
  EXPECT_EQ(document_time(at(1999y / 12 / 31, 23h, 59min, 59s, 999999us)), "1999-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace drovik
