#pragma once

#include <string>
#include <string_view>

namespace drovik {

/// The SHA-256 digest of `data` in lower-case hexadecimal (64 characters). Any thread; throws
/// std::runtime_error when the crypto library fails.
std::string sha256_hex(std::string_view data);

}  // namespace drovik
