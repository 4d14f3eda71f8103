// A stand-in for the token and identity services for the end-to-end tests: any refresh
// token is accepted and belongs to e2e@example.com. With E2E_EVENTS_FILE set, its usage-event
// collector appends each event body to that file as one line and answers; without it, it
// takes every event and never answers (a stalled collector). Its chat-completions endpoint
// answers summary requests as the model would, one record per file shown, and the goal
// pipeline's requests (ignore list, file selection, questions) with one scripted goal; its
// Gemini endpoint answers that goal's proposal (a revision when the prompt carries the
// feedback) and its change set, given only when its request carries the answers and the
// accepted proposal. With E2E_TRANSIENT_429 set, the first request of each of the goal's four
// steps (file selection, questions, proposal, change set) is answered with HTTP 429 as a
// service over its rate limit does, and only the next one with the answer. Prints its port,
// then serves until its standard input closes.
//
// With E2E_CONTROL_FILE set, each model request first reads that file, whose lines may say
//   hold NAME AFTER   answer the first AFTER requests for the response model NAME (the OpenAI
//                     schema name, or Proposal / CodeChanges for Gemini), then hold each later
//                     one until the backend stops or the file says otherwise, appending
//                     "held NAME" to FILE.held first; each summary group answered meanwhile
//                     appends "answered PATH..." there
//   many COUNT        answer the change-set request with COUNT new files many/file_<n>.txt,
//                     each holding kManyFileLines lines, whatever the request carries
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

Json summary_of(const std::string& path) {
  return Json{{"summary", "About " + path},
              {"short_summary", "short " + path},
              {"dependencies", Json::array()},
              {"functions", Json::array()}};
}

// The answer to one summary request: a group lists its files after a header, each path
// followed by its fenced contents; a single file names itself after "Filepath: ".
std::string summary_answer(const Json& request) {
  const std::string prompt = request.at("messages").at(0).at("content");
  const std::string schema = request.at("response_format").at("json_schema").at("name");
  if (schema != "Summaries") {
    const std::size_t from = prompt.find("\n\nFilepath: ") + 12;
    return summary_of(prompt.substr(from, prompt.find("\n\n```\n", from) - from)).dump();
  }
  Json records = Json::array();
  const std::string header = "FILE CONTENTS\n=============\n\n";
  std::size_t at = prompt.find(header) + header.size();
  while (at < prompt.size()) {
    const std::size_t fence = prompt.find("\n```\n", at);
    if (fence == std::string::npos) break;
    Json record = summary_of(prompt.substr(at, fence - at));
    record["filepath"] = prompt.substr(at, fence - at);
    records.push_back(record);
    const std::size_t end = prompt.find("\n```\n\n", fence + 5);
    if (end == std::string::npos) break;
    at = end + 6;
  }
  if (const char* control = std::getenv("E2E_CONTROL_FILE")) {
    std::ofstream log(std::string(control) + ".held", std::ios::app);
    log << "answered";
    for (const Json& record : records) log << " " << record["filepath"].get<std::string>();
    log << "\n";
  }
  return Json{{"summaries", records}}.dump();
}

// The scripted goal: the OpenAI-side requests by the name of their response model.
std::string goal_answer(const std::string& schema) {
  if (schema == "IgnoreResponse") return R"({"ignore":["notes/"]})";
  if (schema == "SelectionsAndIgnore") return R"({"files":["main.py","old.py","../outside.py"]})";
  if (schema == "Questions")
    return R"({"questions":[{"question":"Which greeting should it print?"},{"question":"Anything else?"}]})";
  return {};
}

// The scripted goal's Gemini requests: a proposal, a revised one once the feedback is in the
// prompt, and the change set.
std::string gemini_answer(const Json& request) {
  const std::string prompt = request.at("contents").at(0).at("parts").at(0).at("text");
  const std::string schema = request.at("generationConfig").at("responseSchema").dump();
  if (schema.find("\"modified_files\"") != std::string::npos) {
    // The change set follows from what the user said: the request must carry the answers,
    // line breaks kept, the accepted proposal and the selected file's contents.
    for (const char* said : {"A: Say hello,\nto the whole world.", "A: No tests.\nKeep it short.",
                             "# Proposal\n\nRevised plan: add", "print(\"hi\")"})
      if (prompt.find(said) == std::string::npos)
        throw std::runtime_error(std::string("the change-set request lacks: ") + said);
    return Json{{"modified_files", Json::array({{{"filepath", "main.py"},
                                                 {"contents", "from src.util import greeting\n\nprint(greeting())\n"},
                                                 {"explanation", "Prints the greeting from `src/util.py`."}},
                                                {{"filepath", "src/util.py"},
                                                 {"contents", "def greeting():\n    return \"hello, world\"\n"},
                                                 {"explanation", "New helper."}}})},
                {"deleted_files", Json::array({{{"filepath", "old.py"}, {"explanation", "No longer used."}}})}}
        .dump();
  }
  if (prompt.find("Only the helper, please.") != std::string::npos)
    return R"({"text":"Revised plan: add `src/util.py`, use it in main.py, delete old.py.","files":["main.py","old.py"]})";
  return R"({"text":"First plan: edit main.py.","files":["main.py"]})";
}

// The steps whose first request was refused already; none when the refusals are off.
class RateLimiter {
 public:
  RateLimiter() : on_(std::getenv("E2E_TRANSIENT_429") != nullptr) {}

  // True, once per step, when the request is to be refused; the refusal is then in `response`.
  bool refuse(const std::string& step, httplib::Response& response, const char* retry_header, const char* wait) {
    if (!on_) return false;
    {
      std::lock_guard lock(mutex_);
      if (!refused_.insert(step).second) return false;
    }
    response.status = 429;
    if (retry_header) response.set_header(retry_header, wait);
    response.set_content(R"({"error":{"code":429,"message":"Rate limit reached","type":"rate_limit_exceeded"}})",
                         "application/json");
    return true;
  }

