#pragma once

#include <string>

#include "base/enums.h"

namespace drovik {

/// GEMINI_API_KEY, OPENAI_API_KEY or ANTHROPIC_API_KEY from the environment, or the
/// GA_API_SECRET setting; throws std::runtime_error naming the variable when unset.
std::string get_api_key(ApiSource source);

}  // namespace drovik
