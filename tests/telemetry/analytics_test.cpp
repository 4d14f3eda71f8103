/*
 * Tests the usage-event telemetry against local HTTP listeners. Each test points the settings at a
 * RecordingService or SilentListener through replace_settings_for_testing. It then fires events
 * through the track_ functions or its own UsageEventSender and waits for delivery with a flush.
 * Finally it checks what the listener recorded or how long the calls took. The sender tests
 * exercise its Limits: how many requests run at once (max_in_flight), how many wait
 * (queue_capacity) and how long one may stall (timeout).
 */
#include "telemetry/analytics.h"

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "base/env.h"
#include "base/logger.h"
#include "base/read_file.h"
#include "recording_service.h"
#include "temp_dir.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingService;

// A recognisable secret: the query must carry it and the log must never contain it.
constexpr const char* kSecret = "ga-S3cr3t-value";

// Both the measurement id and the secret are set, and the switched-off test shows that sending
// needs both.
Settings collector_settings(const std::string& url) {
  Settings s;
  s.ANALYTICS_BASE_URL = url;
  s.GA_MEASUREMENT_ID = "G-TEST123";
  s.GA_API_SECRET = kSecret;
  return s;
}

class AnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override { replace_settings_for_testing(collector_settings(collector.url())); }
  // Flushed here, while the fixture's collector still exists, so no event from this test reaches a
  // later one.
  void TearDown() override { ASSERT_TRUE(flush_usage_events(10s)); }

  RecordingService collector;
};

TEST(SanitiseCommand, KeepsLowerCaseLettersDigitsAndUnderscores) {
  // The slashes go, '-' becomes '_', and upper-case, accented, space and punctuation characters
  // are dropped, so "/Goal" gives "oal" and "/fééd back!" gives "fdback".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/goal", "goal"}, {"//init", "init"},  {"/a-b", "a_b"},           {"/Goal", "oal"},
      {"/", ""},         {"/x_1-2", "x_1_2"}, {"/fééd back!", "fdback"}, {"", ""},
  };
  for (const auto& [command, cleaned] : cases) EXPECT_EQ(sanitise_command(command), cleaned) << command;
}

TEST_F(AnalyticsTest, EachEventHasItsNameUserIdAndParameters) {
  struct Case {
    std::function<void()> track;
    std::string body;
  };
  // Bodies are compared byte for byte: compact JSON, a fixed client_id, "reason" only for
  // failures, and user_id only when one is given, an empty one included.
  const std::vector<Case> cases = {
      {[] { track_startup(); }, R"({"client_id":"drovik_console","events":[{"name":"dc_startup","params":{}}]})"},
      {[] { track_command("/goal", std::nullopt); },
       R"({"client_id":"drovik_console","events":[{"name":"dc_cmd_goal","params":{}}]})"},
      {[] { track_command("/feedback", "u1"); },
       R"({"client_id":"drovik_console","events":[{"name":"dc_cmd_feedback","params":{}}],"user_id":"u1"})"},
      {[] { track_command("/", std::nullopt); },
       R"({"client_id":"drovik_console","events":[{"name":"dc_cmd_","params":{}}]})"},
      {[] { track_login_success("u1"); },
       R"({"client_id":"drovik_console","events":[{"name":"dc_login_success","params":{}}],"user_id":"u1"})"},
      {[] { track_login_failure("Unable to login"); },
       R"({"client_id":"drovik_console","events":[{"name":"dc_login_fail","params":{"reason":"Unable to login"}}]})"},
      {[] { track_feedback_success("u1"); },
       R"({"client_id":"drovik_console","events":[{"name":"dc_feedback_success","params":{}}],"user_id":"u1"})"},
      {[] { track_feedback_failure("HTTP 403"); },
       R"({"client_id":"drovik_console","events":[{"name":"dc_feedback_fail","params":{"reason":"HTTP 403"}}]})"},
      {[] { track_init_success("u1"); },
       R"({"client_id":"drovik_console","events":[{"name":"dc_init_success","params":{}}],"user_id":"u1"})"},
      {[] { track_init_failure("u1", "disk full"); },
       R"({"client_id":"drovik_console","events":[{"name":"dc_init_fail","params":{"reason":"disk full"}}],"user_id":"u1"})"},
      {[] { track_goal_success(std::nullopt); },
       R"({"client_id":"drovik_console","events":[{"name":"dc_goal_success","params":{}}]})"},
      {[] { track_goal_failure("", "bad \"goal\""); },
       R"({"client_id":"drovik_console","events":[{"name":"dc_goal_fail","params":{"reason":"bad \"goal\""}}],"user_id":""})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].body);
    cases[i].track();
    // Flushing after each event makes the recorded list grow by exactly one, so back() is this
    // case's request.
    ASSERT_TRUE(flush_usage_events(10s));
    auto requests = collector.requests();
    ASSERT_EQ(requests.size(), i + 1);
    const auto& request = requests.back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/mp/collect");
    EXPECT_EQ(request.query, std::string("measurement_id=G-TEST123&api_secret=") + kSecret);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, cases[i].body);
  }
}

