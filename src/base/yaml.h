#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace drovik {

// ---- YAML: reading it into plain data and writing plain data as YAML.
/// Text ready for the safe YAML reader: tabs in a line's leading indentation become spaces
/// (to the next multiple of four columns); nothing else changes.
std::string preprocess_yaml(std::string_view text);
/// Parses YAML text of one document into plain data (mappings, lists, text, numbers,
/// booleans, null); mappings keep their keys' order. Plain scalars resolve as YAML 1.1 does
/// (yes/no/on/off/y/n are booleans, 0x and 0o integers); quoted ones are text. Throws
/// std::runtime_error, naming the line and column where it can, on invalid YAML, on a
/// second document or anything left after the first, on tags other than the standard ones
/// or a value its standard tag does not describe ("!!int abc"), on keys that are not
/// scalars, on nesting deeper than 200 and on aliases that expand beyond 100,000 nodes.
/// Takes time in proportion to the text's length.
Json parse_yaml(std::string_view text);
/// Throws std::runtime_error as parse_yaml does unless `text` is valid YAML of at most one
/// document with nothing after it; for readers that keep yaml-cpp's own nodes.
void check_single_yaml_document(std::string_view text);
/// Renders plain data as YAML that parse_yaml reads back as the same value: UTF-8 in block
/// style, text plain where that reads back unchanged and double-quoted with escapes
/// otherwise. Text that is not UTF-8 is written with U+FFFD for each ill-formed part.
std::string to_yaml(const Json& value);

}  // namespace drovik
