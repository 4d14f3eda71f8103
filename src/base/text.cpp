#include "base/text.h"

#include "base/utf8.h"

namespace drovik {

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

}  // namespace drovik
