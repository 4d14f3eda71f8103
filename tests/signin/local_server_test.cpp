/*
 * Runs the sign-in's loopback HTTP server through start_local_server_thread and checks its
 * replies, its logs and the SignInOutcome it shares with the sign-in flow. Requests go through
 * curl_request, or raw_exchange where exact bytes matter. The fixture's lookup_account stands in
 * for the identity service and counts its calls, so tests can show that a refused request never
 * reached it. Cases cover routing and escaping, the Host, Origin, nonce and content-type checks,
 * how a posted record is taken, body-length and head-size limits, slow connections, binding both
 * loopback addresses, and shutdown. Several tests restart the server with a fresh outcome between
 * cases, because a record or an error completes an outcome for good.
 */
#include "signin/local_server.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cancelled.h"
#include "log_capture.h"
#include "loopback_client.h"
#include "signin/sign_in_page.h"

namespace drovik {
namespace {

using testing::ClientReply;
using testing::connect_loopback;
using testing::curl_request;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::raw_exchange;

// Whether `answer` holds a status line with `status`; a reset connection holds none.
bool answered_with(const std::string& answer, int status) {
  // A prefix test, since rfind at position 0 can only match at the start. The trailing blank keeps
  // 20 from matching 200, and an empty answer matches nothing.
  return answer.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0) == 0;
}

// Posted in records as the ID token; tests check that it reaches lookup_account and the stored
// record, but never a log line.
constexpr char kPostedToken[] = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ0b2tlbi1zZWNyZXQifQ.";

// Rethrows the outcome's stored exception to read its message; this works only for exceptions
// derived from std::exception.
std::string error_of(const SignInOutcome& outcome) {
  try {
    std::rethrow_exception(outcome.error());
  } catch (const std::exception& e) {
    return e.what();
  }
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// The access lines logged so far, once there are at least `count`: each is written after its
// reply has gone out, so a client may see the reply first.
std::vector<std::string> access_lines(const LogCapture& log, std::size_t count) {
  std::vector<std::string> found;
  for (int i = 0; i < 1000; ++i) {
    found.clear();
    for (const std::string& line : log.at(spdlog::level::debug))
      if (line.rfind("HTTP Server: ", 0) == 0) found.push_back(line);
    if (found.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return found;
}

// Connections that send a request one byte at a time, each byte before the server's per-read
// time-out runs out, so only a deadline for the whole request ends them. They stop by
// themselves after `max_bytes` bytes each, at the latest, and at once when stopped.
class SlowSenders {
 public:
  // Each connection gets the first byte of an unfinished request at once. The header "X-Slow: " is
  // left open, so the sender can keep adding bytes without ever ending the head.
  SlowSenders(int port, int count, std::chrono::milliseconds interval, int max_bytes)
      : request_("GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nX-Slow: ") {
    for (int i = 0; i < count; ++i) {
      fds_.push_back(connect_loopback(port));
      const int fd = fds_.back();
      ::send(fd, request_.data(), 1, MSG_NOSIGNAL);
    }
    // Filled before the thread starts, since the thread reads fds_ and ended_ without a lock.
    ended_.assign(fds_.size(), false);
    thread_ = std::thread([this, interval, max_bytes] { send_slowly(interval, max_bytes); });
  }
  ~SlowSenders() { stop(); }

  // Joins the sender before closing the sockets, so the thread never sends on a closed descriptor.
  // A second call finds nothing to join or close.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  /// How many connections the server has closed or answered while they were still sending.
  int ended_by_server() const { return ended_count_; }
  /// Whether every connection has stopped, by its server or by its byte limit.
  bool all_stopped() const { return all_stopped_; }

 private:
  // Sends byte `sent` of the request on every live connection each round, then 'a' once the
  // request text runs out. That gives max_bytes - 1 rounds at most: 80 bytes at 150 ms is about 12
  // s.
  void send_slowly(std::chrono::milliseconds interval, int max_bytes) {
    for (int sent = 1; sent < max_bytes && !stopping_; ++sent) {
      const char byte = sent < static_cast<int>(request_.size()) ? request_[sent] : 'a';
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (ended_[i]) continue;
        pollfd readable{fds_[i], POLLIN, 0};
        // A socket that polls readable has a reply or end-of-file from the server; a failed send
        // means the server reset it. MSG_NOSIGNAL keeps a reset from raising SIGPIPE.
        if (::poll(&readable, 1, 0) > 0 || ::send(fds_[i], &byte, 1, MSG_NOSIGNAL) != 1) {
          ended_[i] = true;
          ++ended_count_;
        }
      }
      std::this_thread::sleep_for(interval);
    }
    // Also set when stop() cut the loop short, not only at the byte limit.
    all_stopped_ = true;
  }

  const std::string request_;
  std::vector<int> fds_;
  std::vector<bool> ended_;
  std::thread thread_;
  // The three atomics are written by the sender thread and read by the test thread; fds_ and
  // ended_ are not shared while the thread runs.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> all_stopped_{false};
  std::atomic<int> ended_count_{0};
};

// One running sign-in server with an identity service that knows one account.
class LocalServerTest : public ::testing::Test {
 protected:
  // Short limits keep the tests quick: 300 ms of silence ends a read, and bodies are limited to
  // 4096 bytes. The flood tests put back the default read time-out.
  void SetUp() override {
    options.port = testing::free_port();
    options.nonce = make_sign_in_nonce();
    options.page_settings = [] { return Json{{"apiKey", "key-1"}, {"authDomain", "demo.example"}}; };
    options.scripts_base_url = "https://scripts.example";
    options.read_timeout = std::chrono::milliseconds(300);
    options.max_body_bytes = 4096;
    // Counts calls and keeps the last token. "refused" throws like a failing identity service; any
    // other token maps to account-7, so a record posted with another user id must come back with
    // this one.
    options.lookup_account = [this](const std::string& id_token) {
      ++lookups;
      looked_up = id_token;
      if (id_token == "refused") throw std::runtime_error("HTTP 400 from the identity service");
      return Json{{"localId", "account-7"}, {"email", "real@example.com"}};
    };
  }
  // shutdown_server_sync also accepts a null server, so a test that never started one tears down
  // cleanly.
  void TearDown() override { shutdown_server_sync(server); }

  void start() {
    server = start_local_server_thread(options, outcome);
    // An ASSERT in a helper ends only the helper, not the calling test.
    ASSERT_NE(server, nullptr);
  }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(options.port) + target;
  }
  std::string origin() const { return "Origin: http://localhost:" + std::to_string(options.port); }
  std::string nonce_header() const { return std::string(kNonceHeader) + ": " + options.nonce; }

  // With no headers given, it sends the three that pass every check. Passing any headers replaces
  // all three, so a case can drop or change one.
  ClientReply post(const std::string& body, std::vector<std::string> headers = {}) {
    if (headers.empty()) headers = {origin(), nonce_header(), "Content-Type: application/json"};
    return curl_request("POST", url("/callback"), headers, &body);
  }
  // A complete record whose user id and email differ from the lookup's account, which shows which
  // of the two the server stores.
  static std::string record(const std::string& user_id = "posted-user") {
    return Json{{"user_id", user_id},
                {"email", "posted@example.com"},
                {"id_token", kPostedToken},
                {"refresh_token", "refresh-1"}}
        .dump();
  }

  LocalServerOptions options;
  // Replaced by tests that restart the server, always before start(), which hands the current
  // pointer to the new server.
  std::shared_ptr<SignInOutcome> outcome = std::make_shared<SignInOutcome>();
  std::shared_ptr<LocalServer> server;
  // Atomic because lookup_account runs on a server thread; looked_up is read only after the reply
  // has arrived.
  std::atomic<int> lookups{0};
  std::string looked_up;
};

TEST_F(LocalServerTest, ServesThePageWithItsSettingsAndNonce) {
  options.page_settings = [] {
    // A value that would close the script tag, and a non-ASCII letter, check how settings are
    // embedded in the page.
    return Json{{"apiKey", "</script><script>alert(1)</script>"}, {"authDomain", "d\u00e9mo"}};
  };
  start();
  ClientReply reply = curl_request("GET", url("/"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.has_header_line("Content-Type: text/html; charset=utf-8")) << reply.headers;
  EXPECT_THAT(reply.body,
              HasSubstr("const firebaseConfig = {\"apiKey\": \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)"
                        "\\u003c/script\\u003e\", \"authDomain\": \"d\\u00e9mo\"};"));
  EXPECT_THAT(reply.body, HasSubstr("const signInNonce = \"" + options.nonce + "\";"));
  // Script tags are built from scripts_base_url plus a fixed path.
  EXPECT_THAT(reply.body,
              HasSubstr("<script src=\"https://scripts.example/firebasejs/9.6.10/firebase-app-compat.js\">"));
  EXPECT_THAT(reply.body, Not(HasSubstr("alert(1)</script>")));
  // Serving the page completes nothing; only the callback or a failure does.
  EXPECT_FALSE(outcome->done());
}

TEST_F(LocalServerTest, AnswersEveryOtherTargetWithoutTouchingTheSignIn) {
  start();
  struct Case {
    std::string method, target;
    long status;
    std::string body_part;
  };
  // Only GET of exactly "/" serves the page, and the callback lives only at POST of exactly
  // "/callback". A query string, a trailing slash or another path gives 404; other methods give
  // 405; the favicon gets an empty 204.
  const Case cases[] = {
      {"GET", "/favicon.ico", 204, ""},
      {"GET", "/?x=1", 404, "File not found: /?x=1"},
      {"GET", "/index.html", 404, "File not found: /index.html"},
      {"GET", "/callback", 404, "File not found: /callback"},
      {"GET", "/%3Cscript%3E", 404, "File not found: /%3Cscript%3E"},
      {"POST", "/", 404, "File not found: /"},
      {"POST", "/callback/", 404, "File not found: /callback/"},
      {"POST", "/callback?x=1", 404, "File not found: /callback?x=1"},
      {"PUT", "/callback", 405, ""},
      {"DELETE", "/", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::string empty;
    ClientReply reply =
        curl_request(c.method, url(c.target), {origin(), nonce_header(), "Content-Type: application/json"},
                     c.method == "GET" ? nullptr : &empty);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 204) {
      EXPECT_EQ(reply.body, "");
    }
    if (c.status == 404) {
      EXPECT_THAT(reply.body, HasSubstr(c.body_part));
      // Each 404 page echoes the target and is sent with nosniff.
      EXPECT_TRUE(reply.has_header_line("X-Content-Type-Options: nosniff")) << reply.headers;
    }
  }
  EXPECT_FALSE(outcome->done());
  // None of these requests reached the account lookup.
  EXPECT_EQ(lookups, 0);
}

TEST_F(LocalServerTest, EscapesMarkupEchoedInANotFoundPage) {
  start();
  // A raw request line: curl would encode these characters.
  std::string answer = raw_exchange(
      options.port,
      "GET /<img/src=x/onerror=alert(1)>\"' HTTP/1.1\r\nHost: localhost:" + std::to_string(options.port) + "\r\n\r\n",
      std::chrono::seconds(5));
  EXPECT_THAT(answer, HasSubstr("404"));
  // The echoed target is HTML-escaped: < > " ' become &lt; &gt; &quot; &#x27;.
  EXPECT_THAT(answer, HasSubstr("File not found: /&lt;img/src=x/onerror=alert(1)&gt;&quot;&#x27;"));
  EXPECT_THAT(answer, Not(HasSubstr("<img")));
  EXPECT_THAT(answer, HasSubstr("X-Content-Type-Options: nosniff"));
}

TEST_F(LocalServerTest, WhatARequestSendsReachesTheLogEscaped) {
  start();
  LogCapture log("web_signin");
  const std::string host = "Host: localhost:" + std::to_string(options.port) + "\r\n";
  const std::string post_head = "POST /callback HTTP/1.1\r\n" + host + origin() + "\r\n" + nonce_header() +
                                "\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string name, request;
  };
  // Two percent-encoded paths, logged after decoding, and a Content-Length holding control bytes,
  // logged in its parse error.
  const Case cases[] = {
      // Decoded, the path sets the terminal's title and clears its screen.
      {"an encoded path", "GET /%1B%5D0%3Bpwned%07%1B%5B2J HTTP/1.1\r\n" + host + "\r\n"},
      {"an encoded path in a POST", "POST /%1B%5D0%3Bpwned%07%1B%5B2J HTTP/1.1\r\n" + host + "\r\n"},
      {"a length that is no number", post_head + "Content-Length: 1\x1b]0;pwned\x07\r\n\r\n{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(raw_exchange(options.port, c.request, std::chrono::seconds(5)), HasSubstr("HTTP/1.1 "));
  }
  // Waits until all three access lines exist, so the log is complete before it is read.
  EXPECT_EQ(access_lines(log, std::size(cases)).size(), std::size(cases));
  const std::string logged = log.all();
  EXPECT_THAT(logged, HasSubstr("/\\x1b]0;pwned\\x07\\x1b[2J"));
  EXPECT_THAT(logged, HasSubstr("not a whole number: 1\\x1b]0;pwned\\x07"));
  // Control bytes appear only as \x escapes; the log text holds no raw ESC or BEL byte at all.
  EXPECT_EQ(logged.find_first_of("\x1b\x07"), std::string::npos) << logged;
}

TEST_F(LocalServerTest, RefusesRequestsNamingAnotherHost) {
  start();
  const std::string port = std::to_string(options.port);
  struct Case {
    std::string host_line;
    long status;
  };
  const Case cases[] = {
      {"Host: localhost:" + port, 200},        {"Host: 127.0.0.1:" + port, 200}, {"Host: LocalHost:" + port, 200},
      {"Host: attacker.example:" + port, 403},  // a name rebound to 127.0.0.1
      {"Host: localhost:1" + port, 403},       {"Host: localhost", 403},         {"Host: localhost.:" + port, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_line);
    ClientReply reply = curl_request("GET", url("/"), {c.host_line});
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 403) {
      // A refused page must not carry the nonce.
      EXPECT_THAT(reply.body, Not(HasSubstr(options.nonce)));
    }
  }
  // An HTTP/1.0 request with no Host line at all is refused in the same way.
  std::string without_host = raw_exchange(options.port, "GET / HTTP/1.0\r\n\r\n", std::chrono::seconds(5));
  EXPECT_THAT(without_host, HasSubstr(" 403 "));
  EXPECT_THAT(without_host, Not(HasSubstr(options.nonce)));
}

TEST_F(LocalServerTest, RefusesRecordsFromAnySenderButItsOwnPage) {
  start();
  const std::string port = std::to_string(options.port);
  const std::string json = "Content-Type: application/json";
  // Same length as the real nonce but all zeros, so only the content differs.
  const std::string wrong_nonce = std::string(kNonceHeader) + ": " + std::string(options.nonce.size(), '0');
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    long status;
  };
  // The Origin must match exactly; an empty value, another site or port, https and "null" are all
  // refused. The nonce must match exactly too, neither shorter nor longer. With origin and nonce
  // right, a body that is not JSON gives 415.
  const Case cases[] = {
      {"no origin", {"Origin:", nonce_header(), json}, 403},
      {"another site", {"Origin: http://attacker.example", nonce_header(), json}, 403},
      {"another port", {"Origin: http://localhost:1" + port, nonce_header(), json}, 403},
      {"https", {"Origin: https://localhost:" + port, nonce_header(), json}, 403},
      {"opaque origin", {"Origin: null", nonce_header(), json}, 403},
      {"no nonce", {origin(), json}, 403},
      {"wrong nonce", {origin(), wrong_nonce, json}, 403},
      {"short nonce", {origin(), std::string(kNonceHeader) + ": " + options.nonce.substr(1), json}, 403},
      {"nonce with a suffix", {origin(), nonce_header() + "0", json}, 403},
      {"a form", {origin(), nonce_header(), "Content-Type: application/x-www-form-urlencoded"}, 415},
      {"plain text", {origin(), nonce_header(), "Content-Type: text/plain"}, 415},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(record(), c.headers).status, c.status);
  }
  EXPECT_FALSE(outcome->done());
  // Refused posts never reach the lookup and never complete the outcome.
  EXPECT_EQ(lookups, 0);
}

