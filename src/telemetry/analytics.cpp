#include "telemetry/analytics.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <spdlog/logger.h>

#include "base/env.h"
#include "base/http.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/text.h"

namespace drovik {
namespace {

// How long quitting lets queued and in-flight events go out when main did not close the
// sender itself (the "/quit" event is usually among them).
constexpr std::chrono::milliseconds kExitGrace{200};
// Abandoning a transfer only closes its socket; this bounds the wait for the thread to do it.
constexpr std::chrono::milliseconds kLetGoLimit{200};
// The sender sleeps at most this long between looks at its transfers; wakeups end it early.
constexpr int kPollLimitMs = 1000;

struct Event {
  std::string name;
  std::optional<std::string> user_id;
  EventParams params;
};

bool configured() { return !settings().GA_MEASUREMENT_ID.empty() && !settings().GA_API_SECRET.empty(); }

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One POST whose answer is ignored, ready for curl_easy_perform or a multi handle. The
// strings live as long as the transfer: libcurl reads them while it sends.
struct Transfer {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{nullptr, curl_easy_cleanup};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr, curl_slist_free_all};
  std::string url;
  std::string body;
};

// Null when usage events are off or the transfer cannot be set up. Settings and the secret
// are read here, when the event goes out.
std::unique_ptr<Transfer> make_transfer(const Event& event, const UsageEventSender::Limits& limits) {
  if (!configured()) return nullptr;
  const Settings& s = settings();
  std::string base = s.ANALYTICS_BASE_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();

  Json item = Json::object();
  item["name"] = event.name;
  item["params"] = Json::object();
  for (const auto& [name, value] : event.params) item["params"][name] = value;
  Json payload = Json::object();
  payload["client_id"] = "drovik_console";
  payload["events"] = Json::array();
  payload["events"].push_back(std::move(item));
  if (event.user_id) payload["user_id"] = *event.user_id;

  auto transfer = std::make_unique<Transfer>();
  // The secret travels in the query, as the collector requires; nothing here logs or
  // reports the address.
  transfer->url = base + "/mp/collect?measurement_id=" + url_encode(s.GA_MEASUREMENT_ID) +
                  "&api_secret=" + url_encode(s.GA_API_SECRET);
  transfer->body = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  transfer->easy.reset(curl_easy_init());
  transfer->headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!transfer->easy || !transfer->headers) return nullptr;
  CURL* h = transfer->easy.get();
  curl_easy_setopt(h, CURLOPT_URL, transfer->url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, transfer->body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, transfer->headers.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.CA_BUNDLE.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, s.CA_BUNDLE.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  // Each event on a connection of its own, closed when it ends: nothing idles in a cache
  // between events, in this process or at the collector.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  return transfer;
}

}  // namespace

// The queue and the count of transfers in flight are shared under `mutex`; the transfers
// themselves belong to the sender thread. `multi` is set before the thread starts and
// cleared by it, under the mutex, so a wakeup never reaches a handle that is gone.
struct UsageEventSender::State {
  explicit State(Limits limits) : limits(limits) {}

  const Limits limits;
  std::mutex mutex;
  std::condition_variable changed;  // the queue, the count in flight or the thread's end
  std::deque<Event> queue;
  std::size_t in_flight = 0;
  bool started = false;
  bool closed = false;
  bool ended = false;
  CURLM* multi = nullptr;
  std::thread thread;

  bool idle() const { return queue.empty() && in_flight == 0; }
  void wake() {
    if (multi) curl_multi_wakeup(multi);
  }

  // With the mutex held.
  bool start() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
    multi = curl_multi_init();
    if (!multi) return false;
    try {
      thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      curl_multi_cleanup(multi);
      multi = nullptr;
      return false;
    }
    started = true;
    return true;
  }

  void run() {
    std::map<CURL*, std::unique_ptr<Transfer>> active;
    for (;;) {
      std::vector<Event> starting;
      {
        std::lock_guard lock(mutex);
        if (closed) break;
        while (in_flight < limits.max_in_flight && !queue.empty()) {
          starting.push_back(std::move(queue.front()));
          queue.pop_front();
          ++in_flight;
        }
      }
      std::size_t finished = 0;
      for (const Event& event : starting) {
        std::unique_ptr<Transfer> transfer;
        try {
          transfer = make_transfer(event, limits);
        } catch (const std::exception& error) {
          // A lost event is not worth a message or a retry; the reason never holds the secret.
          get_logger("analytics")->debug("a usage event could not be prepared: {}", escape_controls(error.what()));
        }
        if (transfer && curl_multi_add_handle(multi, transfer->easy.get()) == CURLM_OK) {
          CURL* easy = transfer->easy.get();
          active.emplace(easy, std::move(transfer));
        } else {
          ++finished;
        }
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;  // read before the removal frees the message
        curl_multi_remove_handle(multi, easy);
        active.erase(easy);  // the answer, whatever it was, is ignored
        ++finished;
      }
      if (finished > 0) {
        std::lock_guard lock(mutex);
        in_flight -= finished;
        changed.notify_all();
        continue;  // free slots: take the next events before sleeping
      }
      curl_multi_poll(multi, nullptr, 0, kPollLimitMs, nullptr);
    }
    // Closed: let go of every transfer still under way.
    for (auto& [easy, transfer] : active) curl_multi_remove_handle(multi, easy);
    active.clear();
    std::lock_guard lock(mutex);
    curl_multi_cleanup(multi);
    multi = nullptr;
    in_flight = 0;
    ended = true;
    changed.notify_all();
  }
};

