#include "base/http.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#ifndef _WIN32
#include <fcntl.h>
#endif

#include "base/cancelled.h"
#include "base/env.h"
#include "base/text.h"

namespace drovik {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t on_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* out) {
  std::string_view line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    static_cast<Headers*>(out)->emplace_back(std::move(name), std::string(value));
  }
  return size * count;
}

// The address without its query and fragment: safe to show and log.
std::string without_query(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

// libcurl calls this about once a second while it waits, and at every transfer.
int on_progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

// The sends of one request. libcurl asks before every one, including a send it makes again
// by itself after a kept-alive connection closed without any answer.
struct Sends {
  bool may_resend = true;
  int made = 0;
  bool refused = false;
};

int before_send(void* data, char*, char*, int, int) {
  auto* sends = static_cast<Sends*>(data);
  if (++sends->made > 1 && !sends->may_resend) {
    sends->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// DNS answers and TLS sessions, shared by every thread's handle. Connections are not shared:
// libcurl does not support one connection cache used by concurrent threads.
class SharedCaches {
 public:
  SharedCaches() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* get() const { return share_; }

 private:
  static std::mutex& mutex_for(curl_lock_data data, void* self) {
    auto& mutexes = static_cast<SharedCaches*>(self)->mutexes_;
    return mutexes[static_cast<std::size_t>(data) % mutexes.size()];
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) { mutex_for(data, self).lock(); }
  static void unlock(CURL*, curl_lock_data data, void* self) { mutex_for(data, self).unlock(); }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

CURLSH* shared_caches() {
  // Never freed: handles of threads that end after static destruction still point at it.
  static SharedCaches* caches = new SharedCaches();
  return caches->get();
}

// One transfer handle per thread, always run on the thread's own multi handle: the multi
// handle keeps the idle connections between transfers (a handle may serve only one transfer
// at a time), and a stop can wake its wait at once.
class ThreadHandle {
 public:
  ~ThreadHandle() {
    if (multi_) curl_multi_cleanup(multi_);
    if (easy_) curl_easy_cleanup(easy_);
  }
  bool ready() {
    if (!easy_) easy_ = curl_easy_init();
    if (!multi_) {
      multi_ = curl_multi_init();
      if (multi_) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnectionsPerThread);
    }
    return easy_ && multi_;
  }
  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }

 private:
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
};

// Options and the buffers they point at belong to one request; the connections stay.
struct ResetAfterUse {
  CURL* handle;
  ~ResetAfterUse() { curl_easy_reset(handle); }
};

// A connection kept open must not leak into the child processes the application starts.
int close_on_exec(void*, curl_socket_t socket, curlsocktype) {
#ifndef _WIN32
  fcntl(socket, F_SETFD, fcntl(socket, F_GETFD) | FD_CLOEXEC);
#endif
  return CURL_SOCKOPT_OK;
}

std::optional<double> parse_number(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// Runs the transfer on the thread's multi handle. curl_easy_perform would look at the
// progress callback only about once a second while an answer is awaited, too slow for a
// quit; here the stop wakes the wait at once and the transfer is abandoned.
CURLcode perform(ThreadHandle& handle, const std::stop_token& stop) {
  CURLM* multi = handle.multi();
  if (curl_multi_add_handle(multi, handle.easy()) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  {
    std::optional<std::stop_callback<std::function<void()>>> wake;
    if (stop.stop_possible()) wake.emplace(stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left))
          if (message->msg == CURLMSG_DONE) result = message->data.result;
        break;
      }
      if (stop.stop_requested()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  curl_multi_remove_handle(multi, handle.easy());
  return result;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return {};
}

HttpResponse http_send(const HttpRequest& request) {
  global_init_once();
  for (const auto& [name, value] : request.headers)
    if (!is_safe_header_value(name) || !is_safe_header_value(value))
      throw std::invalid_argument("header " + name + " holds a line break");

  thread_local ThreadHandle thread_handle;
  if (!thread_handle.ready()) throw HttpTransportError("could not create an HTTP client");
  CURL* h = thread_handle.easy();

  struct curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers)
    header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(header_list, curl_slist_free_all);

  HttpResponse response;
  Sends sends;
  sends.may_resend = request.resend_on_dead_connection;
  char error_text[CURL_ERROR_SIZE] = {0};
  ResetAfterUse reset{h};  // last: reset before the buffers above go
  curl_easy_setopt(h, CURLOPT_SHARE, shared_caches());
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, close_on_exec);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!request.body.empty() || request.method == "POST" || request.method == "PATCH" || request.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A stop must not wait for a name lookup that never answers (libcurl would join its lookup
  // thread, about ten seconds with the system's resolver defaults): the thread is left to end
  // on its own.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings().CA_BUNDLE.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings().CA_BUNDLE.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, before_send);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &sends);

  if (request.stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&request.stop));
  }

  if (request.stop.stop_requested()) throw OperationCancelled{};
  CURLcode code = perform(thread_handle, request.stop);
  if (code == CURLE_ABORTED_BY_CALLBACK && request.stop.stop_requested()) throw OperationCancelled{};
  if (code == CURLE_ABORTED_BY_CALLBACK && sends.refused)
    throw HttpTransportError("the kept-alive connection closed without an answer (" + request.method + " " +
                             without_query(request.url) + ")");
  if (code != CURLE_OK) {
    // The request went out when bytes of it did; a connect that ran out of time sent none.
    long sent = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent);
    bool timed_out = code == CURLE_OPERATION_TIMEDOUT && sent > 0;
    // curl's own text may quote the URL; give only the code's description and the bare address.
    throw HttpTransportError(
        std::string(curl_easy_strerror(code)) + " (" + request.method + " " + without_query(request.url) + ")",
        timed_out);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

const HttpResponse& raise_for_status(const HttpResponse& response, std::string_view what) {
  if (!response.ok())
    throw HttpStatusError(response.status, response.body,
                          "HTTP " + std::to_string(response.status) + " from " + std::string(what));
  return response;
}

std::optional<double> retry_after_seconds(const HttpResponse& response) {
  if (auto milliseconds = parse_number(response.header("retry-after-ms"))) return *milliseconds / 1000.0;
  std::string after = response.header("retry-after");
  if (auto seconds = parse_number(after)) return seconds;
  if (after.empty()) return std::nullopt;
  std::time_t at = curl_getdate(after.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  return std::difftime(at, std::time(nullptr));
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += url_encode(key);
    out += '=';
    out += url_encode(value);
  }
  return out;
}

bool is_safe_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace drovik
