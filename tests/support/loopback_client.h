#pragma once

// Clients of the loopback sign-in server for tests: libcurl for well-formed requests, raw
// sockets for the ones no HTTP library would send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

namespace drovik::testing {

struct ClientReply {
  long status = 0;
  std::string headers;  // the raw header block
  std::string body;

  bool has_header_line(const std::string& line) const { return headers.find(line + "\r\n") != std::string::npos; }
};

/// One request with libcurl. `headers` are whole header lines; "Name:" alone removes one
/// curl would send. Throws when no reply came.
inline ClientReply curl_request(const std::string& method, const std::string& url,
                                const std::vector<std::string>& headers = {}, const std::string* body = nullptr) {
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  ClientReply reply;
  auto append = +[](char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  };
  curl_slist* list = nullptr;
  for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  } else if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  CURLcode result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK) throw std::runtime_error(std::string("request failed: ") + curl_easy_strerror(result));
  return reply;
}

/// A socket connected to 127.0.0.1:port; throws when nothing accepts.
inline int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  return fd;
}

/// Sends `raw` to 127.0.0.1:port and reads until the server closes or `limit` passes.
/// Returns what was read; `elapsed` is how long the answer took.
inline std::string raw_exchange(int port, const std::string& raw, std::chrono::milliseconds limit,
                                std::chrono::milliseconds* elapsed = nullptr) {
  int fd = connect_loopback(port);
  auto started = std::chrono::steady_clock::now();
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string answer;
  auto deadline = started + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&waiting, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    char buffer[4096];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<size_t>(got));
  }
  if (elapsed)
    *elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ::close(fd);
  return answer;
}

/// A listening socket on the loopback address of `family` (AF_INET: 127.0.0.1, AF_INET6:
/// [::1], IPv6 only), with no reuse option: as any other program would hold the port. -1
/// when it cannot be had; errno then says why.
inline int listen_on_loopback(int family, int port, bool reuse_address = false) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int yes = 1;
  if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int bound = -1;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || ::listen(fd, 16) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

/// Whether this machine has the IPv6 loopback address [::1].
inline bool has_ipv6_loopback() {
  const int fd = listen_on_loopback(AF_INET6, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

/// Whether a listener (address reuse on, as the sign-in server's) can bind the port on
/// 127.0.0.1 now, and on [::1] where the machine has it.
inline bool port_bindable(int port) {
  for (int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET6 && !has_ipv6_loopback()) continue;
    const int fd = listen_on_loopback(family, port, /*reuse_address=*/true);
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}

/// A loopback port that was free a moment ago, from outside the kernel's range for ephemeral
/// ports: any connection that the tests running meanwhile open may take a port of that range
/// before the server that was given it binds it.
inline int free_port() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  std::vector<std::pair<int, int>> ranges;
  if (low - 1 >= 10000) ranges.emplace_back(10000, low - 1);  // below: the services' usual ports
  if (high < 65535) ranges.emplace_back(high + 1, 65535);
  int size = 0;
  for (const auto& [first, last] : ranges) size += last - first + 1;
  thread_local std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 100 && size > 0; ++attempt) {
    int index = std::uniform_int_distribution<int>(0, size - 1)(random);
    for (const auto& [first, last] : ranges) {
      if (index <= last - first) {
        if (port_bindable(first + index)) return first + index;
        break;
      }
      index -= last - first + 1;
    }
  }
  throw std::runtime_error("no free loopback port outside the ephemeral range");
}

}  // namespace drovik::testing
