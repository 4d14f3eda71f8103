#include "base/enums.h"

#include <array>

#include "base/env.h"

namespace drovik {

// Figures of the default identifiers, from the providers' own model and pricing pages
// (December 2026): standard tier, dollars per million tokens, prompts below the long-context
// surcharge (200k tokens for Gemini, 272k for OpenAI).
//
// The OpenAI models reason and take `reasoning_effort`. The Gemini provider sends no thinking
// level: 3.1 Pro thinks at "high" by default, the level every caller asks for. The Anthropic
// request forces a tool call for structured answers, which thinking does not allow, so no
// effort is sent there either.
const LlmModel LlmModel::GPT_4o_MINI{
    LlmFamily::OPENAI, &Settings::MODEL_GPT_4O_MINI, true, 0.10, 0.50, 1'050'000, 128'000};
const LlmModel LlmModel::GPT_4_1_MINI{
    LlmFamily::OPENAI, &Settings::MODEL_GPT_4_1_MINI, true, 0.10, 0.50, 1'050'000, 128'000};
const LlmModel LlmModel::GEMINI_2_5_PRO_PREVIEW{
    LlmFamily::GEMINI, &Settings::MODEL_GEMINI_2_5_PRO_PREVIEW, false, 2.00, 12.00, 1'048'576, 65'536};
const LlmModel LlmModel::o4_MINI{LlmFamily::OPENAI, &Settings::MODEL_O4_MINI, true, 2.00, 12.00, 1'050'000, 128'000};
const LlmModel LlmModel::CLAUDE_SONNET_4{
    LlmFamily::ANTHROPIC, &Settings::MODEL_CLAUDE_SONNET_4, false, 3.00, 15.00, 1'000'000, 128'000};

const std::string& LlmModel::name() const { return settings().*identifier; }

std::span<const LlmModel* const> model_catalogue() {
  static const std::array<const LlmModel*, 5> kCatalogue{&LlmModel::GPT_4o_MINI, &LlmModel::GPT_4_1_MINI,
                                                         &LlmModel::GEMINI_2_5_PRO_PREVIEW, &LlmModel::o4_MINI,
                                                         &LlmModel::CLAUDE_SONNET_4};
  return kCatalogue;
}

const LlmModel* find_model(std::string_view name) {
  for (const LlmModel* model : model_catalogue())
    if (model->name() == name) return model;
  return nullptr;
}

std::string_view to_string(InputMode mode) {
  switch (mode) {
    case InputMode::COMMAND:
      return "COMMAND";
    case InputMode::WAITING_FOR_GOAL:
      return "WAITING_FOR_GOAL";
    case InputMode::WAITING_FOR_TEXT:
      return "WAITING_FOR_TEXT";
    case InputMode::PICKER:
      return "PICKER";
  }
  return "?";
}

std::string_view to_string(LlmFamily family) {
  switch (family) {
    case LlmFamily::OPENAI:
      return "OPENAI";
    case LlmFamily::GEMINI:
      return "GEMINI";
    case LlmFamily::ANTHROPIC:
      return "ANTHROPIC";
  }
  return "?";
}

}  // namespace drovik