TEST_F(LocalServerTest, TakesTheRecordWithTheAccountTheIdentityServiceNames) {
  start();
  Json posted = Json::parse(record("someone-else"));
  posted["extra"] = 5;
  ClientReply reply = post(posted.dump(), {"Origin: http://127.0.0.1:" + std::to_string(options.port), nonce_header(),
                                           "Content-Type: application/json; charset=utf-8"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"status": "success"})");
  // 21 bytes is exactly {"status": "success"}, so nothing else is appended to the reply.
  EXPECT_EQ(reply.body.size(), 21u);
  EXPECT_TRUE(reply.has_header_line("Content-Type: application/json")) << reply.headers;
  ASSERT_EQ(outcome->state(), SignInOutcome::State::kRecord);
  EXPECT_EQ(looked_up, kPostedToken);
  Json taken = outcome->record();
  // The user id and email come from the lookup's account, not from the post; the tokens and any
  // other posted field, like extra, are kept.
  EXPECT_EQ(taken["user_id"], "account-7");
  EXPECT_EQ(taken["email"], "real@example.com");
  EXPECT_EQ(taken["id_token"], kPostedToken);
  EXPECT_EQ(taken["refresh_token"], "refresh-1");
  EXPECT_EQ(taken["extra"], 5);
}

TEST_F(LocalServerTest, AnAccountWithoutEmailGivesANullEmail) {
  options.lookup_account = [](const std::string&) { return Json{{"localId", "account-8"}}; };
  start();
  // The lookup's account has no email, so the stored email is null even though the post sent one;
  // the post sent no refresh token, so the record has none.
  EXPECT_EQ(post(R"({"user_id":"x","email":null,"id_token":"t"})").status, 200);
  EXPECT_TRUE(outcome->record()["email"].is_null());
  EXPECT_FALSE(outcome->record().contains("refresh_token"));
}

