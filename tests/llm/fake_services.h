#pragma once

// Fakes of the Gemini, OpenAI and Anthropic services on 127.0.0.1. Each checks a request the
// way its service does (method, path, key header, body shape, schema dialect) and answers a
// request it would refuse with that service's own error body, so a client that sends the
// wrong thing fails its test the way it would fail in production. Requests that pass get
// the reply the test chose: text, a structured answer, or any raw status and body.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "header_map.h"
#include "llm/provider.h"
#include "temp_dir.h"

namespace drovik::testing {

/// One request as the fake received it.
struct Exchange {
  std::string method;
  std::string path;
  std::string target;  // path and query as sent
  HeaderMap headers;
  std::string body;
  Json json;  // null when the body was not JSON

  std::string header(const std::string& name) const {
    auto found = headers.find(name);  // case-insensitive
    return found == headers.end() ? std::string() : found->second;
  }
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};
  /// The connection is closed half-way through the answer, as by a proxy or a server that died.
  bool drop = false;
};

/// How one service checks requests and shapes its answers.
struct Dialect {
  /// The reply the service gives a request it refuses, or nothing.
  std::function<std::optional<Reply>(const Exchange&)> check;
  /// A success body holding `text` as the reply (the service's JSON around it).
  std::function<Json(const Exchange&, const std::string& text, int input, int output)> text_body;
  /// A success body holding `answer` as the structured answer the request asked for.
  std::function<Json(const Exchange&, const Json& answer, int input, int output)> object_body;
  /// The service's error body.
  std::function<Reply(int status, const std::string& kind, const std::string& message)> error;
};

class FakeLlmService {
 public:
  explicit FakeLlmService(Dialect dialect);
  ~FakeLlmService();

  std::string url() const;

  /// The reply to requests that pass the checks.
  void reply_with(std::function<Reply(const Exchange&)> responder);
  void reply_text(std::string text, int input = 10, int output = 5);
  void reply_object(Json answer, int input = 10, int output = 5);
  /// A success body changed by `edit` before it is sent (to drop usage, say).
  void reply_text_edited(std::string text, std::function<void(Json&)> edit);
  /// The next requests get `first`, one reply each, and every request after them `text`.
  void reply_script(std::vector<Reply> first, std::string text);
  void reply_raw(int status, std::string body);
  void reply_error(int status, const std::string& kind, const std::string& message);

  /// Holds every answer back until release() (or a few seconds pass).
  void stall();
  void release();

  /// Stops serving for good, once the requests being answered have their answers: for a
  /// responder whose state is about to go.
  void stop();

  std::vector<Exchange> exchanges() const;
  Exchange last() const;
  std::size_t count() const;

 private:
  class Server;
  Reply handle(Exchange exchange);

  Dialect dialect_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stalled_ = false;
  std::function<Reply(const Exchange&)> responder_;
  std::vector<Exchange> exchanges_;
  std::unique_ptr<Server> server_;  // last: stops before the state its handlers use goes
};

// ---- Schema dialects the services accept.

/// Problems of a strict JSON Schema as OpenAI's structured outputs check it; empty when none.
std::string strict_schema_problem(const Json& schema, const std::string& where = "root");
/// Problems of a Gemini responseSchema (its OpenAPI subset); empty when none.
std::string gemini_schema_problem(const Json& schema, const std::string& where = "response_schema");

/// Gemini: POST /v1beta/models/{model}:generateContent with x-goog-api-key.
Reply gemini_error(int status, const std::string& kind, const std::string& message);
Dialect gemini_dialect(std::string key);
/// OpenAI: POST /v1/chat/completions with a Bearer key.
Reply openai_error(int status, const std::string& kind, const std::string& message);
Dialect openai_dialect(std::string key);
/// Anthropic: POST /v1/messages with x-api-key and anthropic-version.
Reply anthropic_error(int status, const std::string& kind, const std::string& message);
Dialect anthropic_dialect(std::string key);

// ---- The providers' own retries, run without sleeping.

/// For its life, provider requests retry as in production, but every wait is recorded and
/// returns at once (false when the stop was requested), and the jitter is its largest.
class RecordedServiceRetries {
 public:
  RecordedServiceRetries();
  ~RecordedServiceRetries();

  /// Retries after the first request from now on; 0 makes every request a single one.
  void set_max_retries(int retries);
  std::vector<double> waits() const;

 private:
  struct State {
    std::mutex mutex;
    std::vector<double> waits;
  };
  void install(int retries);
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// ---- All three at once, with keys in the environment and the settings pointing at them.

struct FakeServices {
  static constexpr const char* kGeminiKey = "gemini-test-key-7f3a9c";
  static constexpr const char* kOpenaiKey = "sk-openai-test-key-51d2e8";
  static constexpr const char* kAnthropicKey = "sk-ant-test-key-0b64aa";

  FakeLlmService gemini{gemini_dialect(kGeminiKey)};
  FakeLlmService openai{openai_dialect(kOpenaiKey)};
  FakeLlmService anthropic{anthropic_dialect(kAnthropicKey)};
  ScopedEnv gemini_key{"GEMINI_API_KEY", kGeminiKey};
  ScopedEnv openai_key{"OPENAI_API_KEY", kOpenaiKey};
  ScopedEnv anthropic_key{"ANTHROPIC_API_KEY", kAnthropicKey};
  RecordedServiceRetries retries;

  FakeServices();
  ~FakeServices();
};

}  // namespace drovik::testing
