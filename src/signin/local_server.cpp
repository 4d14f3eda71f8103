#include "signin/local_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "base/cancelled.h"
#include "base/digest.h"
#include "base/logger.h"
#include "base/nested_errors.h"
#include "base/text.h"
#include "base/utf8.h"
#include "signin/sign_in_page.h"

namespace drovik {
namespace {

using Clock = std::chrono::steady_clock;

// Never destroyed: the server's detached threads may still log while the process exits, after
// static destructors have run.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto* logger = new std::shared_ptr<spdlog::logger>(get_logger("web_signin"));
  return *logger;
}

// A request whose line and headers pass either limit is refused before more of it is kept:
// each open connection may hold this much at most. The size leaves room for the cookies
// that every local web application shares under "localhost".
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr std::size_t kMaxHeadLines = 100;
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// Requests reach the workers whole, so a few answer them all; only the sign-in record's
// account lookup takes longer than a moment.
constexpr std::size_t kConnectionWorkers = 16;
// Connections open at once, arriving or being answered: at most half of the descriptors the
// process may hold, so a flood leaves drovik its files and sockets.
constexpr std::size_t kMaxConnections = 1024;
// New connections taken per round of the front, so that those already open are read too.
constexpr int kAcceptsPerRound = 64;
// How long the front stops accepting when no descriptor is left and none can be freed.
constexpr std::chrono::milliseconds kAcceptPause{50};
constexpr int kListenBacklog = 512;

std::size_t connection_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  return std::clamp<std::size_t>(limit.rlim_cur / 2, 16, kMaxConnections);
}

void close_connection(int socket) {
  ::shutdown(socket, SHUT_RDWR);
  ::close(socket);
}

// One connection's socket, read under a deadline for the whole request, starting with what
// the front has read of it already. The library's own time-outs count per read, so a client
// that sends a byte now and then would hold a worker for as long as it liked.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int socket, std::string received, Clock::time_point deadline, std::chrono::milliseconds read_wait,
                 std::chrono::milliseconds write_wait)
      : socket_(socket),
        buffer_(std::move(received)),
        deadline_(deadline),
        read_wait_(read_wait),
        write_wait_(write_wait) {}

  bool is_readable() const override { return position_ < buffer_.size() || wait_readable(); }
  bool is_writable() const override { return wait_for(POLLOUT, Clock::now() + write_wait_); }

  ssize_t read(char* ptr, size_t size) override {
    if (position_ == buffer_.size()) {
      if (!wait_readable()) return -1;
      buffer_.resize(kReadChunk);
      ssize_t got = 0;
      do {
        got = ::recv(socket_, buffer_.data(), buffer_.size(), 0);
      } while (got < 0 && errno == EINTR);
      buffer_.resize(got > 0 ? static_cast<size_t>(got) : 0);
      position_ = 0;
      if (got <= 0) return got;
    }
    const size_t count = std::min(size, buffer_.size() - position_);
    std::memcpy(ptr, buffer_.data() + position_, count);
    position_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t sent = 0;
    do {
      sent = ::send(socket_, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(false, ip, port); }
  socket_t socket() const override { return socket_; }

 private:
  static constexpr size_t kReadChunk = 4096;

  bool wait_readable() const { return wait_for(POLLIN, std::min(Clock::now() + read_wait_, deadline_)); }

  bool wait_for(short events, Clock::time_point until) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd waiting{socket_, events, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready > 0) return true;
      if (ready == 0 || errno != EINTR) return false;
    }
  }

  void address_of(bool peer, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(socket_, any, &length) : ::getsockname(socket_, any, &length)) != 0) return;
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
      if (!::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return;
      port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
      if (!::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return;
      port = ntohs(v6->sin6_port);
    } else {
      return;
    }
    ip = text;
  }

  const int socket_;
  std::string buffer_;
  size_t position_ = 0;
  const Clock::time_point deadline_;
  const std::chrono::milliseconds read_wait_;
  const std::chrono::milliseconds write_wait_;
};

// The library's request handling without its listener: the front below hands each request
// in whole, and it is answered with one request per connection.
class RequestAnswerer final : public httplib::Server {
 public:
  bool answer(httplib::Stream& stream) {
    bool connection_closed = false;
    return process_request(stream, /*close_connection=*/true, connection_closed, nullptr);
  }
};

