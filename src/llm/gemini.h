#pragma once

#include <string_view>

#include "llm/provider.h"

namespace drovik {

/// Sends `prompt` to the Gemini model `model` with generateContent: free text, or with
/// `params.response_format` a JSON answer of that model, returned as a plain mapping. Only
/// `response_format` and the time-outs are read from `params`; reasoning effort is not sent.
/// Usage comes from the answer's usageMetadata, thinking tokens counted as output (they are
/// billed as output); an answer without it is an error. A text answer cut off at the output
/// limit is returned and logged as a warning. Every
/// failure raises LlmProviderError "Problem using Gemini: <reason>", the reason nested.
ProviderResult call_gemini_llm(std::string_view model, std::string_view prompt, const LlmParams& params = {});

}  // namespace drovik
