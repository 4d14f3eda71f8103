#include "llm/presplit.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/logger.h"

namespace drovik {
namespace {

// ---- Agreeing with the reference's Unicode tables.
//
// The reference's regex engine classifies characters by Unicode 16.0, PCRE2 10.42 by Unicode
// 14.0; and PCRE2's \s also matches U+180E, which White_Space lost in Unicode 6.3. The
// adjusted form of a pattern spells \s out and adds the newer code points to its
// general-category classes. It matches slower, so it serves only texts that hold such a
// character. Additions that a newer PCRE2 already knows change nothing.

struct UnicodeAddition {
  std::string_view category;  // two-letter general category
  char32_t first, last;
};
#include "llm/unicode_additions.inc"

constexpr char32_t kFormerWhiteSpace = 0x180E;

std::string code_point_escape(char32_t cp) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(cp));
  return buffer;
}

// The class members (text for inside brackets) that `\p{property}` gains; empty for none.
std::string category_additions(std::string_view property) {
  static constexpr std::string_view kRewritten[] = {"L",  "Lu", "Ll", "Lt", "Lm", "Lo", "M",
                                                    "Mn", "Mc", "Me", "N",  "Nd", "Nl", "No"};
  if (std::find(std::begin(kRewritten), std::end(kRewritten), property) == std::end(kRewritten)) return {};
  std::string members;
  for (const UnicodeAddition& addition : kUnicodeAdditions) {
    if (!addition.category.starts_with(property)) continue;
    members += code_point_escape(addition.first);
    if (addition.last != addition.first) members += "-" + code_point_escape(addition.last);
  }
  return members;
}

std::string white_space_members() {
  std::string members;
  for (char32_t cp : kWhiteSpace) members += code_point_escape(cp);
  return members;
}

std::string adjust_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() * 2);
  bool in_class = false;
  std::size_t i = 0, n = pattern.size();
  while (i < n) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < n) {
      char escaped = pattern[i + 1];
      if (escaped == 's') {
        out += in_class ? white_space_members() : "[" + white_space_members() + "]";
        i += 2;
        continue;
      }
      if (escaped == 'S' && !in_class) {
        out += "[^" + white_space_members() + "]";
        i += 2;
        continue;
      }
      if (escaped == 'p') {
        std::size_t name_start = i + 2, name_end = name_start + 1;
        bool braced = name_start < n && pattern[name_start] == '{';
        if (braced) {
          name_end = pattern.find('}', name_start);
          if (name_end == std::string_view::npos) break;  // PCRE2 reports the error
          ++name_start;
        }
        std::string_view property = pattern.substr(name_start, std::min(name_end, n) - name_start);
        std::string members = category_additions(property);
        if (!members.empty()) {
          std::string item = "\\p{" + std::string(property) + "}" + members;
          out += in_class ? item : "[" + item + "]";
          i = name_end + (braced ? 1 : 0);
          continue;
        }
      }
      out += c;
      out += escaped;
      i += 2;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < n && pattern[i] == '^') out += pattern[i++];
      if (i < n && pattern[i] == ']') out += pattern[i++];  // a leading ']' is literal
      continue;
    }
    if (in_class && c == '[' && i + 1 < n && pattern[i + 1] == ':') {  // [:alpha:]
      std::size_t close = pattern.find(":]", i + 2);
      std::size_t end = close == std::string_view::npos ? n : close + 2;
      out.append(pattern, i, end - i);
      i = end;
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
    ++i;
  }
  if (i < n) out.append(pattern, i);
  return out;
}

