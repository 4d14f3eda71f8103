// A stand-in for the token and identity services for the end-to-end tests: any refresh
// token is accepted and belongs to e2e@example.com. Its usage-event collector takes every
// event and never answers (a stalled collector). Prints its port, then serves until its
// standard input closes.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

int main() {
  httplib::Server server;
  server.Post("/v1/token", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"id_token":"e2e-id","refresh_token":"e2e-refresh","user_id":"e2e-user"})",
                         "application/json");
  });
  server.Post("/v1/accounts:lookup", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"users":[{"email":"e2e@example.com"}]})", "application/json");
  });
  std::mutex mutex;
  std::condition_variable stopping_changed;
  bool stopping = false;
  server.Post("/mp/collect", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    stopping_changed.wait_for(lock, std::chrono::seconds(30), [&] { return stopping; });
    response.status = 204;
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::thread serve([&] { server.listen_after_bind(); });
  for (std::string line; std::getline(std::cin, line);) {
  }
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  stopping_changed.notify_all();
  server.stop();
  serve.join();
  return 0;
}
