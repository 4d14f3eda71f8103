/*
 * Starts the httplib server on a kernel-chosen loopback port in its own thread and stops it on
 * destruction; header names compare without regard to case through strcasecmp.
 */
#include "loopback_server.h"

#include <strings.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>

#include "header_map.h"

namespace drovik::testing {

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

void LoopbackServer::start(bool keep_alive) {
  // A keep-alive maximum of 1 closes each connection after one exchange.
  if (!keep_alive) server.set_keep_alive_max_count(1);
  server.set_socket_options([this](socket_t socket) {
    httplib::default_socket_options(socket);
    // Keeps the listening socket so that its backlog can be widened below.
    socket_ = socket;
  });
  port_ = server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
  // The library listens with a backlog of 5; listening again only changes the backlog.
  ::listen(socket_, SOMAXCONN);
  thread_ = std::thread([this] { server.listen_after_bind(); });
  // Waits up to 500 times 2 ms, about 1 s, for the server to report running; start() returns even
  // if it has not.
  for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

LoopbackServer::~LoopbackServer() {
  server.stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace drovik::testing