 private:
  bool on_;
  std::mutex mutex_;
  std::set<std::string> refused_;
};

// The lines of each file of a "many" change set; a file with fewer was cut short.
constexpr int kManyFileLines = 64;

// What E2E_CONTROL_FILE asks for, read at every model request so a test can change it
// between runs of drovik.
struct Control {
  std::string hold;
  int hold_after = 0;
  int many = 0;
};

Control read_control() {
  Control control;
  const char* file = std::getenv("E2E_CONTROL_FILE");
  if (!file) return control;
  std::ifstream in(file);
  for (std::string word; in >> word;) {
    if (word == "hold") in >> control.hold >> control.hold_after;
    if (word == "many") in >> control.many;
  }
  return control;
}

// Held answers wait here until the backend stops.
class Holds {
 public:
  // Holds the request when the control file says so.
  void maybe_hold(const std::string& name) {
    const Control control = read_control();
    std::unique_lock lock(mutex_);
    if (name.empty() || control.hold != name || ++seen_[name] <= control.hold_after) return;
    std::ofstream(std::string(std::getenv("E2E_CONTROL_FILE")) + ".held", std::ios::app) << "held " << name << "\n";
    // Until the backend stops or the control file no longer holds this model, so a held
    // request of an earlier run does not keep a server thread for long.
    while (!stopping_ && read_control().hold == name) released_.wait_for(lock, std::chrono::milliseconds(50));
  }
  void release_all() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, int> seen_;
  bool stopping_ = false;
};

Holds holds;

std::string many_files_answer(int count) {
  std::string contents;
  for (int line = 1; line <= kManyFileLines; ++line)
    contents += "line " + std::to_string(line) + " of a file written whole or not at all\n";
  Json files = Json::array();
  for (int n = 0; n < count; ++n)
    files.push_back({{"filepath", "many/file_" + std::to_string(n) + ".txt"},
                     {"contents", contents},
                     {"explanation", "One of many."}});
  return Json{{"modified_files", files}, {"deleted_files", Json::array()}}.dump();
}

}  // namespace

int main() {
  httplib::Server server;
  // The client keeps idle connections open, each holding a server thread until it times out.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  RateLimiter limiter;
  server.Post("/v1/token", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"id_token":"e2e-id","refresh_token":"e2e-refresh","user_id":"e2e-user"})",
                         "application/json");
  });
  server.Post("/v1/accounts:lookup", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"users":[{"email":"e2e@example.com"}]})", "application/json");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request& request, httplib::Response& response) {
    try {
      const Json asked = Json::parse(request.body);
      const std::string schema = asked.at("response_format").at("json_schema").at("name");
      // Each step asks its own way of waiting: whole seconds, then milliseconds.
      if (schema == "SelectionsAndIgnore" && limiter.refuse(schema, response, "Retry-After", "1")) return;
      if (schema == "Questions" && limiter.refuse(schema, response, "retry-after-ms", "200")) return;
      holds.maybe_hold(schema);
      std::string content = goal_answer(schema);
      if (content.empty()) content = summary_answer(asked);
      Json message{{"role", "assistant"}, {"content", content}, {"refusal", nullptr}};
      Json choice{{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
      Json body{{"id", "chatcmpl-e2e"},
                {"object", "chat.completion"},
                {"created", 1700000000},
                {"model", asked.value("model", "")},
                {"choices", Json::array({choice})},
                {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 20}, {"total_tokens", 120}}}};
      response.set_content(body.dump(), "application/json");
    } catch (const std::exception& error) {
      response.status = 400;
      response.set_content(Json{{"error", {{"message", error.what()}, {"type", "invalid_request_error"}}}}.dump(),
                           "application/json");
    }
  });
  server.Post(
      R"(/v1beta/models/([^/:]+):generateContent)", [&](const httplib::Request& request, httplib::Response& response) {
        try {
          const Json asked = Json::parse(request.body);
          const bool changes =
              asked.at("generationConfig").at("responseSchema").dump().find("\"modified_files\"") != std::string::npos;
          // No header here: the client's own back-off decides the wait.
          if (limiter.refuse(changes ? "change set" : "proposal", response, nullptr, nullptr)) return;
          holds.maybe_hold(changes ? "CodeChanges" : "Proposal");
          const int many = changes ? read_control().many : 0;
          const std::string text = many > 0 ? many_files_answer(many) : gemini_answer(asked);
          Json candidate{{"content", {{"role", "model"}, {"parts", Json::array({{{"text", text}}})}}},
                         {"finishReason", "STOP"}};
          Json body{{"candidates", Json::array({candidate})},
                    {"usageMetadata", {{"promptTokenCount", 100}, {"candidatesTokenCount", 20}}}};
          response.set_content(body.dump(), "application/json");
        } catch (const std::exception& error) {
          response.status = 400;
          response.set_content(Json{{"error", {{"code", 400}, {"message", error.what()}}}}.dump(), "application/json");
        }
      });
  std::mutex mutex;
  std::condition_variable stopping_changed;
  bool stopping = false;
  const char* events_file = std::getenv("E2E_EVENTS_FILE");
  server.Post("/mp/collect", [&](const httplib::Request& request, httplib::Response& response) {
    std::unique_lock lock(mutex);
    if (events_file) {
      std::ofstream(events_file, std::ios::app) << request.body << "\n";
    } else {
      stopping_changed.wait_for(lock, std::chrono::seconds(30), [&] { return stopping; });
    }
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
  holds.release_all();
  server.stop();
  serve.join();
  return 0;
}
