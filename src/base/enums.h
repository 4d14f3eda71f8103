#pragma once

#include <string_view>

namespace drovik {

/// What the prompt box does with the next submission.
enum class InputMode { COMMAND, WAITING_FOR_GOAL, WAITING_FOR_TEXT, PICKER };

/// The provider that serves a model.
enum class LlmFamily { OPENAI, GEMINI, ANTHROPIC };

/// Which key `get_api_key` returns.
enum class ApiSource { GEMINI, OPENAI, ANTHROPIC, GOOGLE_ANALYTICS };

/// One entry of the model catalogue, with what providers and pricing need to know of it.
struct LlmModel {
  LlmFamily family;
  std::string_view name;  // the provider's model identifier
  bool accepts_reasoning_effort;
  double input_price_per_million;   // dollars
  double output_price_per_million;  // dollars
  int context_window;     // tokens a request may hold in all, prompt and answer
  int max_output_tokens;  // tokens the model writes at most in one answer

  static const LlmModel GPT_4o_MINI;
  static const LlmModel GPT_4_1_MINI;
  static const LlmModel GEMINI_2_5_PRO_PREVIEW;
  static const LlmModel o4_MINI;
  static const LlmModel CLAUDE_SONNET_4;

  friend bool operator==(const LlmModel& a, const LlmModel& b) { return a.name == b.name; }
};

/// Every catalogued model, for look-ups by identifier.
const LlmModel* find_model(std::string_view name);

std::string_view to_string(InputMode mode);
std::string_view to_string(LlmFamily family);

}  // namespace drovik
