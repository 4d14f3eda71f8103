#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace drovik {

// Small byte-level text helpers. Nothing here decodes UTF-8: bytes from 0x80 up are never
// white space and never change case, so UTF-8 text passes through whole. Pure functions;
// any thread.

/// White space as C's isspace() reads it in the "C" locale.
inline constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";
/// The ASCII characters that Python's str.isspace() accepts: the above and the separators
/// U+001C to U+001F.
inline constexpr std::string_view kAsciiPythonWhiteSpace = " \t\n\v\f\r\x1c\x1d\x1e\x1f";

/// `text` without its leading and trailing bytes from `blanks`; a view into `text`, so keep
/// `text` alive while the result is used.
std::string_view strip(std::string_view text, std::string_view blanks = kAsciiWhiteSpace);

/// `text` with A to Z lower-cased and every other byte unchanged, whatever the locale.
std::string lower(std::string_view text);

/// The pieces of `text` between the separators: n separators give n + 1 pieces, empty ones
/// included, so joining them with the separator gives `text` back.
std::vector<std::string> split(std::string_view text, char separator);

}  // namespace drovik
