/*
 * Hashes data with SHA-256 through OpenSSL's one-shot EVP_Digest and writes digests as lower-case
 * hex.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace drovik {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  // For SHA-256 the length is 32 bytes, which gives the 64 hex characters.
  return lower_hex({digest, length});
}

std::string lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    // The high nibble comes first, so the byte 0x0f becomes "0f".
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xF];
  }
  return out;
}

}  // namespace drovik
