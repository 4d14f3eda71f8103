/*
 * Sends one prompt to the Messages API and returns either the answer's text or, when params
 * carries a response format, that format's parsed object. The request body is built here, with a
 * forced tool call in the structured case, and post_to_service sends it. usage_of reads and prices
 * the token counts, giving nothing when they are missing, and content_of requires the content
 * array before either branch reads it.
 */
#include "llm/anthropic.h"

#include <spdlog/spdlog.h>

#include "base/api_key.h"
#include "base/enums.h"
#include "base/env.h"
#include "base/logger.h"
#include "base/pricing.h"

namespace drovik {
namespace {

// Both counts must be present as integers; otherwise no usage is returned and the caller only logs
// a warning, so the call still succeeds.
std::optional<Usage> usage_of(std::string_view model, const Json& answer) {
  auto usage = answer.find("usage");
  if (usage == answer.end() || !usage->is_object()) return std::nullopt;
  auto input = usage->find("input_tokens");
  auto output = usage->find("output_tokens");
  if (input == usage->end() || !input->is_number_integer() || output == usage->end() || !output->is_number_integer())
    return std::nullopt;
  Usage out;
  out.input_tokens = input->get<std::int64_t>();
  out.output_tokens = output->get<std::int64_t>();
  out.cost = calculate_cost(model, out.input_tokens, out.output_tokens);
  return out;
}

const Json& content_of(const Json& answer) {
  auto content = answer.find("content");
  if (content == answer.end() || !content->is_array())
    throw LlmProviderError("Anthropic sent an answer without content");
  return *content;
}

}  // namespace

ProviderResult call_anthropic_llm(std::string_view model, std::string_view prompt, const LlmParams& params) {
  auto log = get_logger("anthropic");
  ServiceRequest request;
  request.service = "Anthropic";
  request.secret = get_api_key(ApiSource::ANTHROPIC);
  request.url = settings().ANTHROPIC_BASE_URL + "/v1/messages";
  request.headers = {{"x-api-key", request.secret}, {"anthropic-version", "2023-06-01"}};
  Json message{{"role", "user"}, {"content", std::string(prompt)}};
  request.body =
      Json{{"model", std::string(model)}, {"max_tokens", kAnthropicMaxTokens}, {"messages", Json::array({message})}};
  const ResponseModel* format = params.response_format.get();
  if (format) {
    // A forced call of a tool whose input is the answer: the Messages API's way to a reply
    // that follows a schema.
    Json tool{{"name", format->name()},
              {"description", "Records the complete answer as a " + format->name() + " object."},
              {"input_schema", format->anthropic_schema()}};
    request.body["tools"] = Json::array({tool});
    request.body["tool_choice"] = Json{{"type", "tool"}, {"name", format->name()}};
  }

  Json answer = post_to_service(request, params);
  std::optional<Usage> usage = usage_of(model, answer);
  if (!usage) log->warn("Anthropic reported no usage for a {} request", model);
  const Json& content = content_of(answer);
  // A cut-off plain answer is still returned, with a warning; in the structured case it is an
  // error, because the tool input would be incomplete.
  bool cut_off = text_field(answer, "stop_reason") == "max_tokens";

  if (!format) {
    std::string text;
    bool found = false;
    // Every text block is appended in order and other block types are skipped; an answer with no
    // text block at all throws.
    for (const Json& block : content) {
      if (text_field(block, "type") != "text") continue;
      text += text_field(block, "text");
      found = true;
    }
    if (!found) throw LlmProviderError("Anthropic sent no text in its answer");
    if (cut_off) log->warn("Anthropic's answer from {} was cut off at max_tokens", model);
    return {{Json(std::move(text))}, usage};
  }

  if (cut_off) throw LlmProviderError("Anthropic's answer was cut off at max_tokens");
  for (const Json& block : content) {
    // Only the first tool_use block with this format's name is used; if it has no "input", the
    // search ends and the "did not call" error follows.
    if (text_field(block, "type") != "tool_use" || text_field(block, "name") != format->name()) continue;
    auto input = block.find("input");
    if (input == block.end()) break;
    try {
      return {{format->parse(*input)}, usage};
    } catch (const ResponseModelError& e) {
      // The parse error keeps its message, prefixed with the provider's name.
      throw LlmProviderError(std::string("Anthropic's ") + e.what());
    }
  }
  throw LlmProviderError("Anthropic did not call the " + format->name() + " tool");
}

}  // namespace drovik
