#pragma once

#include <string>
#include <string_view>

namespace drovik {

// Directory entry names are bytes. They are ordered as the code points they spell when read
// as UTF-8, with each byte that is not part of valid UTF-8 standing for the code point
// U+DC80 + (byte - 0x80), so names that are not UTF-8 still have one fixed place.

/// A byte string whose plain byte order is the code-point order of `name`.
std::string code_point_key(std::string_view name);

/// `code_point_key` of `name` lower-cased with the Unicode default lower-case mapping
/// (including the special mappings that change length and the final sigma rule).
std::string lower_case_key(std::string_view name);

/// The extension of a file name: from its last "." to the end, provided some character before
/// that dot is not a "."; otherwise empty. "a.tar.gz" -> ".gz", ".env.local" -> ".local",
/// ".gitignore" -> "", "notes." -> ".".
std::string_view file_extension(std::string_view name);

}  // namespace drovik
