/*
 * Sends a prompt to Gemini's generateContent endpoint and turns the reply into a ProviderResult.
 * call_gemini_llm picks text or structured mode, and both modes go through generate. generate
 * builds the request with the key in a header, posts it, and prices usage from usageMetadata
 * before any answer text is read. text_of then joins the text parts of the first candidate that
 * are not thoughts. Any exception is logged and rethrown as LlmProviderError with the cause
 * nested.
 */
#include "llm/gemini.h"

#include <exception>

#include <spdlog/spdlog.h>

#include "base/api_key.h"
#include "base/env.h"
#include "base/logger.h"
#include "base/pricing.h"
#include "base/text.h"

namespace drovik {
namespace {

// Reads one count from usageMetadata. A missing key or a value that is not an integer gives 0.
std::int64_t token_count(const Json& usage, const char* key) {
  // The service leaves out counts that are zero.
  auto found = usage.find(key);
  return found != usage.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

// The reply is the text parts of the first candidate; thought summaries are not part of it.
std::string text_of(const Json& answer) {
  auto candidates = answer.find("candidates");
  // A missing, non-array or empty candidate list is an error. Its message adds promptFeedback's
  // blockReason when the service gave one.
  if (candidates == answer.end() || !candidates->is_array() || candidates->empty()) {
    std::string reason = "no answer from Gemini";
    std::string block = text_field(answer.value("promptFeedback", Json()), "blockReason");
    if (!block.empty()) reason += " (prompt blocked: " + block + ")";
    throw std::runtime_error(reason);
  }
  const Json& candidate = candidates->front();
  // Each step falls back to an empty array, so a candidate or content that is not an object makes
  // the loop run zero times and ends in the "no text" error below.
  Json parts = candidate.is_object() ? candidate.value("content", Json::object()) : Json();
  parts = parts.is_object() ? parts.value("parts", Json::array()) : Json::array();
  std::string text;
  bool found = false;
  for (const Json& part : parts.is_array() ? parts : Json::array()) {
    // Only a thought flag that is exactly true skips a part; a part with any other thought value
    // is kept.
    if (!part.is_object() || part.value("thought", Json(false)) == Json(true)) continue;
    if (auto t = part.find("text"); t != part.end() && t->is_string()) {
      text += t->get<std::string>();
      found = true;
    }
  }
  // found marks that some text part was seen, so text parts that are all empty strings return ""
  // instead of throwing.
  if (!found) {
    std::string reason = "no text in Gemini's answer";
    std::string finish = text_field(candidate, "finishReason");
    if (!finish.empty()) reason += " (finish reason " + finish + ")";
    throw std::runtime_error(reason);
  }
  return text;
}

// The whole answer is kept so callers can read both the text and the candidate's finishReason.
struct Generated {
  Json answer;
  Usage usage;
};

// One generateContent request, usage checked and priced before the answer is touched.
Generated generate(std::string_view model, std::string_view prompt, const Json* generation_config,
                   const LlmParams& params) {
  ServiceRequest request;
  request.service = "Gemini";
  request.secret = get_api_key(ApiSource::GEMINI);
  // The key goes in a header: a URL ends up in proxies' and servers' logs.
  request.url = settings().GEMINI_BASE_URL + "/v1beta/models/" + url_encode(model) + ":generateContent";
  request.headers = {{"x-goog-api-key", request.secret}};
  Json part{{"text", std::string(prompt)}};
  Json message{{"role", "user"}, {"parts", Json::array({part})}};
  request.body = Json{{"contents", Json::array({message})}};
  if (generation_config) request.body["generationConfig"] = *generation_config;

  Json answer = post_to_service(request, params);
  auto metadata = answer.find("usageMetadata");
  if (metadata == answer.end() || !metadata->is_object()) {
    const char* problem = "Problem with the response from Gemini.";
    get_logger("gemini")->error("{}", problem);
    throw std::runtime_error(problem);
  }
  Usage usage;
  usage.input_tokens = token_count(*metadata, "promptTokenCount");
  // Thinking is billed as output but counted apart from the candidates.
  usage.output_tokens = token_count(*metadata, "candidatesTokenCount") + token_count(*metadata, "thoughtsTokenCount");
  usage.cost = calculate_cost(model, usage.input_tokens, usage.output_tokens);
  return {std::move(answer), usage};
}

ProviderResult call_gemini_text_out(std::string_view model, std::string_view prompt, const LlmParams& params) {
  Generated generated = generate(model, prompt, nullptr, params);
  std::string text = text_of(generated.answer);
  // This cannot fail, because text_of has already thrown when candidates is missing or empty.
  const Json& candidate = generated.answer.at("candidates").front();
  // A cut-off answer is still returned whole; the cut is only logged.
  if (text_field(candidate, "finishReason") == "MAX_TOKENS")
    get_logger("gemini")->warn("Gemini's answer from {} was cut off at its length limit", model);
  return {{Json(std::move(text))}, generated.usage};
}

ProviderResult call_gemini_struct_out(std::string_view model, std::string_view prompt,
                                      const ResponseModel& response_format, const LlmParams& params) {
  // Asks for JSON that follows the response model's schema. parse_text turns the reply into a
  // mapping, and a parse failure is caught and wrapped by call_gemini_llm.
  Json config{{"responseMimeType", "application/json"}, {"responseSchema", response_format.gemini_schema()}};
  Generated generated = generate(model, prompt, &config, params);
  Json mapping = response_format.parse_text(text_of(generated.answer));
  // The replace handler keeps ill-formed UTF-8 in the mapping from throwing while it is dumped for
  // the log.
  get_logger("gemini")->debug("Gemini answer for {}: {}", response_format.name(),
                              escape_controls(mapping.dump(-1, ' ', false, Json::error_handler_t::replace)));
  return {{std::move(mapping)}, generated.usage};
}

}  // namespace

ProviderResult call_gemini_llm(std::string_view model, std::string_view prompt, const LlmParams& params) {
  try {
    if (params.response_format) return call_gemini_struct_out(model, prompt, *params.response_format, params);
    return call_gemini_text_out(model, prompt, params);
  } catch (const std::exception& e) {
    std::string message = std::string("Problem using Gemini: ") + e.what();
    get_logger("gemini")->error("{}", escape_controls(message));
    // A cause that is already an LlmProviderError passes on its status and retry_after. Any other
    // exception gets status 0 and no retry_after.
    auto* provider_error = dynamic_cast<const LlmProviderError*>(&e);
    std::throw_with_nested(LlmProviderError(message, provider_error ? provider_error->status : 0,
                                            provider_error ? provider_error->retry_after : std::nullopt));
  }
}

}  // namespace drovik
