#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace drovik {

// Base64 decoding (RFC 4648). Pure functions; any thread.

/// Which texts decode_base64 takes.
enum class Base64Form {
  /// The standard alphabet ("+", "/") with at most two "=" of padding, which may be left out:
  /// the tokenizer's rank lists.
  kStandard,
  /// base64url ("-", "_") or the standard alphabet, mixed, and any run of "=" at the end: the
  /// segments of a JWT.
  kLenient,
};

/// Decodes `text` into `out`, which has room for text.size() / 4 * 3 + 3 bytes; the number of
/// bytes written, or std::string_view::npos when `text` is not base64 of that form.
std::size_t decode_base64(std::string_view text, unsigned char* out, Base64Form form = Base64Form::kStandard);

/// The bytes `text` stands for, or nothing when it is not base64 of that form.
std::optional<std::string> decode_base64(std::string_view text, Base64Form form);

}  // namespace drovik
