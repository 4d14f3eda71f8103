#pragma once

// Cleaning of prompts before they reach a provider: what a model would take for control
// text rather than content goes. Each function returns a new text and is safe to call from
// any number of threads.

#include <string>
#include <string_view>

namespace drovik {

/// `text` without the special-token strings ("<|endoftext|>", ...) of the encoding of the
/// OpenAI model `model`; a model the tokenizer does not know gets the encoding of "gpt-4o".
/// Each special-token string is removed in one left-to-right pass, the strings one after the
/// other, without repeating the passes. Throws only when no encoding can be loaded at all.
std::string sanitise_text_for_openai(std::string_view text, std::string_view model = "gpt-4o");

/// `text` without NUL characters.
std::string sanitise_text_for_gemini(std::string_view text);

/// `text` without role tags (<human>, </assistant>, <System>, ... in any case) and without
/// every span from a "<" to the nearest ">" after it on the same line, together with the line
/// feed right before such a span; then the same for spans from "</" that those removals
/// brought together. Removes far more than tags: "a < b and c > d" loses its middle. Only a
/// line feed ends a line; a carriage return does not.
std::string sanitise_text_for_claude(std::string_view text);

}  // namespace drovik
