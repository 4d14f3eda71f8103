#pragma once

// Fakes of the outside services on 127.0.0.1: a recording HTTP service with scripted
// answers, and a raw TCP listener that hangs up or never answers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "header_map.h"

namespace drovik::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string path;    // the target up to "?"
  std::string query;   // after "?", raw; empty when there is none
  bool has_query = false;
  HeaderMap headers;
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
  RecordingService();
  ~RecordingService();

  std::string url() const;

  void reply(ScriptedReply next);
  void reply(int status, std::string body) { reply(ScriptedReply{status, std::move(body)}); }
  void set_default(ScriptedReply reply);
  /// Requests are then held unanswered until release().
  void hold();
  void release();
  /// Runs on the service's thread when a request arrives, before it is answered.
  void on_request(std::function<void(const RecordedRequest&)> hook);

  std::vector<RecordedRequest> requests() const;
  RecordedRequest only_request() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  class Server;
  /// The answer to `recorded`, after the hook ran and any hold ended.
  ScriptedReply handle(const RecordedRequest& recorded);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  std::deque<ScriptedReply> script_;
  ScriptedReply default_;
  bool holding_ = false;
  std::function<void(const RecordedRequest&)> hook_;
  std::unique_ptr<Server> server_;  // last: stopped first, while the members above still live
};

/// A TCP listener on 127.0.0.1 that accepts connections and then either hangs up at once
/// (a service that drops the connection) or keeps them open without a word (a stalled one).
class SilentListener {
 public:
  enum class Mode { hang_up, stall };

  explicit SilentListener(Mode mode);
  ~SilentListener();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return accepted_.load(); }

 private:
  void serve();

  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> clients_;
  std::thread thread_;
};

/// An address where nothing listens: connections are refused.
std::string refused_url();

}  // namespace drovik::testing
