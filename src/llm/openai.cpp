/*
 * Builds one Chat Completions request for the given model and prompt, sends it through
 * post_to_service, and reads the token usage from the answer. It then checks the first choice's
 * message and returns either its text or the text parsed by the requested response format.
 * Malformed answers, refusals and parse failures all surface as LlmProviderError.
 */
#include "llm/openai.h"

#include <spdlog/spdlog.h>

#include "base/api_key.h"
#include "base/enums.h"
#include "base/env.h"
#include "base/logger.h"
#include "base/pricing.h"

namespace drovik {
namespace {

// Gives no usage when the usage object or either token count is missing or not an integer;
// otherwise the cost comes from the model name and both counts.
std::optional<Usage> usage_of(std::string_view model, const Json& answer) {
  auto usage = answer.find("usage");
  if (usage == answer.end() || !usage->is_object()) return std::nullopt;
  auto prompt = usage->find("prompt_tokens");
  auto completion = usage->find("completion_tokens");
  if (prompt == usage->end() || !prompt->is_number_integer() || completion == usage->end() ||
      !completion->is_number_integer())
    return std::nullopt;
  Usage out;
  out.input_tokens = prompt->get<std::int64_t>();
  out.output_tokens = completion->get<std::int64_t>();
  out.cost = calculate_cost(model, out.input_tokens, out.output_tokens);
  return out;
}

}  // namespace

ProviderResult call_openai_llm(std::string_view model, std::string_view prompt, const LlmParams& params) {
  auto log = get_logger("openai");
  ServiceRequest request;
  request.service = "OpenAI";
  request.secret = get_api_key(ApiSource::OPENAI);
  request.url = settings().OPENAI_BASE_URL + "/v1/chat/completions";
  request.headers = {{"Authorization", "Bearer " + request.secret}};
  Json message{{"role", "user"}, {"content", std::string(prompt)}};
  request.body = Json{{"model", std::string(model)}, {"messages", Json::array({message})}};
  if (params.response_format)
    request.body["response_format"] =
        Json{{"type", "json_schema"}, {"json_schema", params.response_format->openai_schema()}};
  // Models without reasoning refuse the parameter outright.
  const LlmModel* known = find_model(model);
  // An empty params.reasoning_effort, or a model name missing from the catalogue, leaves the field
  // out entirely.
  if (params.reasoning_effort && known && known->accepts_reasoning_effort)
    request.body["reasoning_effort"] = *params.reasoning_effort;

  // Transport and HTTP failures, with their retries, are handled inside post_to_service, which
  // throws LlmProviderError.
  Json answer = post_to_service(request, params);
  std::optional<Usage> usage = usage_of(model, answer);
  // Missing usage is not an error: the result carries it as none.
  if (!usage) log->warn("OpenAI reported no usage for a {} request", model);

  auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty() || !choices->front().is_object())
    throw LlmProviderError("OpenAI sent no choices in its answer");
  const Json& choice = choices->front();
  auto found = choice.find("message");
  if (found == choice.end() || !found->is_object()) throw LlmProviderError("OpenAI sent a choice without a message");
  const Json& reply = *found;
  // A refusal string is checked before the content, so it raises even when text is also present.
  if (auto refusal = reply.find("refusal"); refusal != reply.end() && refusal->is_string())
    throw LlmProviderError("OpenAI refused the request: " + refusal->get<std::string>());
  auto content = reply.find("content");
  if (content == reply.end() || !content->is_string()) throw LlmProviderError("OpenAI sent a message without text");
  bool cut_off = text_field(choice, "finish_reason") == "length";

  if (!params.response_format) {
    if (cut_off) log->warn("OpenAI's answer from {} was cut off at its length limit", model);
    return {{*content}, usage};
  }
  // A cut-off free-text answer is returned with a warning, but a cut-off structured answer raises.
  if (cut_off) throw LlmProviderError("OpenAI's answer was cut off at its length limit");
  try {
    return {{params.response_format->parse_text(content->get<std::string>())}, usage};
  } catch (const ResponseModelError& e) {
    // Parse failures are rethrown as LlmProviderError so that callers only need to catch that one
    // type.
    throw LlmProviderError(std::string("OpenAI's ") + e.what());
  }
}

}  // namespace drovik
