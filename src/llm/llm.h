#pragma once

// call_ai: the one way the system asks a language model for an answer.

#include <string_view>

#include "base/enums.h"
#include "llm/provider.h"

namespace drovik {

/// The provider that serves each model family.
struct ProviderTable {
  Provider openai;
  Provider gemini;
  Provider anthropic;
};

/// The real providers: call_openai_llm, call_gemini_llm, call_anthropic_llm.
const ProviderTable& default_providers();

/// Cleans `prompt` for the family of `model`, sends it to that family's provider with
/// `params` (the very object, unchanged), adds the reported usage to the running
/// application's session totals and returns the answers: element 0 is the reply text or,
/// with `params.response_format`, the answer mapping, which belongs to the caller.
///
/// When the Anthropic provider fails, the request goes once more to the OpenAI model o4_MINI
/// (logged as a warning); that second failure, and any failure of the other providers,
/// reaches the caller. Blocks the calling thread; safe to call from many threads at once.
Answers call_ai(const LlmModel& model, std::string_view prompt, const LlmParams& params = {});

/// The same through `providers` (tests substitute their own).
Answers call_ai(const LlmModel& model, std::string_view prompt, const LlmParams& params,
                const ProviderTable& providers);

/// Adds one request's usage to the running application's input_tokens, output_tokens and
/// session_cost as one step: concurrent updates never interleave. Throws std::logic_error
/// when no application runs.
void update_session_usage(const Usage& usage);

}  // namespace drovik
