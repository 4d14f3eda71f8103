#include "telemetry/analytics.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <spdlog/logger.h>

#include "base/env.h"
#include "base/http.h"
#include "base/json.h"
#include "base/logger.h"

namespace drovik {
namespace {

constexpr std::size_t kQueueCapacity = 100;
constexpr std::chrono::seconds kConnectLimit{5};
constexpr std::chrono::seconds kTotalLimit{10};
// How long the process may linger at exit for events still queued (the "/quit" event).
constexpr std::chrono::milliseconds kExitGrace{300};
// libcurl polls a cancelled transfer at least once a second.
constexpr std::chrono::milliseconds kAbortWait{1500};

struct Event {
  std::string name;
  std::optional<std::string> user_id;
  EventParams params;
};

bool configured() { return !settings().GA_MEASUREMENT_ID.empty() && !settings().GA_API_SECRET.empty(); }

int abort_when_cancelled(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One POST whose answer is ignored. Unlike http_send it can be abandoned half-way: at exit
// the sender must let go of its connection before the TLS library is torn down.
void post_event(const std::string& url, const std::string& body, const std::atomic<bool>& cancel) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectLimit).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kTotalLimit).count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings().CA_BUNDLE.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings().CA_BUNDLE.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abort_when_cancelled);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&cancel));
  curl_easy_perform(h);
}

void send_event(const std::string& event_name, const std::optional<std::string>& user_id,
                const EventParams& params, const std::atomic<bool>& cancel) {
  if (!configured()) return;
  const Settings& s = settings();
  std::string base = s.ANALYTICS_BASE_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();

  Json event = Json::object();
  event["name"] = event_name;
  event["params"] = Json::object();
  for (const auto& [name, value] : params) event["params"][name] = value;
  Json payload = Json::object();
  payload["client_id"] = "drovik_console";
  payload["events"] = Json::array();
  payload["events"].push_back(std::move(event));
  if (user_id) payload["user_id"] = *user_id;

  // The secret travels in the query, as the collector requires; nothing here logs or
  // reports the address.
  std::string url = base + "/mp/collect?measurement_id=" + url_encode(s.GA_MEASUREMENT_ID) +
                    "&api_secret=" + url_encode(s.GA_API_SECRET);
  post_event(url, payload.dump(-1, ' ', false, Json::error_handler_t::replace), cancel);
}

// One sender thread works through a bounded queue, so a burst of events (or a dead
// collector) never blocks a caller and never grows without limit. The thread is detached
// and the queue is never destroyed, so neither holds the process at exit. At exit (an
// atexit handler registered after the TLS library's own, so it runs first) queued events
// get a short grace, then the transfer in flight is abandoned and the thread stops.
class EventQueue {
 public:
  void push(Event event) {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= kQueueCapacity) return;  // a lost event is not retried
    if (!started_) {
      if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error&) {
        return;
      }
      std::atexit([] { event_queue().close(); });
      started_ = true;
    }
    queue_.push_back(std::move(event));
    wake_.notify_one();
  }

  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return queue_.empty() && !busy_; });
  }

  void close() {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, kExitGrace, [this] { return queue_.empty() && !busy_; });
    closed_ = true;
    cancel_ = true;
    queue_.clear();
    wake_.notify_all();
    idle_.wait_for(lock, kAbortWait, [this] { return !busy_; });
  }

  static EventQueue& event_queue() {
    static EventQueue* queue = new EventQueue;  // outlives every static destructor
    return *queue;
  }

 private:
  void run() {
    for (;;) {
      Event event;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (closed_) return;
        event = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
      }
      try {
        send_event(event.name, event.user_id, event.params, cancel_);
      } catch (...) {
        // Lost events stay out of sight; the error's text is left out, as the request's
        // address carries the API secret.
        get_logger("analytics")->debug("usage event {} was lost", event.name);
      }
      {
        std::lock_guard lock(mutex_);
        busy_ = false;
      }
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Event> queue_;
  std::atomic<bool> cancel_{false};
  bool started_ = false;
  bool busy_ = false;
  bool closed_ = false;
};

EventQueue& event_queue() { return EventQueue::event_queue(); }

void schedule(std::string name, const std::optional<std::string>& user_id, EventParams params = {}) {
  try {
    if (!configured()) {
      static std::once_flag told;
      std::call_once(told, [] {
        get_logger("analytics")->debug("Usage events are off: no measurement id or API secret is configured.");
      });
      return;
    }
    event_queue().push({std::move(name), user_id, std::move(params)});
  } catch (...) {
    // Reporting usage must never disturb the caller.
    get_logger("analytics")->debug("a usage event could not be queued");
  }
}

EventParams reason_param(const std::string& reason) { return {{"reason", reason}}; }

}  // namespace

std::string sanitise_command(std::string_view command) {
  std::string cleaned;
  for (char c : command) {
    if (c == '-') c = '_';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') cleaned += c;
  }
  return cleaned;
}

void send_to_google_analytics(const std::string& event_name, const std::optional<std::string>& user_id,
                              const EventParams& params) {
  static const std::atomic<bool> kNeverCancelled{false};
  try {
    send_event(event_name, user_id, params, kNeverCancelled);
  } catch (...) {
    // A lost event is not worth a message or a retry; the error's text is left out, as the
    // request's address carries the API secret.
    get_logger("analytics")->debug("usage event {} was lost", event_name);
  }
}

bool flush_usage_events(std::chrono::milliseconds limit) { return event_queue().flush(limit); }

void track_startup() { schedule("dc_startup", std::nullopt); }
void track_command(const std::string& command, const std::optional<std::string>& user_id) {
  schedule("dc_cmd_" + sanitise_command(command), user_id);
}
void track_login_success(const std::optional<std::string>& user_id) { schedule("dc_login_success", user_id); }
void track_login_failure(const std::string& reason) {
  schedule("dc_login_fail", std::nullopt, reason_param(reason));
}
void track_feedback_success(const std::optional<std::string>& user_id) { schedule("dc_feedback_success", user_id); }
void track_feedback_failure(const std::string& reason) {
  schedule("dc_feedback_fail", std::nullopt, reason_param(reason));
}
void track_init_success(const std::optional<std::string>& user_id) { schedule("dc_init_success", user_id); }
void track_init_failure(const std::optional<std::string>& user_id, const std::string& reason) {
  schedule("dc_init_fail", user_id, reason_param(reason));
}
void track_goal_success(const std::optional<std::string>& user_id) { schedule("dc_goal_success", user_id); }
void track_goal_failure(const std::optional<std::string>& user_id, const std::string& reason) {
  schedule("dc_goal_fail", user_id, reason_param(reason));
}

}  // namespace drovik
