#pragma once

#include <span>
#include <string>
#include <string_view>

namespace drovik {

/// What the prompt box does with the next submission.
enum class InputMode { COMMAND, WAITING_FOR_GOAL, WAITING_FOR_TEXT, PICKER };

/// The provider that serves a model.
enum class LlmFamily { OPENAI, GEMINI, ANTHROPIC };

/// Which key `get_api_key` returns.
enum class ApiSource { GEMINI, OPENAI, ANTHROPIC, GOOGLE_ANALYTICS };

struct Settings;

/// One entry of the model catalogue, with what providers, pricing and request sizing need to
/// know of it. The members are fixed entries; the provider's identifier behind each is a
/// setting (`DROVIK_MODEL_<MEMBER>`), read when name() is called. Prices and limits are those
/// of the default identifier.
struct LlmModel {
  LlmFamily family;
  std::string Settings::*identifier;  // the setting that holds the provider's identifier
  bool accepts_reasoning_effort;      // whether the provider sends `reasoning_effort` for it
  double input_price_per_million;     // dollars
  double output_price_per_million;    // dollars, thinking tokens included
  int context_window;                 // tokens of prompt and answer together
  int max_output_tokens;              // tokens of one answer, thinking included

  /// The provider's model identifier, as the settings give it. Safe from any thread.
  const std::string& name() const;

  static const LlmModel GPT_4o_MINI;
  static const LlmModel GPT_4_1_MINI;
  static const LlmModel GEMINI_2_5_PRO_PREVIEW;
  static const LlmModel o4_MINI;
  static const LlmModel CLAUDE_SONNET_4;

  /// The same catalogue entry: two members may share an identifier and still differ.
  friend bool operator==(const LlmModel& a, const LlmModel& b) {
    return a.family == b.family && a.identifier == b.identifier;
  }
};

/// Every member of the model catalogue, in the order of its declaration.
std::span<const LlmModel* const> model_catalogue();

/// The first catalogue member whose identifier is `name`, or nullptr.
const LlmModel* find_model(std::string_view name);

std::string_view to_string(InputMode mode);
std::string_view to_string(LlmFamily family);

}  // namespace drovik
