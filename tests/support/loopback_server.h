#pragma once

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

  void start(bool keep_alive = false);
  ~LoopbackServer();
  int port() const { return port_; }
  std::string url() const;

 private:
  int port_ = 0;
  socket_t socket_ = INVALID_SOCKET;
  std::thread thread_;
};

}  // namespace drovik::testing