// A connection whose request line and headers are still arriving.
struct ArrivingRequest {
  int socket = -1;
  std::string received;
  std::size_t scanned = 0;  // where the line being received starts
  std::size_t lines = 0;
  bool head_complete = false;
  Clock::time_point deadline;  // for the whole request, its body included
  Clock::time_point idle_until;

  Clock::time_point give_up_at() const { return std::min(deadline, idle_until); }

  // Looks at the lines received since the last call. The head ends at the first empty line
  // after the request line, as the library reads it.
  void scan() {
    for (std::size_t end = received.find('\n', scanned); end != std::string::npos; end = received.find('\n', scanned)) {
      const bool empty_line = end - scanned == 1 && received[scanned] == '\r';
      scanned = end + 1;
      if (++lines > kMaxHeadLines) return;
      if (lines > 1 && empty_line) {
        head_complete = true;
        return;
      }
    }
  }
  bool too_large() const { return !head_complete && (received.size() >= kMaxHeadBytes || lines > kMaxHeadLines); }
};

// A listening socket on the loopback address of `family`, or nothing when the machine has
// no such address. Throws when the address exists but cannot be taken.
std::optional<int> listen_on_loopback(int family, int port) {
  const std::string name = (family == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
  const int socket = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket < 0) {
    if (errno == EAFNOSUPPORT) return std::nullopt;
    throw std::system_error(errno, std::system_category(), "cannot open a socket for " + name);
  }
  int error = 0;
  // Address reuse lets a new sign-in bind while the last one's connections close. Port reuse
  // stays off: with it another program could bind the same address and share the browser's
  // connections. The IPv6 socket takes [::1] only, never IPv4 addresses mapped into it.
  const int yes = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      (family == AF_INET6 && ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes) != 0)) {
    error = errno;
  } else if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) error = errno;
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) error = errno;
  }
  if (error == 0 && ::listen(socket, kListenBacklog) != 0) error = errno;
  if (error == 0) return socket;
  ::close(socket);
  if (error == EADDRNOTAVAIL) return std::nullopt;
  throw std::system_error(error, std::system_category(), "cannot bind " + name);
}

}  // namespace