TEST_F(LocalServerTest, ALateOrSecondRecordIsRefusedAndTheFirstStays) {
  start();
  LogCapture log("web_signin");
  EXPECT_EQ(post(record("first")).status, 200);
  // The outcome already holds the first record, so the second post gets 409 and the first record
  // stays.
  ClientReply second = post(R"({"user_id":"b","email":"b@example.com","id_token":"other"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_THAT(second.body, HasSubstr(R"("status": "error")"));
  EXPECT_EQ(outcome->record()["id_token"], kPostedToken);
  EXPECT_TRUE(contains(log.at(spdlog::level::warn), "Future was already done when POST callback received."));

  // A server started with an outcome that was cancelled beforehand refuses the post with 409, and
  // the outcome stays cancelled. The first server is shut down so the same port can be bound
  // again.
  auto cancelled = std::make_shared<SignInOutcome>();
  cancelled->cancel();
  shutdown_server_sync(server);
  outcome = cancelled;
  start();
  EXPECT_EQ(post(record()).status, 409);
  EXPECT_EQ(cancelled->state(), SignInOutcome::State::kCancelled);
}

TEST_F(LocalServerTest, AnIncompleteRecordIsNotAcknowledgedAsASuccess) {
  start();
  LogCapture log("web_signin");
  // No email in the post: 400 and a warning before any lookup, yet the outcome holds the posted
  // record, without email.
  ClientReply reply = post(R"({"user_id":"a","id_token":"t"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_THAT(reply.body, HasSubstr("Incomplete sign-in record"));
  EXPECT_TRUE(contains(log.at(spdlog::level::warn), "Missing one of 'user_id', 'email', 'id_token'."));
  ASSERT_EQ(outcome->state(), SignInOutcome::State::kRecord);  // the flow refuses it
  EXPECT_FALSE(outcome->record().contains("email"));
  EXPECT_EQ(lookups, 0);
}

TEST_F(LocalServerTest, ATokenTheIdentityServiceRefusesEndsTheSignIn) {
  start();
  // A token the lookup refuses gives 401 and ends the sign-in with an error.
  ClientReply reply = post(R"({"user_id":"a","email":"a@example.com","id_token":"refused"})");
  EXPECT_EQ(reply.status, 401);
  ASSERT_EQ(outcome->state(), SignInOutcome::State::kError);
  EXPECT_THAT(error_of(*outcome), HasSubstr("did not confirm the ID token"));
}

// drovik closes while the page's token is being looked up: the page hears so, and the
// sign-in takes no record.
TEST_F(LocalServerTest, ClosingDuringTheLookupAnswersThePage) {
  // The lookup throws OperationCancelled as if drovik were closing: 503 with that message, and the
  // outcome stays pending.
  options.lookup_account = [](const std::string&) -> Json { throw OperationCancelled(); };
  start();
  ClientReply reply = post(record());
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(Json::parse(reply.body)["message"], "drovik is closing");
  EXPECT_EQ(outcome->state(), SignInOutcome::State::kPending);
}

TEST_F(LocalServerTest, BodiesThatAreNotARecordFailTheSignIn) {
  struct Case {
    std::string name, body;
    long status;
    std::string error_start;
  };
  const Case cases[] = {
      {"not JSON", std::string("{\"id_token\": \"") + kPostedToken + "\" oops", 400, "Invalid JSON received: "},
      {"empty", "", 400, "Invalid JSON received: "},
      {"an array", R"(["user_id","email","id_token"])", 500, "the sign-in record is not a JSON object"},
      {"not UTF-8", "{\"user_id\":\"\xff\"}", 500, "the request body is not UTF-8"},
  };
  // Each case starts a new server with a new outcome, since every one of these errors completes
  // the outcome it is given.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outcome = std::make_shared<SignInOutcome>();
    shutdown_server_sync(server);
    LogCapture log("web_signin");
    start();
    ClientReply reply = post(c.body);
    EXPECT_EQ(reply.status, c.status);
    // Unparsable JSON, including an empty body, gets a fixed 400 reply; a body that parses but is
    // no record gets 500 with the error's own message.
    if (c.status == 400) {
      EXPECT_EQ(reply.body, R"({"status": "error", "message": "Invalid JSON format"})");
    } else {
      EXPECT_EQ(Json::parse(reply.body)["message"], c.error_start);
    }
    ASSERT_EQ(outcome->state(), SignInOutcome::State::kError);
    EXPECT_EQ(error_of(*outcome).rfind(c.error_start, 0), 0u) << error_of(*outcome);
    EXPECT_THAT(error_of(*outcome), Not(HasSubstr("token-secret")));
    // The posted token is not logged, even when it sits in a body that fails to parse.
    EXPECT_THAT(log.all(), Not(HasSubstr(kPostedToken)));
  }
}

TEST_F(LocalServerTest, AMissingOrLyingContentLengthNeverStallsTheServer) {
  start();
  const std::string head = "POST /callback HTTP/1.1\r\nHost: localhost:" + std::to_string(options.port) + "\r\n" +
                           origin() + "\r\n" + nonce_header() + "\r\nContent-Type: application/json\r\n";
  const std::string body = record();
  // A whole record padded past the size limit, sent in chunks under a small declared length.
  const std::string padded = body + std::string(3 * options.max_body_bytes, ' ');
  char chunk_size[32];
  // The chunk size is written in hex, as chunked encoding requires.
  std::snprintf(chunk_size, sizeof chunk_size, "%zx", padded.size());
  const std::string chunked = std::string(chunk_size) + "\r\n" + padded + "\r\n0\r\n\r\n";
  struct Case {
    std::string name, request;
    std::string status;
    bool fails_sign_in;
  };
  // A missing, unparsable or negative length, and any chunked body, give 500 and fail the sign-in.
  // A length longer than what was sent gives 400 after the read time-out; a length over the limit
  // gives 413 at once. Neither of those two ends the sign-in.
  const Case cases[] = {
      {"no length", head + "\r\n" + body, " 500 ", true},
      {"not a number", head + "Content-Length: 12abc\r\n\r\n" + body, " 500 ", true},
      {"negative", head + "Content-Length: -5\r\n\r\n" + body, " 500 ", true},
      {"longer than sent", head + "Content-Length: " + std::to_string(body.size() + 100) + "\r\n\r\n" + body, " 400 ",
       false},
      {"over the limit", head + "Content-Length: 100000000\r\n\r\n" + body, " 413 ", false},
      {"chunked past the limit", head + "Content-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, " 500 ",
       true},
      {"chunked without a length", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked, " 500 ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outcome = std::make_shared<SignInOutcome>();
    shutdown_server_sync(server);
    start();
    std::chrono::milliseconds took{};
    // The connection stays open on the client side: only the server's own limits end it.
    std::string answer = raw_exchange(options.port, c.request, std::chrono::seconds(5), &took);
    EXPECT_THAT(answer, HasSubstr(c.status)) << answer;
    // Even with the client holding the connection open, every case is answered within 2 s, well
    // before raw_exchange's 5 s.
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_EQ(outcome->done(), c.fails_sign_in);
    EXPECT_EQ(lookups, 0);
  }
}

TEST_F(LocalServerTest, ARealRequestIsAnsweredWhileFiftySlowConnectionsAreOpen) {
  // The default read time-out is put back, so bytes every 150 ms never trigger it.
  options.read_timeout = LocalServerOptions{}.read_timeout;
  start();
  // Each sends a byte every 150 ms, well within the per-read time-out, for at most 12 s.
  SlowSenders slow(options.port, 50, std::chrono::milliseconds(150), 80);
  // By then every slow connection has been accepted and is being read, so the real request
  // competes with all of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all of them are being read
  std::string answer =
      raw_exchange(options.port, "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(options.port) + "\r\n\r\n",
                   std::chrono::seconds(6));
  // Read before stop(): the request was answered while all fifty connections were still sending.
  EXPECT_EQ(slow.ended_by_server(), 0) << "slow connections ended before the request was answered";
  slow.stop();
  EXPECT_THAT(answer, HasSubstr(" 200 "));
  EXPECT_THAT(answer, HasSubstr("const signInNonce"));
}

// Hundreds of connections that trickle their heads (a local program, or a page's no-cors
// requests) hold no worker: the browser's request is answered long before the 4 s
// deadlines end them. A worker per slow connection would answer it only after the whole
// flood had timed out, batch after batch.
TEST_F(LocalServerTest, ARealRequestIsAnsweredWhileFiveHundredSlowConnectionsAreOpen) {
  options.read_timeout = LocalServerOptions{}.read_timeout;
  options.request_deadline = LocalServerOptions{}.request_deadline;
  // Both ends of every connection are in this process.
  rlimit files{};
  // Both ends of each connection are open in this process, so each takes two descriptors, with 200
  // more kept spare. The soft limit is raised towards 1200, but not past the hard limit.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t wanted = 2 * 500 + 200;
  if (files.rlim_cur < wanted) {
    files.rlim_cur = std::min(files.rlim_max, wanted);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  // For example, with a 1024 soft limit: (1024 - 200) / 2 = 412 connections. Below 200 the test is
  // skipped.
  const int count = static_cast<int>(std::min<rlim_t>(500, (files.rlim_cur - 200) / 2));
  if (count < 200) GTEST_SKIP() << "too few file descriptors for a flood: " << files.rlim_cur;
  start();
  // A byte every 150 ms each, well within the per-read time-out, for at most 30 s unless the
  // server ends them.
  SlowSenders slow(options.port, count, std::chrono::milliseconds(150), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all of them are being read
  std::chrono::milliseconds took{};
  std::string answer =
      raw_exchange(options.port, "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(options.port) + "\r\n\r\n",
                   std::chrono::seconds(15), &took);
  // Stopped before the checks, so the flood ends even when they fail.
  slow.stop();
  EXPECT_TRUE(answered_with(answer, 200)) << "no answer within 15 s under " << count << " slow connections";
  EXPECT_THAT(answer, HasSubstr("const signInNonce"));
  // Prints the measured time as an extra output line; nothing asserts on it.
  std::printf("[ figure   ] a request under %d slow connections was answered in %lld ms\n", count,
              static_cast<long long>(took.count()));
}

// Every request line and header is kept until the head is complete, so a head may not grow
// past a small limit: it is refused (431, or a reset while the client is still sending) and
// never reaches the handler.
TEST_F(LocalServerTest, RefusesRequestHeadsPastTheLimits) {
  start();
  const std::string request_line = "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(options.port) + "\r\n";
  // Builds count header lines "X-Fill-i: " followed by width copies of 'a'. 90 lines of width 150
  // are about 14.5 KB, and with the Host line make 91 header lines, which pass. About 20 KB, or
  // 101 lines, are refused.
  auto lines = [](int count, std::size_t width) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "X-Fill-" + std::to_string(i) + ": " + std::string(width, 'a') + "\r\n";
    return text;
  };
  struct Case {
    std::string name, request;
    int status;  // 0: refused, by a 431 or by a reset
  };
  const Case cases[] = {
      {"a megabyte of header lines", request_line + lines(1000, 1000) + "\r\n", 0},
      {"one header line of a megabyte", request_line + "X-Long: " + std::string(1 << 20, 'a') + "\r\n\r\n", 0},
      {"twenty KiB of header lines", request_line + lines(20, 1000) + "\r\n", 431},
      {"a hundred and one short lines", request_line + lines(100, 1) + "\r\n", 431},
      {"a head just within both limits", request_line + lines(90, 150) + "\r\n", 200},
  };
  LogCapture log("web_signin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = raw_exchange(options.port, c.request, std::chrono::seconds(10));
    if (c.status == 0) {
      // A reset while the client is still sending shows up as an empty answer; a 431 counts as
      // refused as well.
      EXPECT_TRUE(answer.empty() || answered_with(answer, 431)) << answer.substr(0, 200);
    } else {
      EXPECT_TRUE(answered_with(answer, c.status)) << answer.substr(0, 200);
    }
  }
  // Only the request within the limits was answered by the handler.
  EXPECT_EQ(access_lines(log, 1).size(), 1u);
  // After all the refused heads, the server still serves a normal request.
  EXPECT_EQ(curl_request("GET", url("/")).status, 200);
}

// A page open in the browser can send requests for any path as fast as it likes: each is
// logged once, at debug level, and its path cut short.
TEST_F(LocalServerTest, AnUnknownPathIsLoggedOnceAndShort) {
  start();
  LogCapture log("web_signin");
  // An 8001-byte path: it may be mentioned in one log line only, at debug level, and shorter than
  // 300 characters.
  const std::string path = "/" + std::string(8000, 'p');
  EXPECT_EQ(curl_request("GET", url(path)).status, 404);
  ASSERT_EQ(access_lines(log, 1).size(), 1u);
  std::vector<std::string> mentions;
  for (const LogCapture::Line& line : log.lines()) {
    if (line.text.find("pppp") == std::string::npos) continue;
    mentions.push_back(line.text);
    EXPECT_EQ(line.level, spdlog::level::debug) << line.text.substr(0, 200);
    EXPECT_LT(line.text.size(), 300u);
  }
  EXPECT_EQ(mentions.size(), 1u);
}

TEST_F(LocalServerTest, ASlowConnectionIsClosedAtItsDeadline) {
  // The whole request must arrive within 600 ms, however steadily its bytes come.
  options.request_deadline = std::chrono::milliseconds(600);
  start();
  // A byte every 50 ms for at most 5 s: never idle for the 300 ms per-read time-out.
  SlowSenders slow(options.port, 1, std::chrono::milliseconds(50), 100);
  // Waits up to 6 s, until the server ends the connection or the sender runs out of bytes,
  // whichever comes first.
  for (int i = 0; i < 600 && !slow.all_stopped() && slow.ended_by_server() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(slow.ended_by_server(), 1);
  slow.stop();
  // The worker it held is free again.
  EXPECT_EQ(curl_request("GET", url("/")).status, 200);
}

TEST_F(LocalServerTest, APageThatCannotBeBuiltFailsTheSignIn) {
  // Building the page throws, so the GET gets 500 and the sign-in ends with the exception's
  // message behind a fixed prefix.
  options.page_settings = []() -> Json { throw std::runtime_error("no backend settings"); };
  start();
  ClientReply reply = curl_request("GET", url("/"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_THAT(reply.body, HasSubstr("Server Error: Failed to generate login page."));
  ASSERT_EQ(outcome->state(), SignInOutcome::State::kError);
  EXPECT_EQ(error_of(*outcome), "Failed to generate login page: no backend settings");
}

TEST_F(LocalServerTest, ASecondServerOnTheSamePortDoesNotStart) {
  start();
  LogCapture log("web_signin");
  auto second_outcome = std::make_shared<SignInOutcome>();
  auto started = std::chrono::steady_clock::now();
  // The second start fails within 2 s, returns null and puts the bind error in its own outcome.
  EXPECT_EQ(start_local_server_thread(options, second_outcome), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(
      contains(log.at(spdlog::level::err), "\nERROR: Port " + std::to_string(options.port) + " is already in use."));
  EXPECT_TRUE(contains(log.at(spdlog::level::err), "Error in server thread for port " + std::to_string(options.port)));
  ASSERT_EQ(second_outcome->state(), SignInOutcome::State::kError);
  EXPECT_THAT(error_of(*second_outcome), HasSubstr("Address already in use"));
  // The first server still answers every request itself.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(curl_request("GET", url("/")).status, 200);
}

// Browsers try [::1] before 127.0.0.1 for "localhost": the sign-in holds both, so that no
// other program can take the browser's requests on either.
TEST_F(LocalServerTest, AnswersOnBothLoopbackAddresses) {
  if (!testing::has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  start();
  const std::string port = std::to_string(options.port);
  for (const std::string address : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(address);
    // The Host header is set by hand because curl would name [::1], which the Host check refuses.
    ClientReply reply = curl_request("GET", "http://" + address + ":" + port + "/", {"Host: localhost:" + port});
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.body, HasSubstr("const signInNonce"));
  }
}

TEST_F(LocalServerTest, AnotherProgramOnEitherLoopbackAddressStopsTheStart) {
  struct Case {
    std::string name;
    int family;
  };
  const Case cases[] = {{"127.0.0.1", AF_INET}, {"[::1]", AF_INET6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.family == AF_INET6 && !testing::has_ipv6_loopback()) continue;
    options.port = testing::free_port();
    outcome = std::make_shared<SignInOutcome>();
    // Another socket listens on one loopback address on the chosen port. Starting must then fail
    // as a whole, with an error naming that address.
    const int other = testing::listen_on_loopback(c.family, options.port);
    ASSERT_GE(other, 0);
    LogCapture log("web_signin");
    EXPECT_EQ(start_local_server_thread(options, outcome), nullptr);
    ::close(other);
    EXPECT_TRUE(
        contains(log.at(spdlog::level::err), "\nERROR: Port " + std::to_string(options.port) + " is already in use."));
    ASSERT_EQ(outcome->state(), SignInOutcome::State::kError);
    EXPECT_THAT(error_of(*outcome), HasSubstr("Address already in use"));
    EXPECT_THAT(error_of(*outcome), HasSubstr(c.name));
    // Neither address stays taken.
    EXPECT_TRUE(testing::port_bindable(options.port));
  }
}

TEST_F(LocalServerTest, AServerThatStartsLateIsStillStopped) {
  options.startup_wait = std::chrono::milliseconds(100);
  // Binding is held back past the 100 ms startup wait, so the start gives up and reports a
  // time-out while the server thread is still running.
  options.before_bind = [] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); };
  LogCapture log("web_signin");
  EXPECT_EQ(start_local_server_thread(options, outcome), nullptr);
  ASSERT_EQ(outcome->state(), SignInOutcome::State::kError);
  EXPECT_EQ(error_of(*outcome), "Server thread startup timeout on port " + std::to_string(options.port));
  EXPECT_TRUE(contains(log.at(spdlog::level::err), "ERROR: Local server thread failed to signal startup on port"));
  bool exited = false;
  // Polls up to about 3 s for the late thread to log its exit; after that the port must be free.
  for (int i = 0; i < 300 && !exited; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    exited = contains(log.at(spdlog::level::debug),
                      "Server runner thread for port " + std::to_string(options.port) + " exiting.");
  }
  EXPECT_TRUE(exited);
  EXPECT_TRUE(testing::port_bindable(options.port));
}

TEST_F(LocalServerTest, AShutDownServerReleasesItsPort) {
  start();
  LogCapture log("web_signin");
  EXPECT_EQ(curl_request("GET", url("/")).status, 200);
  // Waits for the runner thread to finish, so the port is free as soon as this returns.
  shutdown_server_sync(server);
  EXPECT_TRUE(contains(log.at(spdlog::level::debug),
                       "Server runner thread for port " + std::to_string(options.port) + " exiting."));
  EXPECT_TRUE(testing::port_bindable(options.port));
  // A new sign-in binds the same port at once.
  auto next = std::make_shared<SignInOutcome>();
  // Kept in server, so TearDown shuts this second server down.
  server = start_local_server_thread(options, next);
  EXPECT_NE(server, nullptr);

  // Null calls are harmless: each only logs at debug level that there is nothing to stop.
  shutdown_server_sync(nullptr);
  stop_local_server_background(nullptr);
  EXPECT_TRUE(contains(log.at(spdlog::level::debug), "No HTTP server instance to shut down."));
  EXPECT_TRUE(contains(log.at(spdlog::level::debug), "No server to schedule shutdown for."));
}

TEST(SignInNonce, IsFreshAndLongEnough) {
  std::string a = make_sign_in_nonce(), b = make_sign_in_nonce();
  // 64 characters, checked below to be lowercase hex.
  EXPECT_EQ(a.size(), 64u);  // 256 bits
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace drovik
