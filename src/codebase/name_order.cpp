/*
 * Every name decodes to code points, with each byte that is not valid UTF-8 kept as one code point
 * in U+DC80..U+DCFF. Those code points are re-encoded so that plain byte comparison of the keys
 * follows code-point order. lower_case_key first decodes the whole name, because the sigma rule
 * looks at the characters on both sides. It then lower-cases each code point through the C library
 * tables of a process-wide "C.UTF-8" locale, with special handling for U+0130 and U+03A3.
 */
#include "codebase/name_order.h"

#include "base/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <vector>

namespace drovik {
namespace {

/// Decodes `name`; a byte that does not start a valid UTF-8 sequence becomes U+DC80 + its
/// value - 0x80 (so every name decodes, and different names decode differently).
std::vector<char32_t> decode(std::string_view name) {
  std::vector<char32_t> out;
  out.reserve(name.size());
  std::size_t i = 0;
  const std::size_t n = name.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF)
      length = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      length = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      length = 4, cp = c & 0x07;
    // Lead bytes 0x80..0xC1 and 0xF5..0xFF leave length at 0, so they are escaped. Excluding 0xC0
    // and 0xC1 rules out overlong two-byte forms. Example: "\xC3\xA9" gives (0x03 << 6) | 0x29 =
    // U+00E9.
    bool valid = length != 0 && i + length <= n;
    for (std::size_t k = 1; valid && k < length; ++k) {
      auto cc = static_cast<unsigned char>(name[i + k]);
      valid = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // These are overlong three- and four-byte forms, values above U+10FFFF, and encoded
    // surrogates. Rejecting the encoded surrogates keeps them from colliding with the escape
    // range.
    if (valid && ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                  (cp >= 0xD800 && cp <= 0xDFFF))) {
      valid = false;
    }
    // Only the lead byte is consumed, so the bytes after it are decoded again on their own.
    if (!valid) {
      out.push_back(0xDC00 + c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

/// UTF-8 style encoding of any code point, surrogates included; it keeps code-point order.
void encode(char32_t cp, std::string& out) { append_utf8(out, cp); }

/// The C library's Unicode case tables, independent of the process's own locale.
locale_t unicode_locale() {
  static const locale_t locale = [] {
    // This yields a null locale where "C.UTF-8" is missing. Non-ASCII characters are then left as
    // they are and count as uncased.
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return made;
  }();
  return locale;
}

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

char32_t simple_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  locale_t locale = unicode_locale();
  // Escaped bytes stay unchanged, so different invalid names still give different keys.
  if (!locale || is_surrogate(cp)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
}

bool is_cased(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  locale_t locale = unicode_locale();
  if (!locale || is_surrogate(cp)) return false;
  auto w = static_cast<wint_t>(cp);
  // A character counts as cased when either case mapping changes it, not only when it is classed
  // as upper or lower case.
  return iswupper_l(w, locale) || iswlower_l(w, locale) || towlower_l(w, locale) != w || towupper_l(w, locale) != w;
}

/// Characters that the final-sigma rule looks through: apostrophes, word-internal
/// punctuation and combining marks.
bool is_case_ignorable(char32_t cp) {
  switch (cp) {
    case 0x27:
    case 0x2E:
    case 0x3A:
    case 0x5E:
    case 0x60:
    case 0xA8:
    case 0xAD:
    case 0xAF:
    case 0xB4:
    case 0xB7:
    case 0xB8:
    case 0x387:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
      return true;
    default:
      return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x2B0 && cp <= 0x2FF) || (cp >= 0x200B && cp <= 0x200F);
  }
}

// The sigma is final when the nearest character before it that is not case-ignorable is cased, and
// no cased character follows. Example: in "ΟΔΟΣ" the last Σ follows Ο and ends the name, so it
// becomes ς.
bool final_sigma(const std::vector<char32_t>& cps, std::size_t at) {
  std::size_t i = at;
  bool cased_before = false;
  while (i > 0) {
    char32_t c = cps[--i];
    if (is_case_ignorable(c)) continue;
    cased_before = is_cased(c);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t j = at + 1; j < cps.size(); ++j) {
    if (is_case_ignorable(cps[j])) continue;
    return !is_cased(cps[j]);
  }
  return true;
}

}  // namespace

std::string code_point_key(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (char32_t cp : decode(name)) encode(cp, key);
  return key;
}

std::string lower_case_key(std::string_view name) {
  std::vector<char32_t> cps = decode(name);
  std::string key;
  key.reserve(name.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t cp = cps[i];
    if (cp == 0x130) {  // capital I with dot above lower-cases to "i" and a combining dot
      encode(U'i', key);
      encode(0x307, key);
    } else if (cp == 0x3A3) {
      encode(final_sigma(cps, i) ? 0x3C2 : 0x3C3, key);
    } else {
      encode(simple_lower(cp), key);
    }
  }
  return key;
}

std::string_view file_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  auto first_other = name.find_first_not_of('.');
  // When only dots precede the last dot there is no extension. Example: in "..x", dot is 1 and
  // first_other is 2.
  if (first_other == std::string_view::npos || first_other > dot) return {};
  return name.substr(dot);
}

}  // namespace drovik