// True when `text` (well-formed UTF-8) holds a character that PCRE2 classifies otherwise
// than the reference.
bool holds_reclassified_character(std::string_view text) {
  auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    if (s[i] < 0xE0) {
      cp = ((s[i] & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      i += 2;
    } else if (s[i] < 0xF0) {
      cp = ((s[i] & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      i += 3;
    } else {
      cp = ((s[i] & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      i += 4;
    }
    if (cp < kUnicodeAdditions[0].first && cp != kFormerWhiteSpace) continue;
    if (cp == kFormerWhiteSpace) return true;
    auto after = std::upper_bound(std::begin(kUnicodeAdditions), std::end(kUnicodeAdditions), cp,
                                  [](char32_t value, const UnicodeAddition& a) { return value < a.first; });
    if (after != std::begin(kUnicodeAdditions) && cp <= std::prev(after)->last) return true;
  }
  return false;
}

// ---- The hand-written matcher for ASCII text.
//
// It follows the published patterns' alternatives in order, with their backtracking worked
// out by hand. Whenever the answer depends on a byte outside ASCII (a letter, digit or blank
// of another script could extend a run), it gives up and PCRE2 matches at that position.

enum class Flavor { kNone, kO200k, kCl100k };

constexpr std::string_view kO200kPattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kCl100kPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*)"
    R"(|\s*[\r\n]+|\s+(?!\S)|\s+)";

enum : std::uint8_t {
  kUpper = 1,
  kLower = 2,
  kDigit = 4,
  kBlank = 8,     // \s other than CR and LF
  kNewline = 16,  // CR, LF
  kOther = 32,    // neither \s nor letter nor digit
  kEnd = 64,
  kNonAscii = 128,
};
constexpr std::uint8_t kLetter = kUpper | kLower;

struct AsciiClasses {
  std::uint8_t of[128];
  constexpr AsciiClasses() : of() {
    for (int c = 0; c < 128; ++c) {
      if (c >= 'A' && c <= 'Z')
        of[c] = kUpper;
      else if (c >= 'a' && c <= 'z')
        of[c] = kLower;
      else if (c >= '0' && c <= '9')
        of[c] = kDigit;
      else if (c == '\r' || c == '\n')
        of[c] = kNewline;
      else if (c == ' ' || c == '\t' || c == '\v' || c == '\f')
        of[c] = kBlank;
      else
        of[c] = kOther;
    }
  }
};
constexpr AsciiClasses kAscii;

constexpr std::size_t kAskPcre2 = static_cast<std::size_t>(-1);

inline std::uint8_t class_at(const unsigned char* s, std::size_t n, std::size_t i) {
  if (i >= n) return kEnd;
  return s[i] < 0x80 ? kAscii.of[s[i]] : std::uint8_t{kNonAscii};
}

// After `'` at `at`: the end of a contraction ('s 't 're 've 'm 'll 'd in any case), or `at`.
std::size_t contraction_end(const unsigned char* s, std::size_t n, std::size_t at) {
  if (at >= n || s[at] != '\'') return at;
  std::uint8_t first = class_at(s, n, at + 1);
  if (first == kNonAscii) return kAskPcre2;  // case-insensitive 's also matches U+017F
  if (!(first & kLetter)) return at;
  char letter = static_cast<char>(s[at + 1] | 0x20);
  if (letter == 's' || letter == 't' || letter == 'm' || letter == 'd') return at + 2;
  if (letter != 'r' && letter != 'v' && letter != 'l') return at;
  std::uint8_t second = class_at(s, n, at + 2);
  if (second == kNonAscii) return kAskPcre2;
  char wanted = letter == 'l' ? 'l' : 'e';
  if ((second & kLetter) && static_cast<char>(s[at + 2] | 0x20) == wanted) return at + 3;
  return at;
}

// \p{N}{1,3}
std::size_t digits_end(const unsigned char* s, std::size_t n, std::size_t pos) {
  std::size_t i = pos;
  while (i < pos + 3) {
    std::uint8_t k = class_at(s, n, i);
    if (k == kNonAscii) return kAskPcre2;
    if (k != kDigit) break;
    ++i;
  }
  return i;
}

// ` ?[^\s\p{L}\p{N}]+` then CR, LF (and, for o200k, '/') repeated; `pos` when it fails.
std::size_t punctuation_end(const unsigned char* s, std::size_t n, std::size_t pos, bool slash) {
  std::size_t from = pos;
  if (s[pos] == ' ') {
    std::uint8_t next = class_at(s, n, pos + 1);
    if (next == kNonAscii) return kAskPcre2;
    if (next != kOther) return pos;
    from = pos + 1;
  } else if (class_at(s, n, pos) != kOther) {
    return pos;
  }
  std::size_t i = from;
  std::uint8_t k;
  while ((k = class_at(s, n, i)) == kOther) ++i;
  if (k == kNonAscii) return kAskPcre2;
  while (i < n && (s[i] == '\r' || s[i] == '\n' || (slash && s[i] == '/'))) ++i;
  return i;
}

// \s*[\r\n]+ | \s+(?!\S) | \s+, at a blank or line end.
std::size_t whitespace_end(const unsigned char* s, std::size_t n, std::size_t pos) {
  std::size_t end = pos, last_newline = kAskPcre2;
  while (true) {
    std::uint8_t k = class_at(s, n, end);
    if (k == kNonAscii) return kAskPcre2;
    if (!(k & (kBlank | kNewline))) break;
    if (k == kNewline) last_newline = end;
    ++end;
  }
  if (last_newline != kAskPcre2) return last_newline + 1;  // the run up to its last line end
  if (end == n) return end;                                // blanks at the end of the text
  if (end - pos >= 2) return end - 1;                      // leave the last blank to the word after it
  return end;
}

// `[^\r\n\p{L}\p{N}]?` before a letter: the letters' start, or `pos` when there is none.
inline std::size_t letters_start(const unsigned char* s, std::size_t n, std::size_t pos, std::uint8_t c, bool& ask) {
  if (c & (kBlank | kOther)) {
    std::uint8_t next = class_at(s, n, pos + 1);
    if (next == kNonAscii)
      ask = true;
    else if (next & kLetter)
      return pos + 1;
  }
  return pos;
}

std::size_t o200k_piece_end(const unsigned char* s, std::size_t n, std::size_t pos) {
  std::uint8_t c = kAscii.of[s[pos]];
  bool ask = false;
  std::size_t letters = letters_start(s, n, pos, c, ask);
  if (ask) return kAskPcre2;
  if (class_at(s, n, letters) & kLetter) {
    // [upper]*[lower]+ or else [upper]+[lower]*: in ASCII both are the upper run, then the
    // lower run, either of which may be empty but not both.
    std::size_t i = letters;
    std::uint8_t k;
    while ((k = class_at(s, n, i)) == kUpper) ++i;
    while ((k = class_at(s, n, i)) == kLower) ++i;
    if (k == kNonAscii) return kAskPcre2;
    return contraction_end(s, n, i);
  }
  if (c == kDigit) return digits_end(s, n, pos);
  std::size_t end = punctuation_end(s, n, pos, true);
  if (end != pos) return end;
  return whitespace_end(s, n, pos);
}

std::size_t cl100k_piece_end(const unsigned char* s, std::size_t n, std::size_t pos) {
  std::uint8_t c = kAscii.of[s[pos]];
  if (s[pos] == '\'') {
    std::size_t end = contraction_end(s, n, pos);
    if (end != pos) return end;
  }
  bool ask = false;
  std::size_t letters = letters_start(s, n, pos, c, ask);
  if (ask) return kAskPcre2;
  if (class_at(s, n, letters) & kLetter) {
    std::size_t i = letters;
    std::uint8_t k;
    while ((k = class_at(s, n, i)) & kLetter) ++i;
    if (k == kNonAscii) return kAskPcre2;
    return i;
  }
  if (c == kDigit) return digits_end(s, n, pos);
  std::size_t end = punctuation_end(s, n, pos, false);
  if (end != pos) return end;
  return whitespace_end(s, n, pos);
}

// ---- PCRE2

// Match data is per thread; the compiled pattern is shared.
struct MatchState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;

  MatchState() {
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    // The default JIT stack (32 KiB) runs out on long runs of blanks.
    stack = pcre2_jit_stack_create(32 * 1024, 64 * 1024 * 1024, nullptr);
    if (!data || !context || !stack) {
      release();
      throw std::bad_alloc();
    }
    pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchState() { release(); }
  MatchState(const MatchState&) = delete;
  MatchState& operator=(const MatchState&) = delete;

  void release() {
    if (data) pcre2_match_data_free(data);
    if (context) pcre2_match_context_free(context);
    if (stack) pcre2_jit_stack_free(stack);
    data = nullptr;
    context = nullptr;
    stack = nullptr;
  }
};

MatchState& match_state() {
  thread_local MatchState state;
  return state;
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(code, buffer, sizeof buffer);
  return reinterpret_cast<const char*>(buffer);
}

// The caller frees the code. Throws std::invalid_argument when the pattern does not compile.
pcre2_code* compile_pattern(const std::string& pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                                   &error, &offset, nullptr);
  if (!code)
    throw std::invalid_argument("the split pattern does not compile: " + pcre2_message(error) + " at offset " +
                                std::to_string(offset));
  return code;
}

struct Compiled {
  pcre2_code* code = nullptr;
  bool jit = false;

  explicit Compiled(const std::string& pattern) : code(compile_pattern(pattern)) {
    jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    if (!jit) get_logger("tokenizer")->warn("no JIT for a split pattern; splitting is slower");
  }
  ~Compiled() {
    if (code) pcre2_code_free(code);
  }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  // The next match at or after `offset`; false when there is none.
  bool match(std::string_view text, std::size_t offset, std::size_t& begin, std::size_t& end) const {
    MatchState& state = match_state();
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    // The caller checked the text once; a check per match would rescan the rest every time.
    int rc = jit ? pcre2_jit_match(code, subject, text.size(), offset, 0, state.data, state.context)
                 : pcre2_match(code, subject, text.size(), offset, PCRE2_NO_UTF_CHECK, state.data, state.context);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) throw std::runtime_error("splitting the text into pieces failed: " + pcre2_message(rc));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.data);
    begin = ovector[0];
    end = ovector[1];
    return true;
  }
};

}  // namespace

