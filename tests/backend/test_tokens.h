#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace drovik::testing {

/// base64url without padding, as JWTs carry their parts.
inline std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
  return out;
}

/// An unsigned JWT whose payload is the given JSON text.
inline std::string jwt_with_payload(std::string_view payload_json) {
  return base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url(payload_json) + ".c2lnbmF0dXJl";
}

/// An ID token that expires `from_now` after the present moment.
inline std::string id_token_expiring_in(std::chrono::seconds from_now, std::string_view subject = "user-1") {
  auto exp =
      std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + from_now).time_since_epoch())
          .count();
  return jwt_with_payload(R"({"sub":")" + std::string(subject) + R"(","exp":)" + std::to_string(exp) + "}");
}

}  // namespace drovik::testing
