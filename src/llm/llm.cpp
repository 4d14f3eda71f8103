/*
 * Routes a prompt to the provider call for the model's family, after cleaning it with that
 * family's sanitiser, and adds the reported usage to the session totals. The default table holds
 * the three real provider calls; the four-argument call_ai takes any table. For an Anthropic
 * model, a thrown error or an empty answer list falls back to OpenAI's o4_MINI. An unknown family
 * is logged and thrown as invalid_argument.
 */
#include "llm/llm.h"

#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>

#include "base/app.h"
#include "base/env.h"
#include "base/logger.h"
#include "llm/anthropic.h"
#include "llm/gemini.h"
#include "llm/openai.h"
#include "llm/sanitize.h"

namespace drovik {
namespace {

std::string family_text(LlmFamily family) {
  std::string_view known = to_string(family);
  // to_string gives "?" for a value outside the enum, so the number is shown instead, as in
  // "Unsupported LLM family: 7".
  return known != "?" ? std::string(known) : std::to_string(static_cast<int>(family));
}

}  // namespace

const ProviderTable& default_providers() {
  // A function-local static, built once on first call.
  static const ProviderTable table{call_openai_llm, call_gemini_llm, call_anthropic_llm};
  return table;
}

Answers call_ai(const LlmModel& model, std::string_view prompt, const LlmParams& params) {
  return call_ai(model, prompt, params, default_providers());
}

Answers call_ai(const LlmModel& model, std::string_view prompt, const LlmParams& params,
                const ProviderTable& providers) {
  ProviderResult result;
  switch (model.family) {
    case LlmFamily::OPENAI:
      result = providers.openai(model.name(), sanitise_text_for_openai(prompt, model.name()), params);
      break;
    case LlmFamily::GEMINI:
      result = providers.gemini(model.name(), sanitise_text_for_gemini(prompt), params);
      break;
    case LlmFamily::ANTHROPIC: {
      std::string cleaned = sanitise_text_for_claude(prompt);
      bool answered = false;
      try {
        result = providers.anthropic(model.name(), cleaned, params);
        answered = !result.answers.empty();
      } catch (const std::exception&) {
        // Neither logged nor kept: the fallback below is the answer to it.
      }
      // This covers both a thrown error and an empty answer list. An error from the OpenAI
      // fallback itself is not caught and reaches the caller.
      if (!answered) {
        get_logger("llm")->warn("Anthropic API failed, falling back to OpenAI");
        const LlmModel& fallback = LlmModel::o4_MINI;
        // The caller's prompt, not the Claude-cleaned one: the fallback model has no use
        // for that cleaning and would lose the text it removed.
        result = providers.openai(fallback.name(), sanitise_text_for_openai(prompt, fallback.name()), params);
      }
      break;
    }
    default: {
      std::string message = "Unsupported LLM family: " + family_text(model.family);
      get_logger("llm")->error("{}", message);
      throw std::invalid_argument(message);
    }
  }
  // Usage is optional and recorded only when present. After a fallback it is the OpenAI call's
  // usage, not the failed Anthropic call's.
  if (result.usage) update_session_usage(*result.usage);
  return std::move(result.answers);
}

void update_session_usage(const Usage& usage) {
  get_app().add_session_usage(SessionUsage{usage.input_tokens, usage.output_tokens, usage.cost});
}

}  // namespace drovik