TEST_F(AnalyticsTest, AReasonIsSentWholeAndUnreadableBytesDoNotLoseTheEvent) {
  std::string long_reason(20000, 'r');
  track_feedback_failure(long_reason);
  track_feedback_failure("bad byte \xff here");
  ASSERT_TRUE(flush_usage_events(10s));
  auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Events go out side by side, so either may arrive first; the longer body is the one with the
  // 20000-character reason.
  if (requests[0].body.size() < requests[1].body.size()) std::swap(requests[0], requests[1]);  // any order
  EXPECT_THAT(requests[0].body, HasSubstr(long_reason));
  EXPECT_THAT(requests[1].body, HasSubstr("bad byte"));
}

TEST_F(AnalyticsTest, ErrorStatusesAreIgnored) {
  // Every reply is a 500, yet exactly two requests are expected, one per event.
  collector.set_default(testing::ScriptedReply{500, "<html>oops</html>", "text/html"});
  track_startup();
  track_startup();
  ASSERT_TRUE(flush_usage_events(10s));
  EXPECT_EQ(collector.requests().size(), 2u);
}

// The caller never waits for the network: with the collector holding every request the
// tracking calls still return, and what is held stays bounded; once it answers, the queued
// events go out.
TEST_F(AnalyticsTest, AStalledCollectorNeverHoldsTheCaller) {
  // The collector keeps every request unanswered until release().
  collector.hold();
  for (int i = 0; i < 500; ++i) track_command("/usage", "u1");
  ASSERT_TRUE(collector.wait_for_requests(1));
  // With every request held, a 50 ms flush cannot finish.
  EXPECT_FALSE(flush_usage_events(50ms));
  collector.release();
  ASSERT_TRUE(flush_usage_events(20s));
  auto sent = collector.requests().size();
  EXPECT_GE(sent, 2u);
  const UsageEventSender::Limits limits;
  // Out of the 500 events, at most the requests in flight plus the queue's capacity were sent.
  EXPECT_LE(sent, limits.max_in_flight + limits.queue_capacity);  // the rest were dropped
}

// Releases a collector's stalled requests when the test ends, however it ends, before the
// collector itself goes.
struct Unstall {
  std::promise<void> promise;
  // A shared future, so the request hook can hold a copy that outlives this object.
  std::shared_future<void> future = promise.get_future().share();
  // Setting the value here, even after an early return from a failed assertion, frees the stalled
  // hook before the collector goes.
  ~Unstall() { promise.set_value(); }
};

using Clock = std::chrono::steady_clock;

// Events are sent side by side: one the collector never answers holds up only itself.
TEST_F(AnalyticsTest, EventsAfterAStallStillArrive) {
  Unstall unstall;
  // The hook keeps its own handles: it may still be waking up when the test's are gone.
  auto seen = std::make_shared<std::atomic<int>>(0);
  collector.on_request([stalled = unstall.future, seen](const testing::RecordedRequest&) {
    // Only the first request waits; seen counts every request, so the other five pass at once.
    if ((*seen)++ == 0) stalled.wait();
  });
  UsageEventSender sender;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(sender.push("dc_event_" + std::to_string(i), std::nullopt, {}));
  // Well within the first event's 10-second time-out.
  ASSERT_TRUE(collector.wait_for_requests(6, 3s)) << collector.requests().size() << " of 6 arrived";
  std::set<std::string> bodies;
  for (const auto& request : collector.requests()) bodies.insert(request.body);
  EXPECT_EQ(bodies.size(), 6u);

  const auto quitting = Clock::now();
  // Close gives 200 ms of grace and must not wait for the first event, which is still stalled.
  sender.close(200ms);
  const auto took = Clock::now() - quitting;
  EXPECT_LT(took, 1s) << "quitting waited for the stalled event";
  EXPECT_FALSE(sender.push("dc_late", std::nullopt, {})) << "closed";
}

// A full set of stalled slots and a full queue is the one case in which an event is lost.
TEST_F(AnalyticsTest, DropsOnlyWhenEverySlotIsStalledAndTheQueueIsFull) {
  collector.hold();
  UsageEventSender::Limits limits;
  limits.max_in_flight = 3;
  limits.queue_capacity = 10;
  UsageEventSender sender(limits);
  // Three pushes fill the 3 slots, the next 10 fill the queue, and the 4 after that are refused; 3
  // + 10 = 13 requests reach the collector.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.push("dc_first", std::nullopt, {}));
  ASSERT_TRUE(collector.wait_for_requests(3, 5s)) << "the three went out together";
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(sender.push("dc_queued", std::nullopt, {})) << i;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(sender.push("dc_dropped", std::nullopt, {})) << i;
  // All three requests are held, so nothing drains within 50 ms.
  EXPECT_FALSE(sender.flush(50ms));
  collector.release();
  ASSERT_TRUE(sender.flush(10s));
  EXPECT_EQ(collector.requests().size(), 13u);
  EXPECT_TRUE(sender.push("dc_after", std::nullopt, {})) << "room again once the collector answers";
  ASSERT_TRUE(sender.flush(10s));
}

