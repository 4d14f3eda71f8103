#include "signin/local_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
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

// How often a wait for a connection's first byte looks whether the server is stopping.
constexpr std::chrono::milliseconds kStopCheck{50};

// One connection's socket, read under a deadline for the whole request. The library's own
// time-outs count per read, so a client that sends a byte now and then would hold a worker
// for as long as it liked.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int socket, Clock::time_point deadline, std::chrono::milliseconds read_wait,
                 std::chrono::milliseconds write_wait, std::function<bool()> stopping)
      : socket_(socket),
        deadline_(deadline),
        read_wait_(read_wait),
        write_wait_(write_wait),
        stopping_(std::move(stopping)) {}

  bool is_readable() const override { return position_ < filled_ || wait_readable(); }
  bool is_writable() const override { return wait_for(POLLOUT, Clock::now() + write_wait_); }

  ssize_t read(char* ptr, size_t size) override {
    if (position_ == filled_) {
      if (!wait_readable()) return -1;
      ssize_t got = 0;
      do {
        got = ::recv(socket_, buffer_, sizeof buffer_, 0);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return got;
      received_any_ = true;
      position_ = 0;
      filled_ = static_cast<size_t>(got);
    }
    const size_t count = std::min(size, filled_ - position_);
    std::memcpy(ptr, buffer_ + position_, count);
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
  // A connection that has sent nothing yet (a browser's spare one) is given up as soon as
  // the server stops, so a stop never waits out its deadline.
  bool wait_readable() const {
    const Clock::time_point until = std::min(Clock::now() + read_wait_, deadline_);
    while (Clock::now() < until) {
      if (!received_any_ && stopping_()) return false;
      if (wait_for(POLLIN, std::min(until, Clock::now() + kStopCheck))) return true;
    }
    return false;
  }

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
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int result = peer ? ::getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length)
                            : ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    char text[INET_ADDRSTRLEN] = "";
    if (result != 0 || address.sin_family != AF_INET || !::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
      return;
    ip = text;
    port = ntohs(address.sin_port);
  }

  const int socket_;
  const Clock::time_point deadline_;
  const std::chrono::milliseconds read_wait_;
  const std::chrono::milliseconds write_wait_;
  const std::function<bool()> stopping_;
  bool received_any_ = false;
  char buffer_[4096];
  size_t position_ = 0;
  size_t filled_ = 0;
};

// The library's server with one request per connection, each read through a DeadlineStream.
class DeadlineServer final : public httplib::Server {
 public:
  DeadlineServer(std::chrono::milliseconds request_deadline, std::chrono::milliseconds read_wait,
                 std::chrono::milliseconds write_wait)
      : request_deadline_(request_deadline), read_wait_(read_wait), write_wait_(write_wait) {}

  /// The library listens with a backlog of 5: after a burst of connections the next one,
  /// the browser's perhaps, would wait a second for its connection request to be sent again.
  void widen_backlog(int backlog) {
    if (::listen(svr_sock_, backlog) != 0) throw std::system_error(errno, std::system_category(), "listen");
  }

 private:
  bool process_and_close_socket(socket_t socket) override {
    bool answered = false;
    {
      DeadlineStream stream(socket, Clock::now() + request_deadline_, read_wait_, write_wait_,
                            [this] { return svr_sock_ == INVALID_SOCKET; });
      bool connection_closed = false;
      answered = process_request(stream, /*close_connection=*/true, connection_closed, nullptr);
    }
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
    return answered;
  }

  const std::chrono::milliseconds request_deadline_;
  const std::chrono::milliseconds read_wait_;
  const std::chrono::milliseconds write_wait_;
};

}  // namespace

class LocalServer {
 public:
  explicit LocalServer(const LocalServerOptions& options)
      : port(options.port), http(options.request_deadline, options.read_timeout, options.read_timeout) {}

  const int port;
  DeadlineServer http;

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
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
};

namespace {

// Never destroyed: the server's detached threads may still log while the process exits, after
// static destructors have run.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto* logger = new std::shared_ptr<spdlog::logger>(get_logger("web_signin"));
  return *logger;
}

constexpr std::string_view kSuccessBody = R"({"status": "success"})";
constexpr std::chrono::milliseconds kStopWait{5000};
// Each connection holds a worker until its request is in or its deadline passes: enough
// workers that dozens of slow connections still leave the browser's requests some.
constexpr std::size_t kConnectionWorkers = 64;

bool constant_time_equal(const std::string& given, const std::string& expected) {
  // Only the length may leak, and every nonce has the same one.
  return !expected.empty() && given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// The error a failed bind of 127.0.0.1:port gives, as the operating system words it. The
// HTTP library reports only that binding failed, so the bind is repeated to learn why.
std::system_error bind_error(int port) {
  int error = EADDRINUSE;
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    int yes = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) error = errno;
    ::close(probe);
  } else {
    error = errno;
  }
  return std::system_error(error, std::system_category(), "cannot bind 127.0.0.1:" + std::to_string(port));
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
      send_error(request, response, 404, "File not found: " + request.target);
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

  void log_message(const httplib::Request& request, const httplib::Response& response) {
    // The path only: a query could carry anything, and nothing here needs it. Any page the
    // browser shows can send a request here, so what it sent is escaped.
    log()->debug("HTTP Server: \"{} {}\" {}", escape_controls(request.method), escape_controls(request.path),
                 response.status);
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
      send_error(request, response, 404, "File not found: " + request.target);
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
      send_error(request, response, 500, "Server Error: Failed to generate login page.");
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

  // The server's standard error page. The message may echo the request target, so it is
  // escaped, and the browser is told not to guess another type.
  static void send_error(const httplib::Request& request, httplib::Response& response, int status,
                         const std::string& message) {
    log()->error("HTTP Server Error: code {}, message {} ({} {})", status, escape_controls(message),
                 escape_controls(request.method), escape_controls(request.path));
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
    DeadlineServer& http = server->http;
    // Address reuse lets a new sign-in bind while the last one's connections close; port
    // reuse would let a second server share the port, so it stays off.
    http.set_socket_options([](int socket) {
      int yes = 1;
      ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http.new_task_queue = [] { return new httplib::ThreadPool(kConnectionWorkers); };
    http.set_read_timeout(options.read_timeout);
    http.set_write_timeout(options.read_timeout);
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

    if (!http.bind_to_port("127.0.0.1", port)) throw bind_error(port);
    http.widen_backlog(2 * kConnectionWorkers);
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
    http.listen_after_bind();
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
    // The serving loop may not have begun yet; a stop before it begins would be lost.
    auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (!server->http.is_running() && !server->ended() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    server->http.stop();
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
