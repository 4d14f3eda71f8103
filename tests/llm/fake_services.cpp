/*
 * Runs local HTTP fakes of the Gemini, OpenAI and Anthropic APIs for tests. Each FakeLlmService
 * owns a loopback server whose POST handler turns a request into an Exchange, records it and waits
 * while stalled. The service's Dialect may then refuse the request with an error shaped like that
 * service's own, and otherwise the test's responder builds the reply. Each *_dialect function
 * bundles a request check, an error builder and text and object body builders, and the two schema
 * checkers serve the OpenAI and Gemini checks. RecordedServiceRetries swaps in a retry policy that
 * records waits instead of sleeping, and FakeServices points the app's settings at the three fakes
 * for its lifetime.
 */
#include "fake_services.h"

#include <atomic>
#include <chrono>
#include <regex>
#include <set>

#include "loopback_server.h"

namespace drovik::testing {

// Bridges httplib to FakeLlmService::handle. Every POST path is accepted, the request fields are
// copied into an Exchange, and the returned Reply's status, headers and body become the response.
class FakeLlmService::Server {
 public:
  explicit Server(FakeLlmService& fake) {
    // Headers and body go out in two writes; without this each answer waits for a delayed ACK.
    loopback.server.set_tcp_nodelay(true);
    loopback.server.Post(".*", [&fake](const httplib::Request& request, httplib::Response& response) {
      // The json field starts null; handle fills it only when the body parses.
      Exchange exchange{request.method, request.path, request.target, {}, request.body, nullptr};
      for (const auto& [name, value] : request.headers) exchange.headers.emplace(name, value);
      Reply reply = fake.handle(std::move(exchange));
      response.status = reply.status;
      for (const auto& [name, value] : reply.headers) response.set_header(name, value);
      // drop produces a response cut off mid-body, so tests can see how the client handles a
      // broken connection.
      if (reply.drop) {
        // A length is promised, then the provider gives up: the server closes the connection.
        response.set_content_provider(1000, "application/json",
                                      [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return;
      }
      response.set_content(reply.body, "application/json");
    });
    loopback.start();
  }
  LoopbackServer loopback;
};

// server_ gets a reference to this service, and its handler calls handle for as long as server_
// exists.
FakeLlmService::FakeLlmService(Dialect dialect)
    : dialect_(std::move(dialect)), server_(std::make_unique<Server>(*this)) {}

// stop releases any stalled request before tearing down the server.
FakeLlmService::~FakeLlmService() { stop(); }

std::string FakeLlmService::url() const { return server_->loopback.url(); }

// Replaced under the mutex. handle copies the responder under the same lock and runs the copy
// outside it, so a test may swap replies while requests are in flight.
void FakeLlmService::reply_with(std::function<Reply(const Exchange&)> responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

// Answers every request with status 200 and the dialect's text body, carrying the given token
// counts; the body may echo the request, as the OpenAI one echoes the model.
void FakeLlmService::reply_text(std::string text, int input, int output) {
  reply_with([this, text, input, output](const Exchange& e) {
    return Reply{200, dialect_.text_body(e, text, input, output).dump()};
  });
}

void FakeLlmService::reply_object(Json answer, int input, int output) {
  reply_with([this, answer, input, output](const Exchange& e) {
    return Reply{200, dialect_.object_body(e, answer, input, output).dump()};
  });
}

// Builds the normal text body with 10 input and 5 output tokens, then lets edit change it, e.g. to
// replace usageMetadata.
void FakeLlmService::reply_text_edited(std::string text, std::function<void(Json&)> edit) {
  reply_with([this, text, edit](const Exchange& e) {
    Json body = dialect_.text_body(e, text, 10, 5);
    edit(body);
    return Reply{200, body.dump()};
  });
}

// Replies first[0], first[1], and so on to the earliest requests in arrival order, then the text
// body to every later one. The counter sits behind a shared pointer because handle copies the
// responder for each request; a counter held by value would restart at zero in every copy.
// fetch_add gives concurrent requests distinct indices.
void FakeLlmService::reply_script(std::vector<Reply> first, std::string text) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  reply_with([this, first, text, next](const Exchange& e) {
    std::size_t n = next->fetch_add(1);
    return n < first.size() ? first[n] : Reply{200, dialect_.text_body(e, text, 10, 5).dump()};
  });
}

void FakeLlmService::reply_raw(int status, std::string body) {
  reply_with([status, body](const Exchange&) { return Reply{status, body}; });
}

// Uses the dialect's error shape, so the body looks like that service's own errors, and serves it
// to every request.
void FakeLlmService::reply_error(int status, const std::string& kind, const std::string& message) {
  Reply reply = dialect_.error(status, kind, message);
  reply_raw(reply.status, reply.body);
}

// While stalled, handle records each request and then waits up to 5 seconds before replying, so a
// test can see a request in flight through count or last.
void FakeLlmService::stall() {
  std::lock_guard lock(mutex_);
  stalled_ = true;
}

// The flag is cleared under the lock and the notify follows. handle's wait predicate rereads the
// flag, so a wake-up that comes before the waiter sleeps is not lost.
void FakeLlmService::release() {
  {
    std::lock_guard lock(mutex_);
    stalled_ = false;
  }
  released_.notify_all();
}

// Release comes first, so no handler is still in the stall wait when the server is destroyed.
void FakeLlmService::stop() {
  release();
  server_.reset();
}

std::vector<Exchange> FakeLlmService::exchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}

// Returns an empty Exchange when nothing has arrived yet.
Exchange FakeLlmService::last() const {
  std::lock_guard lock(mutex_);
  return exchanges_.empty() ? Exchange{} : exchanges_.back();
}

std::size_t FakeLlmService::count() const {
  std::lock_guard lock(mutex_);
  return exchanges_.size();
}

// The steps run in a fixed order: parse, record, wait out any stall, copy the responder, then run
// the dialect check. A request the check refuses is therefore still recorded and counted, and a
// test with no responder set gets status 500 with {}.
Reply FakeLlmService::handle(Exchange exchange) {
  // Parsing without exceptions marks bad JSON as discarded; json then stays null, which every
  // dialect check refuses as not an object.
  Json parsed = Json::parse(exchange.body, nullptr, false);
  if (!parsed.is_discarded()) exchange.json = std::move(parsed);
  std::function<Reply(const Exchange&)> responder;
  {
    std::unique_lock lock(mutex_);
    exchanges_.push_back(exchange);
    // The wait is bounded: a request that is stalled and never released still goes ahead after 5
    // seconds.
    released_.wait_for(lock, std::chrono::seconds(5), [this] { return !stalled_; });
    responder = responder_;
  }
  if (auto refused = dialect_.check(exchange)) return *refused;
  if (!responder) return Reply{500, "{}"};
  return responder(exchange);
}

/// Problems of a strict JSON Schema as OpenAI's structured outputs check it; empty when none.
std::string strict_schema_problem(const Json& schema, const std::string& where) {
  // Walks the schema depth first and returns the first problem found, extending where with .items
  // or .name so the message names its position. Scalar types need nothing further.
  static const std::set<std::string> kTypes{"string", "integer", "number", "boolean", "array", "object"};
  if (!schema.is_object() || !schema.contains("type") || !schema["type"].is_string() ||
      !kTypes.count(schema["type"].get<std::string>()))
    return where + ": schema must have a supported 'type'";
  std::string type = schema["type"];
  if (type == "array") {
    if (!schema.contains("items")) return where + ": array schema missing items";
    return strict_schema_problem(schema["items"], where + ".items");
  }
  if (type != "object") return "";
  // Objects must forbid additional properties and list every property in required; each property's
  // own schema is then checked in turn.
  if (!schema.contains("additionalProperties") || schema["additionalProperties"] != false)
    return where + ": 'additionalProperties' is required to be supplied and to be false";
  if (!schema.contains("properties") || !schema["properties"].is_object())
    return where + ": object schema missing properties";
  const Json& properties = schema["properties"];
  if (!schema.contains("required") || !schema["required"].is_array())
    return where + ": 'required' is required to be supplied and to be an array including every key in properties";
  std::set<std::string> required;
  for (const Json& name : schema["required"]) required.insert(name.get<std::string>());
  for (const auto& [name, sub] : properties.items()) {
    if (!required.count(name))
      return where +
             ": 'required' is required to be supplied and to be an array including every key in "
             "properties. Missing '" +
             name + "'";
    if (std::string problem = strict_schema_problem(sub, where + "." + name); !problem.empty()) return problem;
  }
  // Every property was found in required, so a larger set means required names an extra one:
  // properties {a, b} with required [a, b, c] gives 3 ≠ 2. Duplicate names in required collapse in
  // the set and pass.
  if (required.size() != properties.size()) return where + ": 'required' names a property that does not exist";
  return "";
}

/// Problems of a Gemini responseSchema (its OpenAPI subset); empty when none.
std::string gemini_schema_problem(const Json& schema, const std::string& where) {
  // Unlike the strict checker, this one refuses any key outside kKeys first, uses upper-case
  // types, and needs at least one property for OBJECT; required need not list every property.
  static const std::set<std::string> kTypes{"STRING", "INTEGER", "NUMBER", "BOOLEAN", "ARRAY", "OBJECT"};
  static const std::set<std::string> kKeys{"type",     "format",           "description", "nullable",
                                           "enum",     "maxItems",         "minItems",    "properties",
                                           "required", "propertyOrdering", "items"};
  if (!schema.is_object()) return where + ": not an object";
  for (const auto& [key, value] : schema.items())
    if (!kKeys.count(key)) return "Invalid JSON payload received. Unknown name \"" + key + "\" at '" + where + "'";
  if (!schema.contains("type") || !schema["type"].is_string() || !kTypes.count(schema["type"].get<std::string>()))
    return where + ".type: invalid type";
  std::string type = schema["type"];
  if (type == "ARRAY") {
    if (!schema.contains("items")) return where + ": ARRAY needs items";
    return gemini_schema_problem(schema["items"], where + ".items");
  }
  if (type != "OBJECT") return "";
  if (!schema.contains("properties") || !schema["properties"].is_object() || schema["properties"].empty())
    return where + ".properties: should be non-empty for OBJECT type";
  const Json& properties = schema["properties"];
  // Both lists may name only defined properties. propertyOrdering must also be as long as
  // properties, so two properties with the ordering [a] fail.
  for (const char* list : {"required", "propertyOrdering"})
    if (schema.contains(list))
      for (const Json& name : schema[list])
        if (!name.is_string() || !properties.contains(name.get<std::string>()))
          return where + "." + list + ": property is not defined";
  if (schema.contains("propertyOrdering") && schema["propertyOrdering"].size() != properties.size())
    return where + ".propertyOrdering: must name every property";
  // Nested positions read as .properties[name].
  for (const auto& [name, sub] : properties.items())
    if (std::string problem = gemini_schema_problem(sub, where + ".properties[" + name + "]"); !problem.empty())
      return problem;
  return "";
}

// ---- Gemini: POST /v1beta/models/{model}:generateContent with x-goog-api-key.

Reply gemini_error(int status, const std::string& kind, const std::string& message) {
  // Gemini's error envelope: code, message and a status string such as INVALID_ARGUMENT.
  return Reply{status, Json{{"error", {{"code", status}, {"message", message}, {"status", kind}}}}.dump()};
}

Dialect gemini_dialect(std::string key) {
  Dialect d;
  d.error = gemini_error;
  d.check = [key](const Exchange& e) -> std::optional<Reply> {
    // Model names in the path may use only letters, digits, '.', '_' and '-'.
    static const std::regex kPath(R"(/v1beta/models/([A-Za-z0-9._-]+):generateContent)");
    if (!std::regex_match(e.path, kPath)) return gemini_error(404, "NOT_FOUND", "Requested entity was not found.");
    // target includes the query string while path does not, so this catches a key sent in the URL.
    if (e.target.find("key=") != std::string::npos)
      return gemini_error(400, "INVALID_ARGUMENT", "fake: the key must travel in x-goog-api-key, not the URL");
    std::string sent = e.header("x-goog-api-key");
    // A missing key and a wrong key get different statuses, 403 and 400.
    if (sent.empty())
      return gemini_error(403, "PERMISSION_DENIED", "Method doesn't allow unregistered callers. Please use API Key.");
    if (sent != key) return gemini_error(400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key.");
    if (e.header("Content-Type").rfind("application/json", 0) != 0 || !e.json.is_object())
      return gemini_error(400, "INVALID_ARGUMENT", "Invalid JSON payload received.");
    // Only contents and generationConfig are allowed at the top level.
    for (const auto& [name, value] : e.json.items())
      if (name != "contents" && name != "generationConfig")
        return gemini_error(400, "INVALID_ARGUMENT", "Invalid JSON payload received. Unknown name \"" + name + "\"");
    const Json& contents = e.json.value("contents", Json());
    if (!contents.is_array() || contents.empty())
      return gemini_error(400, "INVALID_ARGUMENT", "* GenerateContentRequest.contents: contents is not specified");
    for (const Json& content : contents) {
      const Json& parts = content.value("parts", Json());
      if (!parts.is_array() || parts.empty())
        return gemini_error(400, "INVALID_ARGUMENT", "* GenerateContentRequest.contents.parts: must not be empty");
      for (const Json& part : parts)
        if (!part.is_object() || !part.contains("text") || !part["text"].is_string())
          return gemini_error(400, "INVALID_ARGUMENT", "* GenerateContentRequest.contents.parts: text expected");
    }
    if (e.json.contains("generationConfig")) {
      const Json& config = e.json["generationConfig"];
      if (config.contains("responseSchema")) {
        // A responseSchema is accepted only when JSON output is requested.
        if (config.value("responseMimeType", "") != "application/json")
          return gemini_error(400, "INVALID_ARGUMENT", "responseSchema needs responseMimeType application/json");
        if (std::string problem = gemini_schema_problem(config["responseSchema"]); !problem.empty())
          return gemini_error(400, "INVALID_ARGUMENT", problem);
      }
    }
    return std::nullopt;
  };
  // One candidate holding one text part, with totalTokenCount the sum, e.g. 1000 + 200 = 1200.
  d.text_body = [](const Exchange&, const std::string& text, int input, int output) {
    Json part{{"text", text}};
    Json content{{"parts", Json::array({part})}, {"role", "model"}};
    Json candidate{{"content", content}, {"finishReason", "STOP"}, {"index", 0}};
    Json usage{{"promptTokenCount", input}, {"candidatesTokenCount", output}, {"totalTokenCount", input + output}};
    return Json{{"candidates", Json::array({candidate})}, {"usageMetadata", usage}, {"modelVersion", "fake"}};
  };
  // Captures d by copy, so text_body must be set before this line. A structured answer travels as
  // its JSON text.
  d.object_body = [d](const Exchange& e, const Json& answer, int input, int output) {
    return d.text_body(e, answer.dump(), input, output);
  };
  return d;
}

// ---- OpenAI: POST /v1/chat/completions with a Bearer key.

Reply openai_error(int status, const std::string& kind, const std::string& message) {
  // OpenAI's error envelope, with param and code always null.
  return Reply{status,
               Json{{"error", {{"message", message}, {"type", kind}, {"param", nullptr}, {"code", nullptr}}}}.dump()};
}

Dialect openai_dialect(std::string key) {
  Dialect d;
  d.error = openai_error;
  d.check = [key](const Exchange& e) -> std::optional<Reply> {
    if (e.path != "/v1/chat/completions")
      return openai_error(404, "invalid_request_error", "Invalid URL (POST " + e.path + ")");
    std::string auth = e.header("Authorization");
    // The prefix check comes first so that substr(7), which drops the seven characters of "Bearer
    // ", compares only the key.
    if (auth.rfind("Bearer ", 0) != 0)
      return openai_error(401, "invalid_request_error", "You didn't provide an API key.");
    // The real service echoes a masked key; echoing all of it shows the client redacts it.
    if (auth.substr(7) != key)
      return openai_error(401, "invalid_request_error", "Incorrect API key provided: " + auth.substr(7) + ".");
    if (!e.json.is_object())
      return openai_error(400, "invalid_request_error", "We could not parse the JSON body of your request.");
    // Any other top-level field is refused as an unrecognized argument.
    static const std::set<std::string> kKnown{"model", "messages", "response_format", "reasoning_effort"};
    for (const auto& [name, value] : e.json.items())
      if (!kKnown.count(name))
        return openai_error(400, "invalid_request_error", "Unrecognized request argument supplied: " + name);
    if (!e.json.contains("model") || !e.json["model"].is_string())
      return openai_error(400, "invalid_request_error", "you must provide a model parameter");
    std::string model = e.json["model"];
    const Json& messages = e.json.value("messages", Json());
    if (!messages.is_array() || messages.empty())
      return openai_error(400, "invalid_request_error", "Missing required parameter: 'messages'.");
    for (const Json& message : messages)
      if (!message.is_object() || !message.contains("role") || !message.contains("content") ||
          !message["content"].is_string())
        return openai_error(400, "invalid_request_error", "Invalid 'messages': expected role and content.");
    // The o-series and GPT-5 onwards reason; earlier chat models refuse an effort.
    bool reasons = model.rfind("o", 0) == 0 || model.rfind("gpt-5", 0) == 0 || model.rfind("gpt-6", 0) == 0;
    // e.g. a model named o4-mini may carry reasoning_effort, while gpt-4o-mini is refused.
    if (e.json.contains("reasoning_effort") && !reasons)
      return openai_error(400, "invalid_request_error",
                          "Unsupported parameter: 'reasoning_effort' is not supported with this model.");
    if (e.json.contains("response_format")) {
      const Json& format = e.json["response_format"];
      if (format.value("type", "") != "json_schema" || !format.contains("json_schema"))
        return openai_error(400, "invalid_request_error", "Invalid 'response_format'.");
      const Json& schema_format = format["json_schema"];
      // Names must be 1 to 64 letters, digits, '_' or '-'.
      static const std::regex kValidName(R"([A-Za-z0-9_-]{1,64})");
      if (!schema_format.contains("name") || !schema_format["name"].is_string() ||
          !std::regex_match(schema_format["name"].get<std::string>(), kValidName))
        return openai_error(400, "invalid_request_error", "Invalid 'response_format.json_schema.name'.");
      // strict must be present and true.
      if (!schema_format.value("strict", false))
        return openai_error(400, "invalid_request_error", "fake: strict must be true");
      if (std::string problem = strict_schema_problem(schema_format.value("schema", Json())); !problem.empty())
        return openai_error(
            400, "invalid_request_error",
            "Invalid schema for response_format '" + schema_format["name"].get<std::string>() + "': " + problem);
    }
    return std::nullopt;
  };
  // The reply echoes the request's model, or an empty string when there is none.
  d.text_body = [](const Exchange& e, const std::string& text, int input, int output) {
    Json message{{"role", "assistant"}, {"content", text}, {"refusal", nullptr}};
    Json choice{{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
    Json usage{{"prompt_tokens", input}, {"completion_tokens", output}, {"total_tokens", input + output}};
    return Json{{"id", "chatcmpl-fake"},
                {"object", "chat.completion"},
                {"created", 1700000000},
                {"model", e.json.value("model", "")},
                {"choices", Json::array({choice})},
                {"usage", usage}};
  };
  // Captures d by copy after text_body is set, as in the Gemini dialect.
  d.object_body = [d](const Exchange& e, const Json& answer, int input, int output) {
    return d.text_body(e, answer.dump(), input, output);
  };
  return d;
}

// ---- Anthropic: POST /v1/messages with x-api-key and anthropic-version.

Reply anthropic_error(int status, const std::string& kind, const std::string& message) {
  // Anthropic's envelope: type "error" plus an inner type and message.
  return Reply{status, Json{{"type", "error"}, {"error", {{"type", kind}, {"message", message}}}}.dump()};
}

Dialect anthropic_dialect(std::string key) {
  Dialect d;
  d.error = anthropic_error;
  d.check = [key](const Exchange& e) -> std::optional<Reply> {
    if (e.path != "/v1/messages") return anthropic_error(404, "not_found_error", "Not Found");
    // Any header value other than the exact key gets 401.
    if (e.header("x-api-key") != key) return anthropic_error(401, "authentication_error", "invalid x-api-key");
    if (e.header("anthropic-version").empty())
      return anthropic_error(400, "invalid_request_error", "anthropic-version: header is required");
    // Only one version string is accepted; an empty header has already been given its own message
    // above.
    if (e.header("anthropic-version") != "2023-06-01")
      return anthropic_error(400, "invalid_request_error", "anthropic-version: invalid version");
    if (!e.json.is_object()) return anthropic_error(400, "invalid_request_error", "Invalid JSON body");
    static const std::set<std::string> kKnown{"model", "max_tokens", "messages", "tools", "tool_choice"};
    for (const auto& [name, value] : e.json.items())
      if (!kKnown.count(name))
        return anthropic_error(400, "invalid_request_error", name + ": Extra inputs are not permitted");
    if (!e.json.contains("model") || !e.json["model"].is_string())
      return anthropic_error(400, "invalid_request_error", "model: Field required");
    // max_tokens must be an integer of at least 1.
    if (!e.json.contains("max_tokens") || !e.json["max_tokens"].is_number_integer() || e.json["max_tokens"] < 1)
      return anthropic_error(400, "invalid_request_error", "max_tokens: Field required");
    const Json& messages = e.json.value("messages", Json());
    if (!messages.is_array() || messages.empty())
      return anthropic_error(400, "invalid_request_error", "messages: Field required");
    for (const Json& message : messages)
      if (!message.is_object() || (message.value("role", "") != "user" && message.value("role", "") != "assistant") ||
          !message.contains("content"))
        return anthropic_error(400, "invalid_request_error", "messages.0: invalid message");
    // Tool names are gathered here so the tool_choice check below can look them up; a choice of
    // type tool that names no listed tool is refused.
    std::set<std::string> tools;
    if (e.json.contains("tools")) {
      static const std::regex kValidName(R"([a-zA-Z0-9_-]{1,64})");
      for (const Json& tool : e.json["tools"]) {
        if (!tool.contains("name") || !std::regex_match(tool["name"].get<std::string>(), kValidName))
          return anthropic_error(400, "invalid_request_error", "tools.0.name: invalid name");
        const Json& schema = tool.value("input_schema", Json());
        if (!schema.is_object() || schema.value("type", "") != "object")
          return anthropic_error(400, "invalid_request_error", "tools.0.input_schema: type must be object");
        tools.insert(tool["name"].get<std::string>());
      }
    }
    if (e.json.contains("tool_choice")) {
      const Json& choice = e.json["tool_choice"];
      if (choice.value("type", "") == "tool" && !tools.count(choice.value("name", "")))
        return anthropic_error(400, "invalid_request_error", "tool_choice: tool not found in tools");
    }
    return std::nullopt;
  };
  // The shared message envelope; its usage carries only input and output counts.
  auto body = [](const Exchange& e, Json content, const char* stop, int input, int output) {
    return Json{{"id", "msg_fake"},
                {"type", "message"},
                {"role", "assistant"},
                {"model", e.json.value("model", "")},
                {"content", std::move(content)},
                {"stop_reason", stop},
                {"stop_sequence", nullptr},
                {"usage", {{"input_tokens", input}, {"output_tokens", output}}}};
  };
  d.text_body = [body](const Exchange& e, const std::string& text, int input, int output) {
    return body(e, Json::array({Json{{"type", "text"}, {"text", text}}}), "end_turn", input, output);
  };
  // A structured answer comes back as a text block followed by a tool_use block whose input is the
  // answer and whose name is the tool the request forced. Without tool_choice the name is empty.
  d.object_body = [body](const Exchange& e, const Json& answer, int input, int output) {
    std::string tool = e.json.contains("tool_choice") ? e.json["tool_choice"].value("name", "") : "";
    return body(e,
                Json::array({Json{{"type", "text"}, {"text", "Recording the answer."}},
                             Json{{"type", "tool_use"}, {"id", "toolu_fake"}, {"name", tool}, {"input", answer}}}),
                "tool_use", input, output);
  };
  return d;
}

// Installs on construction, so a test starts with the default retry count but recorded waits. The
// destructor puts back the default policy, not whichever policy was active before.
RecordedServiceRetries::RecordedServiceRetries() { install(ServiceRetryPolicy{}.max_retries); }

RecordedServiceRetries::~RecordedServiceRetries() { replace_service_retry_policy_for_testing(ServiceRetryPolicy{}); }

void RecordedServiceRetries::set_max_retries(int retries) { install(retries); }

std::vector<double> RecordedServiceRetries::waits() const {
  std::lock_guard lock(state_->mutex);
  return state_->waits;
}

// Each install builds a fresh policy, so set_max_retries keeps the recording wait.
void RecordedServiceRetries::install(int retries) {
  ServiceRetryPolicy policy;
  policy.max_retries = retries;
  // Records the requested delay instead of sleeping, and returns false once a stop is requested.
  policy.timing.wait = [state = state_](double seconds, std::stop_token stop) {
    std::lock_guard lock(state->mutex);
    state->waits.push_back(seconds);
    return !stop.stop_requested();
  };
  // Jitter always takes the upper bound, so the recorded waits are deterministic.
  policy.timing.uniform = [](double, double high) { return high; };
  replace_service_retry_policy_for_testing(policy);
}

// The three fake servers already run before the body does, so their URLs can be written into
// settings read from the environment; every other setting is kept.
FakeServices::FakeServices() {
  Settings s = read_settings_from_environment();
  s.GEMINI_BASE_URL = gemini.url();
  s.OPENAI_BASE_URL = openai.url();
  s.ANTHROPIC_BASE_URL = anthropic.url();
  replace_settings_for_testing(s);
}

// Restores settings freshly read from the environment, so the base URLs that point at the fakes do
// not outlive them.
FakeServices::~FakeServices() { replace_settings_for_testing(read_settings_from_environment()); }

}  // namespace drovik::testing
