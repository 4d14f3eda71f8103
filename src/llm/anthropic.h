#pragma once

#include <string_view>

#include "llm/provider.h"

namespace drovik {

/// Sends `prompt` to the Anthropic model `model` through the Messages API: free text, or with
/// `params.response_format` an answer obtained as a forced call of a tool whose input schema
/// is the response model, returned as a plain mapping. The Messages API has no reasoning
/// effort setting (its extended thinking cannot be combined with a forced tool call), so
/// `params.reasoning_effort` is not sent. Usage is none when the answer reports none. Every
/// failure raises LlmProviderError.
ProviderResult call_anthropic_llm(std::string_view model, std::string_view prompt, const LlmParams& params = {});

/// Output tokens allowed per request (the Messages API requires a limit). Kept below what a
/// non-streamed request can produce before the service's own idle limits apply.
inline constexpr int kAnthropicMaxTokens = 16000;

}  // namespace drovik
