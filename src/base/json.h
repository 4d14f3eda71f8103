#pragma once

// Records (the tree, the issue, summaries, LLM answers) are string-keyed maps that keep the
// order in which their keys were added, so prompts render them as they were built.
#include <nlohmann/json.hpp>

namespace drovik {
using Json = nlohmann::ordered_json;
}  // namespace drovik
