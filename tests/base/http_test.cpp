// The HTTP client against a loopback server: connections kept alive and reused, a reused
// handle that carries nothing over from the request before, and the Retry-After headers.

#include "base/http.h"

#include <dlfcn.h>
#include <netdb.h>

#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/work_pool.h"
#include "hang_up_server.h"
#include "loopback_server.h"

// A name whose lookup never answers, as with a resolver whose server is silent: this
// process's getaddrinfo (which libcurl calls on a lookup thread of its own) holds it until
// the test releases it, and passes every other name to the system's.
namespace silent_lookup {
constexpr const char* kName = "lookup-never-answers.invalid";
std::mutex mutex;
std::condition_variable changed;
bool entered = false;
bool released = false;
}  // namespace silent_lookup

extern "C" int getaddrinfo(const char* __restrict node, const char* __restrict service,
                           const struct addrinfo* __restrict hints, struct addrinfo** __restrict result) {
  if (node && std::string_view(node) == silent_lookup::kName) {
    std::unique_lock lock(silent_lookup::mutex);
    silent_lookup::entered = true;
    silent_lookup::changed.notify_all();
    silent_lookup::changed.wait_for(lock, std::chrono::seconds(60), [] { return silent_lookup::released; });
    return EAI_AGAIN;
  }
  using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto system_lookup = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return system_lookup(node, service, hints, result);
}

namespace drovik {
namespace {

// Counts the connections it accepted by the client ports they came from.
class CountingServer {
 public:
  explicit CountingServer(std::size_t exchanges_per_connection = 1000) {
    loopback_.server.set_keep_alive_max_count(exchanges_per_connection);
    loopback_.server.Get("/echo", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        ports_.insert(request.remote_port);
        ++requests_;
        last_headers_ = request.headers;
      }
      response.set_content("body", "text/plain");
    });
    loopback_.start(/*keep_alive=*/true);
  }

  std::string url() const { return loopback_.url() + "/echo"; }
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return ports_.size();
  }
  std::size_t requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool last_had(const std::string& header) const {
    std::lock_guard lock(mutex_);
    return last_headers_.count(header) > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::set<int> ports_;
  std::size_t requests_ = 0;
  httplib::Headers last_headers_;
  testing::LoopbackServer loopback_;  // last: stops before the state its handler uses goes
};

HttpResponse get(const std::string& url, Headers headers = {}, const std::string& method = "GET") {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  return http_send(request);
}

// Requests run on threads of their own: a thread's idle connections close when it ends, so
// the server never waits on one at its stop.
void on_threads(std::size_t threads, std::size_t requests_each, const std::string& url) {
  std::vector<std::thread> running;
  for (std::size_t t = 0; t < threads; ++t)
    running.emplace_back([&] {
      for (std::size_t i = 0; i < requests_each; ++i) EXPECT_EQ(get(url).body, "body");
    });
  for (std::thread& thread : running) thread.join();
}

TEST(HttpConnections, OneConnectionPerThreadCarriesAllItsRequests) {
  struct Case {
    const char* name;
    std::size_t threads;
    std::size_t requests_each;
  };
  for (const Case& c : {Case{"sequential", 1, 12}, Case{"concurrent", 6, 8}}) {
    SCOPED_TRACE(c.name);
    CountingServer server;
    on_threads(c.threads, c.requests_each, server.url());
    EXPECT_EQ(server.requests(), c.threads * c.requests_each);
    EXPECT_EQ(server.connections(), c.threads);
  }
}

TEST(HttpConnections, AConnectionTheServerClosedIsReplacedUnnoticed) {
  CountingServer server(3);  // the server ends each connection after three exchanges
  on_threads(1, 7, server.url());
  EXPECT_EQ(server.requests(), 7u);
  EXPECT_EQ(server.connections(), 3u);
}

TEST(HttpConnections, AReusedHandleCarriesNothingOverFromTheRequestBefore) {
  CountingServer server;
  std::thread([&] {
    get(server.url(), {{"X-Once", "1"}});
    EXPECT_TRUE(server.last_had("X-Once"));
    EXPECT_EQ(get(server.url()).body, "body");
    EXPECT_FALSE(server.last_had("X-Once")) << "headers of an earlier request";

    EXPECT_TRUE(get(server.url(), {}, "HEAD").body.empty());
    EXPECT_EQ(get(server.url()).body, "body") << "HEAD's no-body setting stayed";

    EXPECT_THROW(get("http://127.0.0.1:1/refused"), HttpTransportError);
    std::stop_source stop;
    stop.request_stop();
    HttpRequest cancelled;
    cancelled.url = server.url();
    cancelled.stop = stop.get_token();
    EXPECT_THROW(http_send(cancelled), OperationCancelled);
    EXPECT_EQ(get(server.url()).body, "body") << "after a failure and a cancellation";
  }).join();
  EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpConnections, AStopEndsAnExchangeOnAKeptConnection) {
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false, released = false;
  testing::LoopbackServer server;
  server.server.Get("/quick", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("quick", "text/plain");
  });
  server.server.Get("/held", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    arrived = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    response.set_content("late", "text/plain");
  });
  server.start(/*keep_alive=*/true);

  std::stop_source stop;
  std::thread client([&] {
    EXPECT_EQ(get(server.url() + "/quick").body, "quick");  // the connection the next one reuses
    HttpRequest held;
    held.url = server.url() + "/held";
    held.stop = stop.get_token();
    EXPECT_THROW(http_send(held), OperationCancelled);
    EXPECT_EQ(get(server.url() + "/quick").body, "quick");
  });
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived; });
  }
  stop.request_stop();
  client.join();
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
}

