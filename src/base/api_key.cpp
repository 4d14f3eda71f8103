/*
 * Returns one provider's credential: three sources read an environment variable, the analytics
 * source reads a setting, and an unset or empty value throws std::runtime_error.
 */
#include "base/api_key.h"

#include <cstdlib>
#include <stdexcept>

#include "base/env.h"

namespace drovik {

std::string get_api_key(ApiSource source) {
  const char* variable = nullptr;
  switch (source) {
    case ApiSource::GEMINI:
      variable = "GEMINI_API_KEY";
      break;
    case ApiSource::OPENAI:
      variable = "OPENAI_API_KEY";
      break;
    case ApiSource::ANTHROPIC:
      variable = "ANTHROPIC_API_KEY";
      break;
    case ApiSource::GOOGLE_ANALYTICS: {
      const std::string& secret = settings().GA_API_SECRET;
      if (secret.empty()) throw std::runtime_error("The analytics API secret is not set (DROVIK_GA_API_SECRET)");
      return secret;
    }
  }
  // An ApiSource outside the switch's cases leaves variable null, so the error then names "?"
  // instead of a variable.
  const char* value = variable ? std::getenv(variable) : nullptr;
  if (!value || !*value)
    throw std::runtime_error(std::string("The environment variable ") + (variable ? variable : "?") + " is not set");
  return value;
}

}  // namespace drovik
