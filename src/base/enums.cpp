#include "base/enums.h"

#include <array>

namespace drovik {

// List prices in dollars per million tokens (standard tier, prompts up to 200k tokens).
const LlmModel LlmModel::GPT_4o_MINI{LlmFamily::OPENAI, "gpt-4o-mini", false, 0.15, 0.60, 128000, 16384};
const LlmModel LlmModel::GPT_4_1_MINI{LlmFamily::OPENAI, "gpt-4.1-mini", false, 0.40, 1.60, 1047576, 32768};
const LlmModel LlmModel::GEMINI_2_5_PRO_PREVIEW{LlmFamily::GEMINI, "gemini-2.5-pro-preview-06-05", false,
                                                1.25, 10.00, 1048576, 65536};
const LlmModel LlmModel::o4_MINI{LlmFamily::OPENAI, "o4-mini", true, 1.10, 4.40, 200000, 100000};
const LlmModel LlmModel::CLAUDE_SONNET_4{LlmFamily::ANTHROPIC, "claude-sonnet-4-20250514", false, 3.00, 15.00, 200000, 64000};

const LlmModel* find_model(std::string_view name) {
  static const std::array<const LlmModel*, 5> catalogue{
      &LlmModel::GPT_4o_MINI, &LlmModel::GPT_4_1_MINI, &LlmModel::GEMINI_2_5_PRO_PREVIEW,
      &LlmModel::o4_MINI, &LlmModel::CLAUDE_SONNET_4};
  for (const LlmModel* model : catalogue)
    if (model->name == name) return model;
  return nullptr;
}

std::string_view to_string(InputMode mode) {
  switch (mode) {
    case InputMode::COMMAND: return "COMMAND";
    case InputMode::WAITING_FOR_GOAL: return "WAITING_FOR_GOAL";
    case InputMode::WAITING_FOR_TEXT: return "WAITING_FOR_TEXT";
    case InputMode::PICKER: return "PICKER";
  }
  return "?";
}

std::string_view to_string(LlmFamily family) {
  switch (family) {
    case LlmFamily::OPENAI: return "OPENAI";
    case LlmFamily::GEMINI: return "GEMINI";
    case LlmFamily::ANTHROPIC: return "ANTHROPIC";
  }
  return "?";
}

}  // namespace drovik