// libcurl sends a request again on a new connection, by itself, when a kept-alive connection
// closes without any answer. A request that must not go out twice unseen fails instead.
TEST(HttpConnections, AConnectionClosedWithoutAnAnswerIsResentOnlyWhereAllowed) {
  struct Case {
    const char* name;
    bool on_a_kept_connection;  // an answered request before it left the connection open
    bool resend_allowed;
    std::size_t sends;
  };
  const Case cases[] = {
      {"a new connection", false, true, 1},
      {"a kept connection, libcurl may resend", true, true, 2},
      {"a kept connection, libcurl may not resend", true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t answered = c.on_a_kept_connection ? 1 : 0;
    testing::HangUpServer server([answered](std::size_t nth) -> std::optional<std::string> {
      if (nth <= answered) return "{}";
      return std::nullopt;
    });
    std::thread([&] {  // a thread of its own: no connection of another case is reused
      HttpRequest request;
      request.method = "POST";
      request.url = server.url() + "/v1/answer";
      request.body = "{}";
      if (c.on_a_kept_connection) {
        EXPECT_EQ(http_send(request).status, 200);
      }
      request.resend_on_dead_connection = c.resend_allowed;
      try {
        http_send(request);
        ADD_FAILURE() << "answered";
      } catch (const HttpTransportError& e) {
        EXPECT_FALSE(e.timed_out);
        EXPECT_THAT(e.what(), ::testing::HasSubstr("(POST " + server.url() + "/v1/answer)"));
      }
    })
        .join();
    EXPECT_EQ(server.requests() - answered, c.sends);
  }
}

TEST(HttpConnections, AStopEndsARequestWhoseNameLookupNeverAnswers) {
  std::stop_source stop;
  std::promise<void> ended;
  std::future<void> ending = ended.get_future();
  std::thread client([&] {
    HttpRequest request;
    request.url = std::string("http://") + silent_lookup::kName + "/";
    request.connect_timeout = std::chrono::minutes(2);  // only the stop ends it
    request.stop = stop.get_token();
    EXPECT_THROW(http_send(request), OperationCancelled);
    ended.set_value();
  });
  {
    std::unique_lock lock(silent_lookup::mutex);
    EXPECT_TRUE(silent_lookup::changed.wait_for(lock, std::chrono::seconds(30), [] { return silent_lookup::entered; }))
        << "the lookup never started";
  }
  stop.request_stop();
  EXPECT_EQ(ending.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the request waited for the lookup after the stop";
  {
    std::lock_guard lock(silent_lookup::mutex);
    silent_lookup::released = true;
  }
  silent_lookup::changed.notify_all();
  client.join();
}

TEST(HttpRetryAfter, ReadsMillisecondsSecondsAndDates) {
  std::time_t in_an_hour = std::time(nullptr) + 3600;
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&in_an_hour));
  struct Case {
    Headers headers;
    std::optional<double> seconds;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"retry-after", "1"}}, 1.0},
      {{{"retry-after", "1.5"}}, 1.5},
      {{{"retry-after", "0"}}, 0.0},
      {{{"retry-after-ms", "250"}}, 0.25},
      {{{"retry-after-ms", "250"}, {"retry-after", "3"}}, 0.25},
      {{{"retry-after-ms", "soon"}, {"retry-after", "3"}}, 3.0},
      {{{"retry-after", "soon"}}, std::nullopt},
      {{{"retry-after", "2 seconds"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    HttpResponse response;
    response.headers = c.headers;
    EXPECT_EQ(retry_after_seconds(response), c.seconds) << (c.headers.empty() ? "" : c.headers.back().second);
  }
  HttpResponse dated;
  dated.headers = {{"retry-after", date}};
  std::optional<double> until = retry_after_seconds(dated);
  ASSERT_TRUE(until.has_value()) << date;
  EXPECT_NEAR(*until, 3600.0, 5.0);
}

}  // namespace
}  // namespace drovik
