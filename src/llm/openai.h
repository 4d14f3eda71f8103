#pragma once

#include <string_view>

#include "llm/provider.h"

namespace drovik {

/// Sends `prompt` to the OpenAI model `model` through Chat Completions: free text, or with
/// `params.response_format` a strict JSON-schema answer returned as a plain mapping.
/// `params.reasoning_effort` is sent only to catalogue models that accept it. Usage is none
/// when the answer reports none. Every failure raises LlmProviderError.
ProviderResult call_openai_llm(std::string_view model, std::string_view prompt, const LlmParams& params = {});

}  // namespace drovik
