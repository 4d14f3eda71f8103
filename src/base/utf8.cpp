/*
 * Checks and repairs UTF-8. sequence_at judges one sequence and says how far to step,
 * valid_utf8_prefix stops at the first bad one, and clean copies good bytes in stretches while a
 * callback writes what stands in for each ill-formed part. Both loops first skip eight ASCII bytes
 * at a time. normalise_newlines and append_utf8 work apart from the checking.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace drovik {
namespace {

// Tells whether a well-formed sequence starts at `p` (`n` bytes available). Sets `length` to
// the sequence's length, or to the length of the maximal ill-formed subpart when it is not.
bool sequence_at(const unsigned char* p, std::size_t n, std::size_t& length) {
  unsigned char lead = p[0];
  if (lead < 0x80) {
    length = 1;
    return true;
  }
  std::size_t trailing;
  // Only the first continuation byte is narrowed by the lead; the loop resets the range to 80 to
  // BF after checking it.
  unsigned char low = 0x80, high = 0xBF;  // the range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    if (lead == 0xE0)
      low = 0xA0;  // overlong
    else if (lead == 0xED)
      high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    if (lead == 0xF0)
      low = 0x90;  // overlong
    else if (lead == 0xF4)
      high = 0x8F;  // above U+10FFFF
  } else {
    // Bytes 80 to C1 and F5 to FF start no sequence, so each is an ill-formed part of one byte.
    length = 1;
    return false;
  }
  for (std::size_t i = 1; i <= trailing; ++i) {
    if (i >= n || p[i] < low || p[i] > high) {
      // length counts the bytes that fitted, so E2 82 41 gives 2: E2 82 is one ill-formed part,
      // and 41 is read afresh.
      length = i;
      return false;
    }
    low = 0x80;
    high = 0xBF;
  }
  length = trailing + 1;
  return true;
}

bool ascii_word(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  // memcpy reads the eight bytes whatever their alignment; a byte with its top bit set marks
  // non-ASCII.
  return (word & 0x8080808080808080ull) == 0;
}

template <typename OnInvalid>
std::string clean(std::string_view text, OnInvalid on_invalid) {
  std::string out;
  out.reserve(text.size());
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0, kept_from = 0;
  while (i < n) {
    if (i + 8 <= n && ascii_word(p + i)) {
      i += 8;
      continue;
    }
    std::size_t length;
    if (sequence_at(p + i, n - i, length)) {
      i += length;
      continue;
    }
    // Good bytes are copied only when a bad sequence breaks the stretch; a text with no errors is
    // appended whole after the loop.
    out.append(text.data() + kept_from, i - kept_from);
    on_invalid(out);
    i += length;
    kept_from = i;
  }
  out.append(text.data() + kept_from, n - kept_from);
  return out;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view text) {
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    if (i + 8 <= n && ascii_word(p + i)) {
      i += 8;
      continue;
    }
    std::size_t length;
    if (!sequence_at(p + i, n - i, length)) return i;
    i += length;
  }
  return n;
}

std::string drop_invalid_utf8(std::string_view text) {
  return clean(text, [](std::string&) {});
}

std::string replace_invalid_utf8(std::string_view text) {
  return clean(text, [](std::string& out) { out += "\xEF\xBF\xBD"; });
}

std::string normalise_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t cr = text.find('\r', i);
    if (cr == std::string_view::npos) break;
    out.append(text, i, cr - i);
    out += '\n';
    i = cr + 1;
    // An LF right after a CR is swallowed, so CR LF gives one LF and CR CR LF gives two.
    if (i < text.size() && text[i] == '\n') ++i;
  }
  out.append(text, i);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace drovik