UsageEventSender::UsageEventSender() : UsageEventSender(Limits{}) {}

UsageEventSender::UsageEventSender(Limits limits) : state_(std::make_shared<State>(limits)) {}

UsageEventSender::~UsageEventSender() {
  close(std::chrono::milliseconds(0));
  if (state_->thread.joinable()) state_->thread.join();
}

bool UsageEventSender::push(std::string event_name, std::optional<std::string> user_id, EventParams params) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.closed) return false;
  // Events in flight free their slots for queued ones at once, so this is full only when
  // every slot is taken and the queue is full.
  if (s.queue.size() + s.in_flight >= s.limits.queue_capacity + s.limits.max_in_flight) return false;
  if (!s.started && !s.start()) return false;
  s.queue.push_back(Event{std::move(event_name), std::move(user_id), std::move(params)});
  s.wake();
  return true;
}

bool UsageEventSender::flush(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, limit, [&] { return s.idle() || s.ended; }) && s.idle();
}

void UsageEventSender::close(std::chrono::milliseconds grace) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.closed) return;
  if (s.started) s.changed.wait_for(lock, grace, [&] { return s.idle(); });
  s.closed = true;
  s.queue.clear();
  s.wake();
  if (s.started) s.changed.wait_for(lock, kLetGoLimit, [&] { return s.ended; });
  // An ended thread only has to return: join it now, since the process's sender is never
  // destroyed and a thread nobody joins is leaked.
  if (s.ended && s.thread.joinable()) {
    std::thread ended = std::move(s.thread);
    lock.unlock();
    ended.join();
  }
}

namespace {

// Never destroyed: events may be tracked until the very end of the process.
UsageEventSender& process_sender() {
  static auto* sender = new UsageEventSender;
  return *sender;
}

void schedule(std::string name, const std::optional<std::string>& user_id, EventParams params = {}) {
  try {
    if (!configured()) {
      static std::once_flag told;
      std::call_once(told, [] {
        get_logger("analytics")->debug("Usage events are off: no measurement id or API secret is configured.");
      });
      return;
    }
    if (process_sender().push(std::move(name), user_id, std::move(params))) {
      // Registered after the TLS library's own exit handler, so it runs first: the sender
      // lets go of its connections while the library still stands.
      static const bool closed_at_exit = (std::atexit([] { process_sender().close(kExitGrace); }), true);
      (void)closed_at_exit;
    }
  } catch (const std::exception& error) {
    // Reporting usage must never disturb the caller.
    get_logger("analytics")->debug("a usage event was not queued: {}", escape_controls(error.what()));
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
  try {
    std::unique_ptr<Transfer> transfer = make_transfer(Event{event_name, user_id, params}, UsageEventSender::Limits{});
    if (transfer) curl_easy_perform(transfer->easy.get());  // the answer is ignored
  } catch (const std::exception& error) {
    get_logger("analytics")->debug("a usage event could not be sent: {}", escape_controls(error.what()));
  }
}

bool flush_usage_events(std::chrono::milliseconds limit) { return process_sender().flush(limit); }

void close_usage_events(std::chrono::milliseconds grace) { process_sender().close(grace); }

void track_startup() { schedule("dc_startup", std::nullopt); }
void track_command(const std::string& command, const std::optional<std::string>& user_id) {
  schedule("dc_cmd_" + sanitise_command(command), user_id);
}
void track_login_success(const std::optional<std::string>& user_id) { schedule("dc_login_success", user_id); }
void track_login_failure(const std::string& reason) { schedule("dc_login_fail", std::nullopt, reason_param(reason)); }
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