struct PieceSplitter::Impl {
  std::optional<Compiled> plain;     // the pattern as published
  std::optional<Compiled> adjusted;  // with the reference's classification; none when the same
  Flavor flavor = Flavor::kNone;
};

PieceSplitter::PieceSplitter(std::string_view pattern) : impl_(std::make_unique<Impl>()) {
  std::string published(pattern);
  std::string adjusted = adjust_pattern(pattern);
  impl_->plain.emplace(published);
  if (adjusted != published) impl_->adjusted.emplace(adjusted);
  if (pattern == kO200kPattern)
    impl_->flavor = Flavor::kO200k;
  else if (pattern == kCl100kPattern)
    impl_->flavor = Flavor::kCl100k;
}

void PieceSplitter::check_pattern(std::string_view pattern) {
  // Without the JIT, which costs most of a build's compile and cannot refuse a pattern that
  // compiled: a failed JIT only makes splitting slower.
  std::string published(pattern);
  std::string adjusted = adjust_pattern(pattern);
  pcre2_code_free(compile_pattern(published));
  if (adjusted != published) pcre2_code_free(compile_pattern(adjusted));
}

PieceSplitter::~PieceSplitter() = default;
PieceSplitter::PieceSplitter(PieceSplitter&&) noexcept = default;
PieceSplitter& PieceSplitter::operator=(PieceSplitter&&) noexcept = default;