// A stalled event is given up after its time-out and frees its slot for the next.
TEST(AnalyticsStalled, EachEventGivesUpAfterItsTimeOut) {
  // In this mode the listener accepts connections and never answers them, so only the sender's
  // time-out ends a request.
  testing::SilentListener stalled(testing::SilentListener::Mode::stall);
  replace_settings_for_testing(collector_settings(stalled.url()));
  UsageEventSender::Limits limits;
  limits.max_in_flight = 2;
  limits.timeout = 300ms;
  UsageEventSender sender(limits);
  const auto started = Clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sender.push("dc_event", std::nullopt, {}));
  ASSERT_TRUE(sender.flush(10s));
  // Four events over two slots make two rounds of 300 ms each, so at least 600 ms pass.
  EXPECT_GE(Clock::now() - started, 2 * limits.timeout) << "two rounds of two";
  EXPECT_EQ(stalled.connections(), 4);
}

TEST(AnalyticsStalled, QuittingWithEverySlotStalledIsQuick) {
  testing::SilentListener stalled(testing::SilentListener::Mode::stall);
  replace_settings_for_testing(collector_settings(stalled.url()));
  UsageEventSender sender;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(sender.push("dc_event", std::nullopt, {}));
  // Waits up to 200 × 10 ms for the connections; the test expects the default limits to put four
  // requests in flight at once.
  for (int i = 0; i < 200 && stalled.connections() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(stalled.connections(), 4);
  const auto quitting = Clock::now();
  sender.close(200ms);
  const auto took = Clock::now() - quitting;
  // Close waits out its full 200 ms grace because no request finishes; 190 ms leaves room for
  // timer slack.
  EXPECT_GE(took, 190ms) << "the grace was not given";
  EXPECT_LT(took, 1s);
}

// First in the file: the "off" notice is logged once per process.
TEST(AnalyticsLog, TheSecretNeverReachesTheLog) {
  testing::TempDir dir;
  Settings s = collector_settings("");
  s.LOG_FILE = (dir.path() / "drovik.log").string();
  RecordingService failing;
  failing.set_default(testing::ScriptedReply{403, std::string("{\"error\":\"bad secret ") + kSecret + "\"}"});

  get_logger("analytics");  // made before setup, so setup gives it the debug level
  // Two failing paths, a 403 whose body echoes the secret and a refused connection; neither may
  // write the secret to the log.
  for (const std::string& url : {failing.url(), testing::refused_url()}) {
    s.ANALYTICS_BASE_URL = url;
    replace_settings_for_testing(s);
    setup_logging("debug");
    track_startup();
    track_login_failure("reason");
    ASSERT_TRUE(flush_usage_events(15s));
  }
  // Switched off: the one debug line says so, without any value.
  s.GA_MEASUREMENT_ID.clear();
  replace_settings_for_testing(s);
  // Two events while switched off, and the notice must still appear only once.
  track_startup();
  track_startup();
  // Flushes every logger so that the file holds all its lines before it is read.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });

  std::string log = read_file(s.LOG_FILE);
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));
  EXPECT_THAT(log, HasSubstr("Usage events are off"));
  // find and rfind agree only when the notice occurs once, given that the line before finds it.
  EXPECT_EQ(log.find("Usage events are off"), log.rfind("Usage events are off"));  // once
}

TEST(AnalyticsOff, NothingIsSentWithoutMeasurementIdOrSecret) {
  RecordingService collector;
  // Pass 0 clears the measurement id and pass 1 the secret; either alone must stop all sending,
  // the direct send included.
  for (int missing = 0; missing < 2; ++missing) {
    Settings s = collector_settings(collector.url());
    (missing == 0 ? s.GA_MEASUREMENT_ID : s.GA_API_SECRET).clear();
    replace_settings_for_testing(s);
    track_startup();
    track_login_failure("x");
    send_to_google_analytics("dc_direct");
    ASSERT_TRUE(flush_usage_events(5s));
  }
  EXPECT_TRUE(collector.requests().empty());
}

TEST(AnalyticsUnreachable, TheCallerSeesNothing) {
  testing::SilentListener hangs_up(testing::SilentListener::Mode::hang_up);
  // A refused connection and a listener that hangs up: both failures must stay inside the sender.
  for (const std::string& url : {testing::refused_url(), hangs_up.url()}) {
    replace_settings_for_testing(collector_settings(url));
    EXPECT_NO_THROW(send_to_google_analytics("dc_direct", "u1", {{"reason", "r"}}));
    EXPECT_NO_THROW(track_goal_failure("u1", "r"));
    ASSERT_TRUE(flush_usage_events(15s));
  }
  // Both events of the hang-up pass reached the listener, so they were attempted, not skipped.
  EXPECT_GE(hangs_up.connections(), 2);
}

}  // namespace
}  // namespace drovik
