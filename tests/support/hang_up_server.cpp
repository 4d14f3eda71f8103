/*
 * Runs a one-thread poll loop over a wake pipe, a loopback listener and every accepted connection,
 * and buffers each connection's bytes until whole_request finds a complete request. Each complete
 * request raises a counter under the mutex and asks answer_ what to do: a body is sent as a 200
 * reply, and no body closes the connection. The destructor writes to the wake pipe to end the
 * loop, then joins the thread before closing the descriptors it used.
 */
#include "hang_up_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <vector>

namespace drovik::testing {
namespace {

// The length of the first whole request in `buffer`, or 0 while it is incomplete.
std::size_t whole_request(const std::string& buffer) {
  // Example: "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" has its blank line at 33 and a body
  // of 3, so it is whole once 40 bytes are buffered, and 40 is returned; without Content-Length
  // the body counts as 0.
  std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::size_t body = 0;
  // Header lines start after the request line; the name is matched without regard to case, and
  // strtoul skips the space after the colon.
  for (std::size_t at = buffer.find("\r\n") + 2; at < end;) {
    std::size_t next = buffer.find("\r\n", at);
    std::string line = buffer.substr(at, next - at);
    if (::strncasecmp(line.c_str(), "content-length:", 15) == 0) body = std::strtoul(line.c_str() + 15, nullptr, 10);
    at = next + 2;
  }
  return buffer.size() >= end + 4 + body ? end + 4 + body : 0;
}

void send_all(int fd, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error here instead of raising SIGPIPE;
    // on any error the rest of the data is dropped.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

HangUpServer::HangUpServer(Answer answer) : answer_(std::move(answer)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back into address.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, SOMAXCONN) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("could not listen on a loopback port");
  port_ = ntohs(address.sin_port);
  // The thread starts last, so serve() sees listener_, wake_ and port_ already set.
  thread_ = std::thread([this] { serve(); });
}

HangUpServer::~HangUpServer() {
  if (::write(wake_[1], "x", 1) != 1) std::abort();  // the thread would never end
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string HangUpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::size_t HangUpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HangUpServer::serve() {
  std::map<int, std::string> open;  // connection -> bytes read and not yet handled
  for (;;) {
    std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& [fd, unused] : open) watched.push_back({fd, POLLIN, 0});
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[0].revents) break;
    if (watched[1].revents & POLLIN) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) open[fd];
    }
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (!watched[i].revents) continue;
      int fd = watched[i].fd;
      char buffer[65536];
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        ::close(fd);
        open.erase(fd);
        continue;
      }
      std::string& pending = open[fd];
      pending.append(buffer, static_cast<std::size_t>(got));
      // Several requests that arrive together on one connection are each answered in turn.
      while (std::size_t length = whole_request(pending)) {
        pending.erase(0, length);
        std::size_t nth;
        {
          std::lock_guard lock(mutex_);
          nth = ++requests_;
        }
        std::optional<std::string> body = answer_(nth);
        // The break is required: erasing the entry leaves pending dangling.
        if (!body) {
          ::close(fd);
          open.erase(fd);
          break;
        }
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body->size()) + "\r\n\r\n" + *body);
      }
    }
  }
  for (const auto& [fd, unused] : open) ::close(fd);
}

}  // namespace drovik::testing
