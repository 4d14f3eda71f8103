#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace drovik {

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF. An ill-formed sequence is handled per maximal subpart (the longest prefix of a
// well-formed sequence, or one byte), the way Python's and the WHATWG decoders do.

/// Length of the longest well-formed prefix of `text`; `text.size()` when all of it is.
std::size_t valid_utf8_prefix(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

/// `text` without its ill-formed bytes (Python's errors="ignore").
std::string drop_invalid_utf8(std::string_view text);

/// `text` with U+FFFD in place of each maximal ill-formed subpart (errors="replace").
std::string replace_invalid_utf8(std::string_view text);

/// Appends the UTF-8 form of `cp` (at most U+10FFFF; a surrogate gets its three-byte form,
/// which sorting keys rely on) to `out`.
void append_utf8(std::string& out, char32_t cp);

/// `text` with CR LF and lone CR turned into LF, as a text file read in universal-newline
/// mode gives it.
std::string normalise_newlines(std::string_view text);

}  // namespace drovik
