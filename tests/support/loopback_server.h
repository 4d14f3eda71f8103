#pragma once

#include <sys/socket.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

namespace drovik::testing {

/// An HTTP server on 127.0.0.1 at a free port, served on its own thread for the life of
/// the object. Register handlers on `server` before calling start().
///
/// Each connection carries one exchange unless `keep_alive` is asked for: the client keeps
/// idle connections open, and a server thread that waits on an idle connection holds up the
/// server's stop for its keep-alive time-out (5 s). It listens with the system's largest
/// backlog, so that many clients connecting at once are all accepted.
class LoopbackServer {
 public:
  httplib::Server server;

  void start(bool keep_alive = false) {
    if (!keep_alive) server.set_keep_alive_max_count(1);
    server.set_socket_options([this](socket_t socket) {
      httplib::default_socket_options(socket);
      socket_ = socket;
    });
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
    // The library listens with a backlog of 5; listening again only changes the backlog.
    ::listen(socket_, SOMAXCONN);
    thread_ = std::thread([this] { server.listen_after_bind(); });
    for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~LoopbackServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  socket_t socket_ = INVALID_SOCKET;
  std::thread thread_;
};

}  // namespace drovik::testing
