#pragma once

// Small pieces the step prompts share: how JSON and other values are written into a prompt,
// and how the issue record's fields are read.

#include <string>
#include <vector>

#include "base/json.h"
#include "summaries/summary_requests.h"

namespace drovik {

// json_text(value, indent), the JSON text of the prompts, is the summaries' own: one
// definition for every prompt.

/// A text value as it is; any other value as its JSON text.
std::string plain_text(const Json& value);

/// The value under `key` of a mapping, or nullptr when it has none (or is no mapping).
const Json* look_up(const Json& record, const char* key);

/// Whether a looked-up value counts as given: null, false, zero and empty texts, lists and
/// mappings do not; everything else does.
bool is_given(const Json* value);

/// The list of texts under `key` of `record`. Throws Json::out_of_range when the key is
/// missing and Json::type_error when it is not a list of texts.
std::vector<std::string> text_list(const Json& record, const char* key);

}  // namespace drovik
