#pragma once

#include <span>
#include <string>
#include <string_view>

namespace drovik {

/// The SHA-256 digest of `data` in lower-case hexadecimal (64 characters). Any thread; throws
/// std::runtime_error when the crypto library fails.
std::string sha256_hex(std::string_view data);

/// `bytes` in lower-case hexadecimal, two digits a byte: how digests and nonces are written.
std::string lower_hex(std::span<const unsigned char> bytes);

}  // namespace drovik
