#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace drovik {

// Small text helpers. Pure functions; any thread.
//
// The byte-level ones decode nothing: bytes from 0x80 up are never white space and never
// change case, so UTF-8 text passes through whole. The Unicode white-space ones at the end
// read UTF-8 for text that a person typed, where a no-break or ideographic space is as blank
// as a space; `escape_controls` reads UTF-8 too.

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

// ---- Unicode white space: Python's str.isspace() and regular expressions' \s, which are
// the ASCII white space above, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000 (not U+FEFF). Bytes that are no valid UTF-8 are never white space.

/// Bytes of the white-space character that starts at `pos`, or 0 (also at or past the end).
std::size_t white_space_at(std::string_view text, std::size_t pos);

/// `text` without its leading and trailing Unicode white space; a view into `text`.
std::string_view trim_unicode(std::string_view text);

/// `text` made safe to write into one log line whatever sent it (a request, a service's
/// error text, a model's answer, a file name): the control characters C0, DEL and C1 (the
/// UTF-8 forms of U+0080 to U+009F) become `\n`, `\r`, `\t`, `\xNN` or `\u00NN`, the
/// bidirectional controls U+202A to U+202E and U+2066 to U+2069 become `\u20NN`, each byte
/// that is not part of well-formed UTF-8 becomes `\xNN`, and a backslash is doubled, so every
/// escape in the result stands for what was sent. Printable ASCII and other well-formed UTF-8
/// pass unchanged.
std::string escape_controls(std::string_view text);

/// `text` percent-encoded: every byte but RFC 3986's unreserved characters (ASCII letters and
/// digits, "-._~") and those in `also_plain` becomes `%XX`.
std::string url_encode(std::string_view text, std::string_view also_plain = {});

}  // namespace drovik
