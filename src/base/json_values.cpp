/*
 * Reads record values the way settings and prompts need them: truthiness by Python's rules, any
 * value as one line of text, and a list as its texts.
 */
#include "base/json_values.h"

namespace drovik {

bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_number()) return value != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();  // lists and mappings
}

bool truthy(const Json* value) { return value != nullptr && truthy(*value); }

std::string plain_text(const Json& value, NonAscii non_ascii) {
  if (value.is_string()) return value.get<std::string>();
  // Non-text values are dumped compact (indent -1), and invalid UTF-8 is replaced instead of
  // making the dump throw.
  return value.dump(-1, ' ', non_ascii == NonAscii::kEscape, Json::error_handler_t::replace);
}

std::vector<std::string> strings_of(const Json& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Json& entry : list) out.push_back(entry.get<std::string>());
  return out;
}

}  // namespace drovik