bool PieceSplitter::has_ascii_matcher() const { return impl_->flavor != Flavor::kNone; }

PieceSplitter::Cursor PieceSplitter::start(std::string_view text, bool ascii_matcher) const {
  bool adjusted = impl_->adjusted && holds_reclassified_character(text);
  return Cursor{text, 0, adjusted ? 1 : 0, ascii_matcher && impl_->flavor != Flavor::kNone};
}

bool PieceSplitter::next(Cursor& cursor, Piece& piece) const {
  auto* s = reinterpret_cast<const unsigned char*>(cursor.text.data());
  std::size_t n = cursor.text.size();
  while (cursor.offset < n) {
    std::size_t pos = cursor.offset;
    if (cursor.ascii_matcher && s[pos] < 0x80) {
      std::size_t end = impl_->flavor == Flavor::kO200k ? o200k_piece_end(s, n, pos) : cl100k_piece_end(s, n, pos);
      if (end != kAskPcre2) {
        piece = {pos, end};
        cursor.offset = end;
        return true;
      }
    }
    const Compiled& pattern = cursor.form == 1 ? *impl_->adjusted : *impl_->plain;
    std::size_t begin, end;
    if (!pattern.match(cursor.text, pos, begin, end)) {
      cursor.offset = n;
      return false;
    }
    if (end == begin) {  // the published patterns never match empty; step over a character
      cursor.offset = end + 1;
      while (cursor.offset < n && (s[cursor.offset] & 0xC0) == 0x80) ++cursor.offset;
      continue;
    }
    piece = {begin, end};
    cursor.offset = end;
    return true;
  }
  return false;
}

std::vector<std::string_view> PieceSplitter::split(std::string_view text, bool ascii_matcher) const {
  std::vector<std::string_view> pieces;
  Cursor cursor = start(text, ascii_matcher);
  Piece piece;
  while (next(cursor, piece)) pieces.push_back(text.substr(piece.begin, piece.end - piece.begin));
  return pieces;
}

}  // namespace drovik
