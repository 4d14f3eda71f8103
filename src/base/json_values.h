#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace drovik {

// How values read from records (YAML settings, answers, the issue) count and read as text.
// Pure functions; any thread.

/// As Python judges a value: null, false, zero and empty texts, lists and mappings are false;
/// everything else is true.
bool truthy(const Json& value);
/// The same for a looked-up value, where nullptr (no such key) is false.
bool truthy(const Json* value);

/// Whether plain_text writes the characters beyond ASCII of a non-text value as they are or
/// as JSON escapes (the step prompts' JSON is ASCII only).
enum class NonAscii { kKeep, kEscape };

/// A text value as it is; any other value as its JSON text on one line, invalid UTF-8 in it
/// written as U+FFFD.
std::string plain_text(const Json& value, NonAscii non_ascii = NonAscii::kKeep);

/// The texts of a list, in order; none for null. Throws Json's type_error for an element that
/// is not a text.
std::vector<std::string> strings_of(const Json& list);

}  // namespace drovik
