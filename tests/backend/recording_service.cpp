/*
 * An embedded HTTP server hands every request, whatever its method or path, to
 * RecordingService::handle, which records it, picks the next scripted reply or the default, runs
 * the hook, waits out any hold and then sleeps the reply's delay. One mutex guards the requests,
 * the script, the default, the hold flag and the hook. The condition variable changed_ wakes both
 * callers waiting in wait_for_requests and handlers parked by hold(). SilentListener binds a
 * kernel-chosen loopback port and accepts on its own thread, which polls with a short timeout so
 * the destructor's stop flag is noticed.
 */
#include "recording_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "loopback_client.h"
#include "loopback_server.h"

namespace drovik::testing {

class RecordingService::Server {
 public:
  explicit Server(RecordingService& service) {
    // The handler captures the service by reference, so the server must stop before the service's
    // other members go, which is why server_ is declared last.
    auto handler = [&service](const httplib::Request& request, httplib::Response& response) {
      RecordedRequest recorded;
      recorded.method = request.method;
      recorded.target = request.target;
      // Splits at the first '?': "/a?b=1" gives path "/a", query "b=1"; "/a?" gives has_query true
      // with an empty query; with no '?', substr(0, npos) keeps the whole target.
      auto question = request.target.find('?');
      recorded.has_query = question != std::string::npos;
      recorded.path = request.target.substr(0, question);
      if (recorded.has_query) recorded.query = request.target.substr(question + 1);
      for (const auto& [name, value] : request.headers) recorded.headers.emplace(name, value);
      recorded.body = request.body;
      ScriptedReply answer = service.handle(recorded);
      response.status = answer.status;
      response.set_content(answer.body, answer.content_type);
    };
    // The pattern ".*" matches every path, so all five methods reach the same handler.
    loopback.server.Get(".*", handler);
    loopback.server.Post(".*", handler);
    loopback.server.Patch(".*", handler);
    loopback.server.Delete(".*", handler);
    loopback.server.Put(".*", handler);
    loopback.start();
  }
  LoopbackServer loopback;
};

RecordingService::RecordingService() : server_(std::make_unique<Server>(*this)) {}

// Clearing the hold first lets any handler parked in handle return before the server is torn down.
RecordingService::~RecordingService() { release(); }

std::string RecordingService::url() const { return server_->loopback.url(); }

void RecordingService::reply(ScriptedReply next) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(next));
}

void RecordingService::set_default(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  default_ = std::move(reply);
}

void RecordingService::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void RecordingService::release() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  changed_.notify_all();
}

void RecordingService::on_request(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<RecordedRequest> RecordingService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

RecordedRequest RecordingService::only_request() const {
  auto all = requests();
  // Zero requests throw just as two or more do.
  if (all.size() != 1) throw std::runtime_error("expected one request, got " + std::to_string(all.size()));
  return all.front();
}

bool RecordingService::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Returns false if the limit passes before `count` requests are recorded; woken by the notify in
  // handle.
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

ScriptedReply RecordingService::handle(const RecordedRequest& recorded) {
  ScriptedReply answer;
  // The hook is copied under the lock and called after it is dropped, so a hook may call back into
  // this service without deadlocking, and a concurrent on_request cannot swap it mid-call.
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
  // Notified before the hook and the hold, so a test waiting on the count sees the request while
  // it is still unanswered.
  changed_.notify_all();
  if (hook) hook(recorded);
  {
    std::unique_lock lock(mutex_);
    // The hold is checked after the hook, so the hook always runs even for a held request; the
    // delay counts only from the release.
    changed_.wait(lock, [this] { return !holding_; });
  }
  if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
  return answer;
}

SilentListener::SilentListener(Mode mode) : mode_(mode) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, read back by getsockname below.
  address.sin_port = 0;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0)
    throw std::runtime_error("could not listen on a loopback port");
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

SilentListener::~SilentListener() {
  // The serve loop polls with a 20 ms timeout, so join waits at most about that long; clients_ is
  // touched only by that thread until join returns.
  stopping_ = true;
  thread_.join();
  for (int client : clients_) ::close(client);
  ::close(fd_);
}

void SilentListener::serve() {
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

std::string refused_url() {
  // A port that was bound but never listened on, then released.
  return "http://127.0.0.1:" + std::to_string(free_port());
}

}  // namespace drovik::testing
