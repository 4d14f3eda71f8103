// A stand-in for the token and identity services for the end-to-end tests: any refresh
// token is accepted and belongs to e2e@example.com. It also collects usage events: with
// E2E_EVENTS_FILE set, each event body is appended to that file as one line. Prints its
// port, then serves until its standard input closes.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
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
  server.Post("/mp/collect", [](const httplib::Request& request, httplib::Response& response) {
    if (const char* file = std::getenv("E2E_EVENTS_FILE")) std::ofstream(file, std::ios::app) << request.body << "\n";
    response.status = 204;
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::thread serve([&] { server.listen_after_bind(); });
  for (std::string line; std::getline(std::cin, line);) {
  }
  server.stop();
  serve.join();
  return 0;
}
