#include "base/text.h"

#include "base/utf8.h"

namespace drovik {
namespace {

// The code point of the UTF-8 sequence at `pos` and its length in bytes; length 0 for a byte
// that starts no sequence or a sequence cut short.
struct Decoded {
  char32_t cp = 0;
  std::size_t length = 0;
};

Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || pos + length > text.size()) return {};
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  return {cp, length};
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string_view strip(std::string_view text, std::string_view blanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return text.substr(text.size());
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t end = text.find(separator);
    pieces.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

std::size_t white_space_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const Decoded d = decode_at(text, pos);
  return d.length != 0 && is_unicode_space(d.cp) ? d.length : 0;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (const std::size_t length = white_space_at(text, begin)) begin += length;
  std::size_t end = text.size();
  while (end > begin) {
    // Back to the first byte of the last character; a stray byte is no white space.
    std::size_t lead = end - 1;
    while (lead > begin && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    const std::size_t length = white_space_at(text, lead);
    if (length == 0 || lead + length != end) break;
    end = lead;
  }
  return text.substr(begin, end - begin);
}

namespace {

void append_hex(std::string& out, std::string_view prefix, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0f];
}

void append_escaped_ascii(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      if (byte < 0x20 || byte == 0x7f)
        append_hex(out, "\\x", byte);
      else
        out += static_cast<char>(byte);
  }
}

// The bidirectional embedding, override and isolate controls U+202A to U+202E and U+2066 to
// U+2069 starting at `pos` of well-formed UTF-8: the code point, or 0. They reorder the text
// that follows them on the screen, so a name could show as another.
int bidi_control_at(std::string_view run, std::size_t pos) {
  if (pos + 2 >= run.size() || static_cast<unsigned char>(run[pos]) != 0xe2) return 0;
  const auto second = static_cast<unsigned char>(run[pos + 1]);
  const auto third = static_cast<unsigned char>(run[pos + 2]);
  const int code = 0x2000 | ((second & 0x3f) << 6) | (third & 0x3f);
  return (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069) ? code : 0;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // Escapes are looked for only inside well-formed runs: a lone continuation byte is
    // never mistaken for half of a C1 character.
    std::string_view run = text.substr(0, valid_utf8_prefix(text));
    for (std::size_t i = 0; i < run.size(); ++i) {
      const auto byte = static_cast<unsigned char>(run[i]);
      const bool c1 = byte == 0xc2 && i + 1 < run.size() && static_cast<unsigned char>(run[i + 1]) < 0xa0;
      if (c1) {
        append_hex(out, "\\u00", static_cast<unsigned char>(run[++i]));
      } else if (const int bidi = bidi_control_at(run, i)) {
        append_hex(out, "\\u20", static_cast<unsigned char>(bidi & 0xff));
        i += 2;
      } else if (byte < 0x80) {
        append_escaped_ascii(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
    }
    text.remove_prefix(run.size());
    if (!text.empty()) {
      append_hex(out, "\\x", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
    }
  }
  return out;
}

std::string url_encode(std::string_view text, std::string_view also_plain) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~").find(c) != std::string_view::npos ||
                       also_plain.find(c) != std::string_view::npos;
    if (plain) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 15];
    }
  }
  return out;
}

}  // namespace drovik
