#pragma once

// Fakes of the outside services on 127.0.0.1: a recording HTTP service with scripted
// answers, and a raw TCP listener that hangs up or never answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"

namespace drovik::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string path;    // the target up to "?"
  std::string query;   // after "?", raw; empty when there is none
  bool has_query = false;
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

struct ScriptedReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
};

/// Records every request and answers with the next scripted reply (the default one when
/// the script is used up).
class RecordingService {
 public:
  RecordingService() {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
    loopback_.server.Get(".*", handler);
    loopback_.server.Post(".*", handler);
    loopback_.server.Patch(".*", handler);
    loopback_.server.Delete(".*", handler);
    loopback_.server.Put(".*", handler);
    loopback_.start();
  }
  ~RecordingService() { release(); }

  std::string url() const { return loopback_.url(); }

  void reply(ScriptedReply next) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(next));
  }
  void reply(int status, std::string body) { reply(ScriptedReply{status, std::move(body)}); }
  void set_default(ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    default_ = std::move(reply);
  }
  /// Requests are then held unanswered until release().
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    changed_.notify_all();
  }
  /// Runs on the service's thread when a request arrives, before it is answered.
  void on_request(std::function<void(const RecordedRequest&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  RecordedRequest only_request() const {
    auto all = requests();
    if (all.size() != 1) throw std::runtime_error("expected one request, got " + std::to_string(all.size()));
    return all.front();
  }
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  }

 private:
  void handle(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest recorded;
    recorded.method = request.method;
    recorded.target = request.target;
    auto question = request.target.find('?');
    recorded.has_query = question != std::string::npos;
    recorded.path = request.target.substr(0, question);
    if (recorded.has_query) recorded.query = request.target.substr(question + 1);
    recorded.headers = request.headers;
    recorded.body = request.body;

    ScriptedReply answer;
    std::function<void(const RecordedRequest&)> hook;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(recorded);
      if (!script_.empty()) {
        answer = std::move(script_.front());
        script_.pop_front();
      } else {
        answer = default_;
      }
      hook = hook_;
    }
    changed_.notify_all();
    if (hook) hook(recorded);
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !holding_; });
    }
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    response.status = answer.status;
    response.set_content(answer.body, answer.content_type.c_str());
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  std::deque<ScriptedReply> script_;
  ScriptedReply default_;
  bool holding_ = false;
  std::function<void(const RecordedRequest&)> hook_;
  LoopbackServer loopback_;  // last: stopped first, while the members above still live
};

/// A TCP listener on 127.0.0.1 that accepts connections and then either hangs up at once
/// (a service that drops the connection) or keeps them open without a word (a stalled one).
class SilentListener {
 public:
  enum class Mode { hang_up, stall };

  explicit SilentListener(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("could not listen on a loopback port");
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentListener() {
    stopping_ = true;
    thread_.join();
    for (int client : clients_) ::close(client);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return accepted_.load(); }

 private:
  void serve() {
    while (!stopping_) {
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      ++accepted_;
      if (mode_ == Mode::hang_up)
        ::close(client);
      else
        clients_.push_back(client);
    }
  }

  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> clients_;
  std::thread thread_;
};

/// An address where nothing listens: connections are refused.
inline std::string refused_url() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);
  ::close(fd);  // bound but never listened on, then released
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace drovik::testing
