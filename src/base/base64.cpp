/*
 * Decodes base64 through a 256-entry table per form, built at compile time, in which every byte
 * outside the alphabet maps to 0xFF. The pointer form strips padding, decodes whole groups of four
 * and then a two- or three-character tail, and checks for bad characters only once at the end. The
 * string form sizes a buffer for it and trims the buffer to what was written.
 */
#include "base/base64.h"

#include <cstdint>

namespace drovik {
namespace {

struct Base64Alphabet {
  unsigned char value[256];
  constexpr explicit Base64Alphabet(bool with_url_digits) : value() {
    for (auto& v : value) v = 0xFF;
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(digits[i])] = static_cast<unsigned char>(i);
    if (with_url_digits) {
      value[static_cast<unsigned char>('-')] = 62;
      value[static_cast<unsigned char>('_')] = 63;
    }
  }
};
constexpr Base64Alphabet kStandardAlphabet(false);
constexpr Base64Alphabet kLenientAlphabet(true);

}  // namespace

std::size_t decode_base64(std::string_view text, unsigned char* out, Base64Form form) {
  const unsigned char* value = (form == Base64Form::kLenient ? kLenientAlphabet : kStandardAlphabet).value;
  std::size_t n = text.size();
  if (form == Base64Form::kLenient) {
    while (n > 0 && text[n - 1] == '=') --n;
  } else {
    // The standard form drops at most two "=", so a third one stays in the text and, mapping to
    // 0xFF, makes the whole text fail.
    if (n > 0 && text[n - 1] == '=') --n;
    if (n > 0 && text[n - 1] == '=') --n;
  }
  // A single leftover character holds only six bits, less than a byte, so a five-character text is
  // refused.
  if (n % 4 == 1) return std::string_view::npos;
  auto* in = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char bad = 0;
  std::size_t written = 0, i = 0;
  for (; i + 4 <= n; i += 4) {
    unsigned char a = value[in[i]], b = value[in[i + 1]], c = value[in[i + 2]], d = value[in[i + 3]];
    bad |= a | b | c | d;
    std::uint32_t bits = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    out[written++] = static_cast<unsigned char>(bits >> 16);
    out[written++] = static_cast<unsigned char>(bits >> 8);
    out[written++] = static_cast<unsigned char>(bits);
  }
  std::size_t rest = n - i;
  // Two leftover characters give one byte and three give two; for example "QQ" is 16 and 16, so
  // the bits are 0x410000 and the one byte is 0x41.
  if (rest >= 2) {
    unsigned char a = value[in[i]], b = value[in[i + 1]];
    unsigned char c = rest == 3 ? value[in[i + 2]] : 0;
    bad |= a | b | c;
    std::uint32_t bits = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6);
    out[written++] = static_cast<unsigned char>(bits >> 16);
    if (rest == 3) out[written++] = static_cast<unsigned char>(bits >> 8);
  }
  // 0xFF marks a character outside the alphabet; valid values stay below 64.
  if (bad & 0xC0) return std::string_view::npos;
  return written;
}

std::optional<std::string> decode_base64(std::string_view text, Base64Form form) {
  // Room for the whole groups plus three, the bound the pointer form asks for; for example, 8
  // characters get 9 bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t written = decode_base64(text, reinterpret_cast<unsigned char*>(out.data()), form);
  if (written == std::string_view::npos) return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace drovik