// One sign-in's server. Its front, on the server thread, owns the listening sockets and reads
// the request line and headers of every connection in one poll loop, under the request's
// deadline and the head limits; only a whole head goes to a worker, which answers it through
// the library. A page or program that trickles bytes therefore holds no worker, and the
// browser's requests are answered however many such connections are open.
class LocalServer {
 public:
  explicit LocalServer(const LocalServerOptions& options)
      : port(options.port),
        request_deadline_(options.request_deadline),
        read_wait_(options.read_timeout),
        connection_limit_(connection_limit()) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::system_error(errno, std::system_category(), "cannot make the server's wake-up pipe");
  }
  ~LocalServer() {
    for (int socket : listeners_) ::close(socket);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  const int port;
  RequestAnswerer http;

  /// Listens on 127.0.0.1 and, where the machine has an IPv6 loopback, on [::1]: browsers
  /// try [::1] first for "localhost", so whoever held it would get the sign-in's requests.
  /// Throws std::system_error naming the address that could not be taken.
  void bind() {
    listeners_.push_back(listen_on_ipv4_loopback());
    try {
      if (std::optional<int> v6 = listen_on_loopback(AF_INET6, port)) {
        listeners_.push_back(*v6);
      } else {
        log()->debug("This machine has no IPv6 loopback: the sign-in listens on 127.0.0.1 only.");
      }
    } catch (...) {
      // The port is free again before the start hears of the failure.
      for (int socket : listeners_) ::close(socket);
      listeners_.clear();
      throw;
    }
  }

  /// Serves until stop(); on the server thread. Requests already handed to a worker are
  /// answered before it returns.
  void serve() {
    std::vector<std::thread> workers;
    try {
      for (std::size_t i = 0; i < kConnectionWorkers; ++i) workers.emplace_back([this] { work(); });
      run_front();
    } catch (...) {
      finish(workers);
      throw;
    }
    finish(workers);
  }

  /// Ends serve(), also one that has not begun yet. Any thread; never throws.
  void stop() {
    stopping_ = true;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
  }

  void mark_ended() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  bool wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return ended_; });
  }

 private:
  struct Ready {
    int socket;
    std::string received;
    Clock::time_point deadline;
  };

  int listen_on_ipv4_loopback() const {
    std::optional<int> socket = listen_on_loopback(AF_INET, port);
    if (!socket)
      throw std::system_error(EADDRNOTAVAIL, std::system_category(), "cannot bind 127.0.0.1:" + std::to_string(port));
    return *socket;
  }

  void run_front() {
    std::vector<ArrivingRequest> arriving;
    std::vector<pollfd> polled;
    Clock::time_point accept_paused_until{};
    while (!stopping_) {
      const Clock::time_point now = Clock::now();
      const bool accepting = now >= accept_paused_until;
      Clock::time_point next = now + std::chrono::seconds(1);
      if (!accepting) next = std::min(next, accept_paused_until);
      polled.clear();
      polled.push_back({wake_[0], POLLIN, 0});
      for (int socket : listeners_) polled.push_back({socket, static_cast<short>(accepting ? POLLIN : 0), 0});
      for (const ArrivingRequest& request : arriving) {
        polled.push_back({request.socket, POLLIN, 0});
        next = std::min(next, request.give_up_at());
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      if (::poll(polled.data(), polled.size(), static_cast<int>(std::max<std::int64_t>(0, wait.count()))) < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        for (const ArrivingRequest& request : arriving) close_connection(request.socket);
        throw std::system_error(error, std::system_category(), "poll");
      }
      if (polled[0].revents != 0) break;

      // The connections already open first: their requests began before any new one.
      const Clock::time_point read_at = Clock::now();
      const std::size_t first = 1 + listeners_.size();
      std::size_t kept = 0;
      for (std::size_t i = 0; i < arriving.size(); ++i) {
        ArrivingRequest& request = arriving[i];
        const bool open = polled[first + i].revents != 0 ? advance(request, read_at) : read_at < request.give_up_at();
        if (!open && request.socket >= 0) close_connection(request.socket);
        if (open && kept != i) arriving[kept] = std::move(request);
        if (open) ++kept;
      }
      arriving.resize(kept);

      for (std::size_t i = 0; i < listeners_.size(); ++i)
        if ((polled[1 + i].revents & POLLIN) != 0 && !accept_from(listeners_[i], arriving))
          accept_paused_until = Clock::now() + kAcceptPause;
    }
    for (const ArrivingRequest& request : arriving) close_connection(request.socket);
  }

  // Takes the listener's waiting connections; false when no descriptor was left for them.
  bool accept_from(int listener, std::vector<ArrivingRequest>& arriving) {
    for (int taken = 0; taken < kAcceptsPerRound; ++taken) {
      if (arriving.size() + handed_over_ >= connection_limit_ && !drop_oldest(arriving)) return false;
      const int socket = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (socket < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return drop_oldest(arriving);
        return true;  // none left waiting
      }
      ArrivingRequest request;
      request.socket = socket;
      const Clock::time_point now = Clock::now();
      request.deadline = now + request_deadline_;
      request.idle_until = now + read_wait_;
      // A browser's request is often there already.
      if (advance(request, now)) {
        arriving.push_back(std::move(request));
      } else if (request.socket >= 0) {
        close_connection(request.socket);
      }
    }
    return true;
  }

  // Room for a new connection at the cost of the one that has been arriving longest.
  static bool drop_oldest(std::vector<ArrivingRequest>& arriving) {
    if (arriving.empty()) return false;
    auto oldest = std::min_element(arriving.begin(), arriving.end(),
                                   [](const auto& a, const auto& b) { return a.deadline < b.deadline; });
    close_connection(oldest->socket);
    arriving.erase(oldest);
    return true;
  }

  // Reads what has arrived. False when the connection is done with here: handed to a worker
  // (its socket then set to -1), refused, closed by its client or out of time.
  bool advance(ArrivingRequest& request, Clock::time_point now) {
    char buffer[4096];
    // Never more than the limit: a head that reaches it unfinished is refused below.
    const std::size_t room = std::min(sizeof buffer, kMaxHeadBytes - request.received.size());
    const ssize_t got = ::recv(request.socket, buffer, room, 0);
    if (got == 0) return false;
    if (got < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && now < request.give_up_at();
    request.received.append(buffer, static_cast<std::size_t>(got));
    request.idle_until = now + read_wait_;
    request.scan();
    if (request.head_complete) {
      hand_over(request);
      return false;
    }
    if (request.too_large()) {
      log()->debug("Refused a request whose headers pass {} bytes or {} lines.", kMaxHeadBytes, kMaxHeadLines);
      [[maybe_unused]] const ssize_t sent =
          ::send(request.socket, kHeadTooLarge.data(), kHeadTooLarge.size(), MSG_NOSIGNAL);
      return false;
    }
    return now < request.give_up_at();
  }

  void hand_over(ArrivingRequest& request) {
    // The worker waits with poll, as the library's streams expect.
    ::fcntl(request.socket, F_SETFL, ::fcntl(request.socket, F_GETFL) & ~O_NONBLOCK);
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(Ready{request.socket, std::move(request.received), request.deadline});
      ++handed_over_;
    }
    request.socket = -1;
    queue_changed_.notify_one();
  }

  void work() {
    for (;;) {
      Ready ready;
      {
        std::unique_lock lock(queue_mutex_);
        queue_changed_.wait(lock, [this] { return queue_closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        ready = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        DeadlineStream stream(ready.socket, std::move(ready.received), ready.deadline, read_wait_, read_wait_);
        http.answer(stream);
      } catch (...) {
        // The library answers a handler's error itself; anything else only ends this connection.
        log()->error("A sign-in request ended with an unexpected error.");
      }
      close_connection(ready.socket);
      --handed_over_;
    }
  }

  void finish(std::vector<std::thread>& workers) {
    for (int socket : listeners_) ::close(socket);
    listeners_.clear();
    {
      std::lock_guard lock(queue_mutex_);
      queue_closed_ = true;
    }
    queue_changed_.notify_all();
    for (std::thread& worker : workers) worker.join();
  }

  const std::chrono::milliseconds request_deadline_;
  const std::chrono::milliseconds read_wait_;
  const std::size_t connection_limit_;
  std::vector<int> listeners_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};

  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<Ready> queue_;
  bool queue_closed_ = false;
  std::atomic<std::size_t> handed_over_{0};  // queued or being answered

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
};

namespace {

constexpr std::string_view kSuccessBody = R"({"status": "success"})";
constexpr std::chrono::milliseconds kStopWait{5000};

bool constant_time_equal(const std::string& given, const std::string& expected) {
  // Only the length may leak, and every nonce has the same one.
  return !expected.empty() && given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// Answers one sign-in's requests. Every reply closes its connection; handlers run on the
// server's small pool, so each check below stands on its own and the outcome decides races.
class AuthHandler {
 public:
  AuthHandler(const LocalServerOptions& options, std::shared_ptr<SignInOutcome> outcome)
      : options_(options),
        outcome_(std::move(outcome)),
        origins_{"http://localhost:" + std::to_string(options.port),
                 "http://127.0.0.1:" + std::to_string(options.port)},
        hosts_{"localhost:" + std::to_string(options.port), "127.0.0.1:" + std::to_string(options.port)} {}

  // Runs before the body is read, so a request from elsewhere is refused without reading it.
  httplib::Server::HandlerResponse route(const httplib::Request& request, httplib::Response& response) {
    if (!host_allowed(request)) {
      log()->warn("Refused a request for another host name (a page of another site may be probing this port).");
      response.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (request.method == "GET") {
      do_GET(request, response);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (request.method != "POST") {
      response.status = 405;
      response.set_header("Allow", "GET, POST");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (request.target != "/callback") {
      send_error(response, 404, "File not found: " + request.target);
      return httplib::Server::HandlerResponse::Handled;
    }
    return check_post(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                         : httplib::Server::HandlerResponse::Handled;
  }

  void do_POST(const httplib::Request& request, httplib::Response& response) {
    try {
      take_record(request.body, response);
    } catch (const std::exception& error) {
      log()->error("Error processing POST data: {}", escape_controls(error.what()));
      fail(std::current_exception());
      reply_json(response, 500, Json{{"status", "error"}, {"message", error.what()}});
    } catch (const Cancelled&) {
      // drovik is closing under the account lookup: the sign-in ends with it, no failure.
      reply_json(response, 503, Json{{"status", "error"}, {"message", "drovik is closing"}});
    }
  }

  // One line per answered request, an unknown path's included. The path only: a query could
  // carry anything, and nothing here needs it. Any page the browser shows can send requests
  // here, as many as it likes, so what it sent is escaped and cut short.
  void log_message(const httplib::Request& request, const httplib::Response& response) {
    log()->debug("HTTP Server: \"{} {}\" {}", escape_controls(cut_short(request.method)),
                 escape_controls(cut_short(request.path)), response.status);
  }

 private:
  bool host_allowed(const httplib::Request& request) const {
    if (request.get_header_value_count("Host") != 1) return false;
    std::string host = lower(request.get_header_value("Host"));
    return host == hosts_[0] || host == hosts_[1];
  }

  void do_GET(const httplib::Request& request, httplib::Response& response) {
    if (request.target == "/favicon.ico") {
      response.status = 204;
      return;
    }
    if (request.target != "/") {
      send_error(response, 404, "File not found: " + request.target);
      return;
    }
    std::string page;
    try {
      SignInPageValues values;
      values.cloud_profile = options_.page_settings ? options_.page_settings() : Json::object();
      values.nonce = options_.nonce;
      values.auth_emulator_url = options_.auth_emulator_url;
      values.scripts_base_url = options_.scripts_base_url;
      page = build_sign_in_page(values);
    } catch (const std::exception& error) {
      log()->error("Error encoding HTML or replacing config: {}", escape_controls(error.what()));
      log()->error("HTTP Server Error: code 500, message Server Error: Failed to generate login page.");
      send_error(response, 500, "Server Error: Failed to generate login page.");
      fail(std::make_exception_ptr(std::runtime_error(std::string("Failed to generate login page: ") + error.what())));
      return;
    }
    response.status = 200;
    response.set_content(page, "text/html; charset=utf-8");
  }

  // The sender checks and the body's size; true when the body may be read.
  bool check_post(const httplib::Request& request, httplib::Response& response) {
    const std::string origin = request.get_header_value("Origin");
    if (request.get_header_value_count("Origin") != 1 || (origin != origins_[0] && origin != origins_[1])) {
      log()->warn("Refused a sign-in record from another origin.");
      response.status = 403;
      return false;
    }
    if (request.get_header_value_count(std::string(kNonceHeader)) != 1 ||
        !constant_time_equal(request.get_header_value(std::string(kNonceHeader)), options_.nonce)) {
      log()->warn("Refused a sign-in record without this sign-in's nonce.");
      response.status = 403;
      return false;
    }
    std::string type = request.get_header_value("Content-Type");
    if (lower(strip(std::string_view(type).substr(0, type.find(';')), " \t")) != "application/json") {
      log()->warn("Refused a sign-in record that is not JSON by its content type.");
      reply_json(response, 415, Json{{"status", "error"}, {"message", "Content-Type must be application/json"}});
      return false;
    }
    try {
      // A chunked body would be read whatever length is declared, past the size limit.
      if (request.has_header("Transfer-Encoding"))
        throw std::runtime_error("the body must come with a Content-Length, not a Transfer-Encoding");
      if (!request.has_header("Content-Length")) throw std::runtime_error("the Content-Length header is missing");
      const std::string text = request.get_header_value("Content-Length");
      std::size_t length = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
      if (error != std::errc() || end != text.data() + text.size() || text.empty())
        throw std::runtime_error("the Content-Length header is not a whole number: " + text.substr(0, 40));
      if (length > options_.max_body_bytes) {
        log()->warn("Refused a sign-in record of {} bytes.", length);
        reply_json(response, 413, Json{{"status", "error"}, {"message", "The sign-in record is too large"}});
        return false;
      }
    } catch (const std::exception& error) {
      log()->error("Error processing POST data: {}", escape_controls(error.what()));
      fail(std::current_exception());
      reply_json(response, 500, Json{{"status", "error"}, {"message", error.what()}});
      return false;
    }
    return true;
  }

  void take_record(const std::string& body, httplib::Response& response) {
    if (!is_valid_utf8(body)) throw std::runtime_error("the request body is not UTF-8");
    Json record;
    try {
      record = Json::parse(body);
    } catch (const Json::parse_error& error) {
      // The parser's own text quotes the bytes it read, which may be a token: give the place.
      std::string where = "syntax error at byte " + std::to_string(error.byte);
      log()->error("Error decoding JSON from POST data: {}", where);
      fail(std::make_exception_ptr(std::runtime_error("Invalid JSON received: " + where)));
      reply_json(response, 400, Json{{"status", "error"}, {"message", "Invalid JSON format"}});
      return;
    }
    if (!record.is_object()) throw std::runtime_error("the sign-in record is not a JSON object");

    std::string names;
    for (const auto& [name, value] : record.items()) names += (names.empty() ? "'" : ", '") + name + "'";
    log()->debug("Received auth data from browser: [{}]", escape_controls(names));

    if (!record.contains("user_id") || !record.contains("email") || !record.contains("id_token")) {
      log()->warn(
          "Warning: Received incomplete auth data structure from browser. Missing one of 'user_id', 'email', "
          "'id_token'.");
      // The flow decides, and refuses it; the page must not claim success.
      if (!outcome_->set_record(record)) log()->warn("Future was already done when POST callback received.");
      reply_json(response, 400,
                 Json{{"status", "error"},
                      {"message", "Incomplete sign-in record: missing one of 'user_id', 'email', 'id_token'"}});
      return;
    }
    if (outcome_->done()) {
      log()->warn("Future was already done when POST callback received.");
      reply_too_late(response);
      return;
    }
    if (!record.at("id_token").is_string()) throw std::runtime_error("the sign-in record's id_token is not a text");

    // Who signed in is what the identity service says of the token, not what the post says.
    Json account;
    try {
      account = options_.lookup_account(record.at("id_token").get<std::string>());
      if (!account.is_object() || !account.contains("localId") || !account.at("localId").is_string())
        throw std::runtime_error("the identity service's answer names no account");
    } catch (const std::exception& error) {
      log()->error("The identity service did not confirm the posted ID token: {}", escape_controls(error.what()));
      fail(std::make_exception_ptr(
          std::runtime_error(std::string("The identity service did not confirm the ID token: ") + error.what())));
      reply_json(response, 401,
                 Json{{"status", "error"}, {"message", "The identity service did not confirm the ID token"}});
      return;
    }
    if (record.at("user_id") != account.at("localId"))
      log()->warn("The posted user id differs from the ID token's account; the account's is used.");
    record["user_id"] = account.at("localId");
    record["email"] =
        account.contains("email") && account.at("email").is_string() ? account.at("email") : Json(nullptr);

    if (!outcome_->set_record(std::move(record))) {
      log()->warn("Future was already done when POST callback received.");
      reply_too_late(response);
      return;
    }
    response.status = 200;
    response.set_content(std::string(kSuccessBody), "application/json");
  }

  void reply_too_late(httplib::Response& response) {
    reply_json(response, 409, Json{{"status", "error"}, {"message", "This sign-in has already ended"}});
  }

  void fail(std::exception_ptr error) {
    if (!outcome_->done()) outcome_->set_error(std::move(error));
  }

  static void reply_json(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(default_json_text(body), "application/json");
  }

  static std::string cut_short(const std::string& text) {
    constexpr std::size_t kLogged = 120;
    if (text.size() <= kLogged) return text;
    return text.substr(0, kLogged) + "... (" + std::to_string(text.size()) + " bytes)";
  }

  // The server's standard error page. The message may echo the request target, so it is
  // escaped, and the browser is told not to guess another type. It is logged by the access
  // line alone.
  static void send_error(httplib::Response& response, int status, const std::string& message) {
    const std::string text = html_escape(message);
    response.status = status;
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_content(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Error response</title></head>\n"
        "<body>\n<h1>Error response</h1>\n<p>Error code: " +
            std::to_string(status) + "</p>\n<p>Message: " + text + "</p>\n</body>\n</html>\n",
        "text/html; charset=utf-8");
  }

  const LocalServerOptions options_;
  const std::shared_ptr<SignInOutcome> outcome_;
  const std::string origins_[2];
  const std::string hosts_[2];
};

// What the start and its server thread share; the thread may outlive the start.
struct StartState {
  std::mutex mutex;
  std::condition_variable reported;
  bool up = false;
  bool abandoned = false;
  std::exception_ptr error;
  std::shared_ptr<LocalServer> server;
};

void server_runner(LocalServerOptions options, std::shared_ptr<SignInOutcome> outcome,
                   std::shared_ptr<StartState> start) {
  const int port = options.port;
  std::shared_ptr<LocalServer> server;
  try {
    if (options.before_bind) options.before_bind();
    auto handler = std::make_shared<AuthHandler>(options, outcome);
    server = std::make_shared<LocalServer>(options);
    RequestAnswerer& http = server->http;
    http.set_payload_max_length(options.max_body_bytes);
    http.set_pre_routing_handler([handler](const httplib::Request& request, httplib::Response& response) {
      return handler->route(request, response);
    });
    http.Post("/callback", [handler](const httplib::Request& request, httplib::Response& response) {
      handler->do_POST(request, response);
    });
    http.set_logger([handler](const httplib::Request& request, const httplib::Response& response) {
      handler->log_message(request, response);
    });
    http.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
      // Never let an error's text reach a header.
      response.status = 500;
    });

    server->bind();
    log()->debug("Local auth server thread attempting to bind to http://localhost:{}", port);

    bool abandoned = false;
    {
      std::lock_guard lock(start->mutex);
      abandoned = start->abandoned;
      if (!abandoned) {
        start->server = server;
        start->up = true;
      }
    }
    start->reported.notify_all();
    if (abandoned) {
      log()->warn("The local auth server on port {} came up after the start stopped waiting; closing it.", port);
      stop_local_server_background(server);
    }
    server->serve();
    log()->debug("Local auth server on port {} has stopped serving.", port);
  } catch (const std::exception& error) {
    log()->error("Error in server thread for port {}: {}", port, escape_controls(error.what()));
    {
      std::lock_guard lock(start->mutex);
      start->error = std::current_exception();
    }
    start->reported.notify_all();
    if (!outcome->done()) outcome->set_error(std::current_exception());
  }
  log()->debug("Server runner thread for port {} exiting.", port);
  if (server) server->mark_ended();
}

}  // namespace

std::shared_ptr<LocalServer> start_local_server_thread(const LocalServerOptions& options,
                                                       std::shared_ptr<SignInOutcome> outcome) {
  const int port = options.port;
  auto start = std::make_shared<StartState>();
  std::thread(server_runner, options, outcome, start).detach();

  std::unique_lock lock(start->mutex);
  if (!start->reported.wait_for(lock, options.startup_wait, [&] { return start->up || start->error; })) {
    start->abandoned = true;
    lock.unlock();
    log()->error("ERROR: Local server thread failed to signal startup on port {} within timeout.", port);
    if (!outcome->done())
      outcome->set_error(
          std::make_exception_ptr(std::runtime_error("Server thread startup timeout on port " + std::to_string(port))));
    return nullptr;
  }
  if (start->error) {
    std::exception_ptr error = start->error;
    lock.unlock();
    bool in_use = false;
    try {
      std::rethrow_exception(error);
    } catch (const std::system_error& e) {
      in_use = lower(e.what()).find("address already in use") != std::string::npos;
    } catch (...) {
      // Not a busy port: the line below reports it with its own text.
      in_use = false;
    }
    if (in_use)
      log()->error("\nERROR: Port {} is already in use.", port);
    else
      log()->error("\nERROR: Could not start local server on port {}: {}", port, error_text(error));
    if (!outcome->done()) outcome->set_error(error);
    return nullptr;
  }
  std::shared_ptr<LocalServer> server = start->server;
  lock.unlock();
  log()->debug("Local auth server thread started successfully on http://localhost:{}", port);
  return server;
}

void shutdown_server_sync(const std::shared_ptr<LocalServer>& server) {
  if (!server) {
    log()->debug("No HTTP server instance to shut down.");
    return;
  }
  log()->debug("Initiating background shutdown of local auth server...");
  try {
    server->stop();
    if (!server->wait_ended(kStopWait)) throw std::runtime_error("the serving loop did not end");
    log()->debug("Local auth server on port {} stopped and closed.", server->port);
  } catch (const std::exception& error) {
    log()->error("Error during background server shutdown: {}", escape_controls(error.what()));
  }
}

void stop_local_server_background(std::shared_ptr<LocalServer> server) {
  if (!server) {
    log()->debug("No server to schedule shutdown for.");
    return;
  }
  std::thread([server = std::move(server)] { shutdown_server_sync(server); }).detach();
  log()->debug("Scheduled server shutdown in background executor.");
}

std::string make_sign_in_nonce() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the sign-in nonce");
  return lower_hex(bytes);
}

}  // namespace drovik
