#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace drovik::testing {

/// A bare HTTP/1.1 server on 127.0.0.1 for the failure that HTTP libraries do not stage: it
/// reads each request whole (headers and a Content-Length body) and then, as `answer` decides
/// for the n-th request it read (counting from 1), either answers 200 with the body given and
/// keeps the connection open, or closes the connection without a byte of answer. It serves
/// all its connections on one thread for the life of the object.
class HangUpServer {
 public:
  using Answer = std::function<std::optional<std::string>(std::size_t nth)>;

  explicit HangUpServer(Answer answer);
  ~HangUpServer();
  HangUpServer(const HangUpServer&) = delete;
  HangUpServer& operator=(const HangUpServer&) = delete;

  std::string url() const;
  /// Requests read whole so far.
  std::size_t requests() const;

 private:
  void serve();

  Answer answer_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::size_t requests_ = 0;
  std::thread thread_;
};

}  // namespace drovik::testing
