#include "llm/bpe.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>
#include <type_traits>
#include <unordered_map>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/env.h"
#include "base/logger.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "llm/presplit.h"

namespace drovik {
namespace {

constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();
// Ranks beyond this are a malformed file, not a bigger vocabulary: the rank list is dense.
constexpr std::uint32_t kMaxRank = 1u << 24;

// ---- The rank table: token bytes to rank (a flat open-addressing hash), rank to bytes.
//
// A slot holds a token's first eight bytes, so most lookups compare within the slot and
// touch no other memory.

inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint64_t load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The first min(n, 8) bytes, little-endian, zero above. Reads only inside [p, p + n): pieces
// are looked up in place inside the caller's text.
inline std::uint64_t head_of(const unsigned char* p, std::size_t n) {
  if (n >= 8) return load64(p);
  if (n >= 4) return load32(p) | (load32(p + n - 4) << ((n - 4) * 8));  // overlapping bytes agree
  if (n == 0) return 0;
  return std::uint64_t{p[0]} | (std::uint64_t{p[n >> 1]} << ((n >> 1) * 8)) |
         (std::uint64_t{p[n - 1]} << ((n - 1) * 8));
}

inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
  __uint128_t product = static_cast<__uint128_t>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

constexpr std::uint64_t kSeed0 = 0xa0761d6478bd642full;
constexpr std::uint64_t kSeed1 = 0xe7037ed1a0b428dbull;
constexpr std::uint64_t kSeed2 = 0x8ebc6af09c88c6e3ull;

inline std::uint64_t hash_key(const unsigned char* p, std::size_t n, std::uint64_t head) {
  std::uint64_t seed = kSeed2 ^ n;
  if (n <= 8) return fold_multiply(head ^ kSeed1, seed);
  for (std::size_t i = 8; i + 8 < n; i += 8) seed = fold_multiply(load64(p + i) ^ kSeed0, seed ^ kSeed1);
  return fold_multiply(head ^ kSeed1, load64(p + n - 8) ^ seed);
}

class RankTable {
 public:
  /// Appends a token's bytes; `fill` writes them and returns how many it wrote.
  template <typename Fill>
  void add(std::uint32_t rank, std::size_t max_bytes, Fill fill) {
    std::size_t offset = arena_used_;
    if (offset + max_bytes > arena_capacity_) grow_arena(std::max(arena_capacity_ * 2, offset + max_bytes));
    std::size_t length = fill(arena_.get() + offset);
    if (length == 0) throw EncodingError("rank " + std::to_string(rank) + " has no bytes");
    if (length > kMaxTokenLength) throw EncodingError("rank " + std::to_string(rank) + " is too long");
    if (offset + length > kMaxArena) throw EncodingError("the rank list is too large");
    arena_used_ = offset + length;
    if (rank >= tokens_.size()) tokens_.resize(std::size_t{rank} + 1, 0);
    if (tokens_[rank] != 0) throw EncodingError("rank " + std::to_string(rank) + " appears twice");
    tokens_[rank] = static_cast<std::uint32_t>(offset << 8 | length);
    ++count_;
  }

  /// Room for `bytes` bytes of `tokens` tokens. Allocated, not written: pages that no token
  /// reaches are never touched, so an estimate on the high side costs no memory, where growing
  /// by doubling touched and copied each size on the way.
  void reserve(std::size_t bytes, std::size_t tokens) {
    if (bytes > arena_capacity_) grow_arena(bytes);
    tokens_.reserve(tokens);
  }

  /// Builds the hash index once every token is in.
  void complete() {
    // At most half full: most lookups while merging are misses, which end at the first empty
    // slot. Fuller tables (0.62, 0.76) and slots of 8 bytes that keep the bytes in the arena
    // alone were measured: each made encoding 5 to 17% slower (bench/llm/tokenizer_bench).
    std::size_t capacity = 16;
    while (capacity < count_ * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{0, 0, 0});
    mask_ = capacity - 1;
    // The slots are written in random order: their addresses are computed a little ahead and
    // fetched, so the cache misses overlap instead of following one another.
    constexpr std::uint32_t kAhead = 16;
    std::uint64_t ahead[kAhead];  // the hashes of the next ranks, by rank % kAhead
    auto count = static_cast<std::uint32_t>(tokens_.size());
    auto hash_of = [&](std::uint32_t rank) {
      const unsigned char* bytes = token_bytes(tokens_[rank]);
      std::size_t length = tokens_[rank] & 0xFF;
      std::uint64_t hash = hash_key(bytes, length, head_of(bytes, length));
      __builtin_prefetch(&slots_[slot_of(hash)], 1);
      ahead[rank % kAhead] = hash;
    };
    for (std::uint32_t rank = 0; rank < std::min(kAhead, count); ++rank)
      if (tokens_[rank] != 0) hash_of(rank);
    for (std::uint32_t rank = 0; rank < count; ++rank) {
      std::uint32_t token = tokens_[rank];
      std::uint64_t hash = ahead[rank % kAhead];
      if (rank + kAhead < count && tokens_[rank + kAhead] != 0) hash_of(rank + kAhead);
      if (token == 0) continue;
      const unsigned char* bytes = token_bytes(token);
      std::size_t length = token & 0xFF;
      max_length_ = std::max(max_length_, length);
      std::uint64_t head = head_of(bytes, length);
      for (std::size_t i = slot_of(hash);; i = next_slot(i)) {
        Slot& slot = slots_[i];
        if (slot.packed == 0) {
          slot = Slot{head, rank, token};
          break;
        }
        if (matches(slot, bytes, length, head))
          throw EncodingError("the bytes of rank " + std::to_string(rank) + " appear twice");
      }
    }
    for (int byte = 0; byte < 256; ++byte) {
      auto b = static_cast<unsigned char>(byte);
      byte_rank_[byte] = find(&b, 1);
      if (byte_rank_[byte] == kNoRank)
        throw EncodingError("the encoding has no token for the byte " + std::to_string(byte));
    }
    // Every merge starts from byte pairs: a direct table spares them the hash lookup.
    pair_rank_.assign(1 << 16, kNoRank);
    for (std::uint32_t rank = 0; rank < tokens_.size(); ++rank) {
      if ((tokens_[rank] & 0xFF) != 2) continue;
      const unsigned char* bytes = token_bytes(tokens_[rank]);
      pair_rank_[(bytes[0] << 8) | bytes[1]] = rank;
    }
  }

  std::uint32_t find(const unsigned char* bytes, std::size_t length) const {
    if (length > max_length_) return kNoRank;
    std::uint64_t head = head_of(bytes, length);
    return find_from(slot_of(hash_key(bytes, length, head)), bytes, length, head);
  }

  /// A lookup in two steps, so a caller can start fetching the slots of several keys before
  /// it needs the first: `prepare` returns where the probe starts and fetches that slot.
  struct Prepared {
    std::size_t slot;
    std::uint64_t head;
  };
  Prepared prepare(const unsigned char* bytes, std::size_t length) const {
    if (length > max_length_) return {0, 0};  // no token is that long: find() says so at once
    std::uint64_t head = head_of(bytes, length);
    std::size_t slot = slot_of(hash_key(bytes, length, head));
    __builtin_prefetch(&slots_[slot]);
    return {slot, head};
  }
  std::uint32_t find(const Prepared& prepared, const unsigned char* bytes, std::size_t length) const {
    if (length > max_length_) return kNoRank;
    return find_from(prepared.slot, bytes, length, prepared.head);
  }

  std::uint32_t byte_rank(unsigned char byte) const { return byte_rank_[byte]; }

  std::uint32_t pair_rank(const unsigned char* bytes) const { return pair_rank_[(bytes[0] << 8) | bytes[1]]; }

  bool has(std::uint32_t rank) const { return rank < tokens_.size() && tokens_[rank] != 0; }

  std::string_view bytes(std::uint32_t rank) const {
    std::uint32_t token = tokens_[rank];
    return {reinterpret_cast<const char*>(token_bytes(token)), token & 0xFF};
  }

  std::size_t size() const { return count_; }

 private:
  static constexpr std::size_t kMaxTokenLength = 255;
  static constexpr std::size_t kMaxArena = (1u << 24) - 1;
  // A slot holds a token's first eight bytes, so most lookups compare within the slot and
  // touch no other memory.
  struct Slot {
    std::uint64_t head;  // the first eight bytes
    std::uint32_t rank;
    std::uint32_t packed;  // arena offset << 8 | length; 0: empty slot
  };

  std::size_t slot_of(std::uint64_t hash) const { return hash & mask_; }
  std::size_t next_slot(std::size_t i) const { return (i + 1) & mask_; }

  const unsigned char* token_bytes(std::uint32_t packed) const { return arena_.get() + (packed >> 8); }

  std::uint32_t find_from(std::size_t i, const unsigned char* bytes, std::size_t length, std::uint64_t head) const {
    for (;; i = next_slot(i)) {
      const Slot& slot = slots_[i];
      if (slot.packed == 0) return kNoRank;
      if (matches(slot, bytes, length, head)) return slot.rank;
    }
  }

  bool matches(const Slot& slot, const unsigned char* bytes, std::size_t length, std::uint64_t head) const {
    if ((slot.packed & 0xFF) != length || slot.head != head) return false;
    return length <= 8 || std::memcmp(token_bytes(slot.packed) + 8, bytes + 8, length - 8) == 0;
  }

  void grow_arena(std::size_t capacity) {
    // Not value-initialised: only the bytes that tokens take are ever written.
    std::unique_ptr<unsigned char[]> grown(new unsigned char[capacity]);
    if (arena_used_ != 0) std::memcpy(grown.get(), arena_.get(), arena_used_);
    arena_ = std::move(grown);
    arena_capacity_ = capacity;
  }

  std::unique_ptr<unsigned char[]> arena_;
  std::size_t arena_capacity_ = 0;
  std::size_t arena_used_ = 0;
  std::vector<std::uint32_t> tokens_;  // by rank: arena offset << 8 | length; 0: no token
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
  std::size_t max_length_ = 0;
  std::uint32_t byte_rank_[256] = {};
  std::vector<std::uint32_t> pair_rank_;
};

// ---- The same faults of a rank list, found without building the table: what a start-up
// check looks for, in a few pages of memory instead of the table's megabytes. Only faults that
// need the hash index (the same bytes under two ranks) are left to the table.

constexpr auto kBase64Digits = [] {
  std::array<unsigned char, 256> value{};
  value.fill(0xFF);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  return value;
}();

// 64 letters of a rank list, one bit each: blanks, "=", and any letter that is neither of those
// nor a base64 digit.
struct Base64Block {
  std::uint64_t blanks = 0;
  std::uint64_t equals = 0;
  std::uint64_t other = 0;
};

#if defined(__SSE2__)
inline __m128i bytes_in_range(__m128i x, char low, int count) {
  // Moves [low, low + count) to the bottom of the signed range, where one compare tests it.
  const __m128i moved = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(-128 - low)));
  return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-128 + count)));
}

inline Base64Block classify_base64_block(const unsigned char* p) {
  Base64Block block;
  for (int part = 0; part < 4; ++part) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + part * 16));
    const __m128i blank = _mm_cmpeq_epi8(x, _mm_set1_epi8(' '));
    const __m128i equals = _mm_cmpeq_epi8(x, _mm_set1_epi8('='));
    const __m128i known =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(bytes_in_range(x, 'A', 26), bytes_in_range(x, 'a', 26)),
                                  _mm_or_si128(bytes_in_range(x, '/', 11), _mm_cmpeq_epi8(x, _mm_set1_epi8('+')))),
                     _mm_or_si128(blank, equals));
    const int shift = part * 16;
    block.blanks |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(blank))} << shift;
    block.equals |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(equals))} << shift;
    block.other |= std::uint64_t{static_cast<std::uint16_t>(~_mm_movemask_epi8(known))} << shift;
  }
  return block;
}
#else
inline Base64Block classify_base64_block(const unsigned char* p) {
  Base64Block block;
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (p[i] == ' ')
      block.blanks |= bit;
    else if (p[i] == '=')
      block.equals |= bit;
    else if (kBase64Digits[p[i]] >= 64)
      block.other |= bit;
  }
  return block;
}
#endif

class RankCheck {
 public:
  template <typename Fill>
  void add(std::uint32_t rank, std::size_t max_bytes, Fill fill) {
    if (max_bytes > scratch_.size()) scratch_.resize(max_bytes);
    std::size_t length = fill(scratch_.data());
    if (length == 0) throw EncodingError("rank " + std::to_string(rank) + " has no bytes");
    if (length > kMaxTokenLength) throw EncodingError("rank " + std::to_string(rank) + " is too long");
    if (rank / 64 >= seen_.size()) seen_.resize(rank / 64 + 1, 0);
    if (has(rank)) throw EncodingError("rank " + std::to_string(rank) + " appears twice");
    seen_[rank / 64] |= std::uint64_t{1} << (rank % 64);
    if (length == 1) has_byte_[scratch_[0]] = true;
    ++count_;
  }

  void reserve(std::size_t, std::size_t tokens) { seen_.reserve(tokens / 64 + 1); }

  void complete() const {
    for (int byte = 0; byte < 256; ++byte)
      if (!has_byte_[byte]) throw EncodingError("the encoding has no token for the byte " + std::to_string(byte));
  }

  bool has(std::uint32_t rank) const { return rank / 64 < seen_.size() && (seen_[rank / 64] >> (rank % 64) & 1) != 0; }

  std::size_t size() const { return count_; }

  /// The whole of a compact rank list in one pass over its letters, nothing decoded but the
  /// single bytes: true when every line is one that `add` takes. False, with nothing kept, at
  /// anything else, even what `add` would take (a blank at a line's end, a "\r"): the caller
  /// then parses the list the ordinary way, which refuses a fault in its own words.
  bool scan_compact(std::string_view list) {
    if (count_ != 0 || !seen_.empty() || list.empty() || list.front() != '!') return false;
    if (scan_compact_lines(list)) return true;
    seen_.clear();
    std::fill(std::begin(has_byte_), std::end(has_byte_), false);
    count_ = 0;
    return false;
  }

 private:
  static constexpr std::size_t kMaxTokenLength = 255;

  bool scan_compact_lines(std::string_view list) {
    const auto* p = reinterpret_cast<const unsigned char*>(list.data());
    const unsigned char* const end = p + list.size();
    while (p != end) {
      if (*p == '\n') {
        ++p;
        continue;
      }
      while (p != end && *p != ' ' && *p != '\n') ++p;  // the tag
      if (p == end || *p != ' ') return false;
      ++p;
      std::uint32_t offset = 0;
      const unsigned char* digits = p;
      while (p != end && *p >= '0' && *p <= '9') offset = offset * 10 + (*p++ - '0');
      if (p == digits || p - digits > 9 || offset >= kMaxRank || p == end || *p != ' ') return false;
      ++p;
      const auto* line_end = static_cast<const unsigned char*>(std::memchr(p, '\n', end - p));
      if (line_end == nullptr) line_end = end;
      std::size_t tokens = 0;
      if (!scan_tokens(p, line_end, tokens) || !claim_ranks(offset, tokens)) return false;
      p = line_end;
    }
    return count_ != 0;
  }

  // The tokens of one line, `begin` to `end`, one blank between each two: 64 letters at a
  // time are classified into masks, so the loop branches once per token, not once per letter.
  bool scan_tokens(const unsigned char* begin, const unsigned char* end, std::size_t& tokens) {
    const unsigned char* token = begin;
    std::size_t equals = 0, padding = 0;
    bool bad = false;
    auto end_token = [&](const unsigned char* stop) {
      const auto letters = static_cast<std::size_t>(stop - token);
      const std::size_t pad = (letters >= 1 && stop[-1] == '=') + (letters >= 2 && stop[-1] == '=' && stop[-2] == '=');
      const std::size_t n = letters - pad;  // base64 digits
      padding += pad;
      // Decoded, n digits give n / 4 * 3 bytes and one less than the rest: 340 give 255.
      bad |= (n == 0) | (n % 4 == 1) | (n > 340);
      if (n == 2) has_byte_[(kBase64Digits[token[0]] << 2 | kBase64Digits[token[1]] >> 4) & 0xFF] = true;
      ++tokens;
      token = stop + 1;
    };
    const unsigned char* p = begin;
    for (; end - p >= 64; p += 64) {
      const Base64Block block = classify_base64_block(p);
      if (block.other != 0) return false;
      equals += static_cast<std::size_t>(__builtin_popcountll(block.equals));
      for (std::uint64_t blanks = block.blanks; blanks != 0; blanks &= blanks - 1)
        end_token(p + __builtin_ctzll(blanks));
    }
    for (; p != end; ++p) {
      if (*p == ' ') {
        end_token(p);
      } else if (*p == '=') {
        ++equals;
      } else if (kBase64Digits[*p] >= 64) {
        return false;
      }
    }
    end_token(end);
    // Every "=" is one of the one or two that end a token: no "=" inside one.
    return !bad && equals == padding;
  }

  // Ranks offset to offset + tokens - 1 for one line's tokens: false when one is out of range
  // or already taken.
  bool claim_ranks(std::uint32_t offset, std::size_t tokens) {
    if (tokens > kMaxRank - offset) return false;
    const std::size_t first = offset, last = offset + tokens;  // last: one past
    if ((last + 63) / 64 > seen_.size()) seen_.resize((last + 63) / 64, 0);
    for (std::size_t word = first / 64; word * 64 < last; ++word) {
      const std::size_t low = std::max(first, word * 64) - word * 64;
      const std::size_t high = std::min(last, word * 64 + 64) - word * 64;
      const std::uint64_t bits =
          (high == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << high) - 1) & ~((std::uint64_t{1} << low) - 1);
      if ((seen_[word] & bits) != 0) return false;
      seen_[word] |= bits;
    }
    count_ += tokens;
    return true;
  }

  std::vector<unsigned char> scratch_ = std::vector<unsigned char>(kMaxTokenLength + 3);
  // By rank, one bit each, in words: a std::vector<bool> grown by one bit per token spent a
  // quarter of the check's time growing.
  std::vector<std::uint64_t> seen_;
  bool has_byte_[256] = {};
  std::size_t count_ = 0;
};

// ---- A scanner for the encoding file: one JSON object, one huge string among its values.

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : text_(text) {}

  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }

  bool consume(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void expect(char c) {
    if (!consume(c)) fail(std::string("expected '") + c + "'");
  }

  bool at_end() {
    skip_space();
    return pos_ == text_.size();
  }

  char peek() {
    skip_space();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  /// A string value. Without escapes it is a view into the text; otherwise it is decoded
  /// into `storage`, which the view then points into.
  std::string_view string(std::string& storage) {
    expect('"');
    std::size_t close = text_.find('"', pos_);
    if (close == std::string_view::npos) fail("unterminated string");
    std::string_view body = text_.substr(pos_, close - pos_);
    if (body.find('\\') == std::string_view::npos) {
      pos_ = close + 1;
      return body;
    }
    storage.clear();
    while (true) {
      if (pos_ >= text_.size()) fail("unterminated string");
      char c = text_[pos_++];
      if (c == '"') break;
      if (c != '\\') {
        storage += c;
        continue;
      }
      if (pos_ >= text_.size()) fail("unterminated string");
      char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          storage += e;
          break;
        case 'b':
          storage += '\b';
          break;
        case 'f':
          storage += '\f';
          break;
        case 'n':
          storage += '\n';
          break;
        case 'r':
          storage += '\r';
          break;
        case 't':
          storage += '\t';
          break;
        case 'u':
          append_code_point(storage);
          break;
        default:
          fail("bad escape in string");
      }
    }
    return storage;
  }

  std::int64_t integer() {
    skip_space();
    std::size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    std::string_view digits = text_.substr(start, pos_ - start);
    if (digits.empty() || digits == "-" || digits.size() > 18) fail("expected an integer");
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E'))
      fail("expected an integer");
    return std::stoll(std::string(digits));
  }

  void skip_value() {
    char c = peek();
    std::string ignored;
    if (c == '"') {
      string(ignored);
    } else if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++pos_;
      if (consume(close)) return;
      do {
        if (c == '{') {
          string(ignored);
          expect(':');
        }
        skip_value();
      } while (consume(','));
      expect(close);
    } else {
      std::size_t start = pos_;
      while (pos_ < text_.size() && std::strchr(",}] \t\r\n", text_[pos_]) == nullptr) ++pos_;
      if (pos_ == start) fail("expected a value");
    }
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw EncodingError(what + " at byte " + std::to_string(pos_));
  }

 private:
  unsigned hex4() {
    if (pos_ + 4 > text_.size()) fail("bad \\u escape");
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      char h = text_[pos_++];
      value <<= 4;
      if (h >= '0' && h <= '9')
        value |= h - '0';
      else if (h >= 'a' && h <= 'f')
        value |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F')
        value |= h - 'A' + 10;
      else
        fail("bad \\u escape");
    }
    return value;
  }

  void append_code_point(std::string& out) {
    unsigned cp = hex4();
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") fail("lone surrogate in string");
      pos_ += 2;
      unsigned low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("lone surrogate in string");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      fail("lone surrogate in string");
    }
    append_utf8(out, cp);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::uint32_t parse_rank(std::string_view digits) {
  if (digits.empty() || digits.size() > 9)
    throw EncodingError("bad rank \"" + std::string(digits.substr(0, 20)) + "\" in the rank list");
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      throw EncodingError("bad rank \"" + std::string(digits.substr(0, 20)) + "\" in the rank list");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value >= kMaxRank) throw EncodingError("rank out of range in the rank list");
  return value;
}

template <typename Table>
void add_token(Table& table, std::string_view base64, std::uint32_t rank) {
  table.add(rank, base64.size() / 4 * 3 + 3, [&](unsigned char* out) {
    std::size_t n = decode_base64(base64, out);
    if (n == std::string_view::npos)
      throw EncodingError("bad base64 \"" + std::string(base64.substr(0, 40)) + "\" in the rank list");
    return n;
  });
}

// Two layouts exist: the compact one of the npm package (lines of `<tag> <offset> <b64>...`,
// rank = offset + position) and OpenAI's own (lines of `<b64> <rank>`).
template <typename Table>
void parse_rank_list(std::string_view list, Table& table) {
  if constexpr (std::is_same_v<Table, RankCheck>) {
    // Most of the check's time went to decoding every token only to count its bytes.
    if (table.scan_compact(list)) return;
  }
  if (list.empty()) throw EncodingError("the rank list is empty");
  // A token's bytes are at most 3 per 4 letters of its base64, and a token with the blank
  // after it takes at least 5 letters; ranks may leave gaps, so their count is only a guess.
  table.reserve(list.size() / 4 * 3 + 16, list.size() / 5 + 1);
  bool compact = list.front() == '!';
  std::size_t line_start = 0;
  while (line_start < list.size()) {
    std::size_t line_end = list.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = list.size();
    std::string_view line = list.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;

    auto next_field = [&line]() {
      std::size_t space = line.find(' ');
      std::string_view field = line.substr(0, space);
      line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
      return field;
    };
    if (compact) {
      next_field();  // the tag
      if (line.empty()) throw EncodingError("a line of the rank list has no offset");
      std::uint32_t offset = parse_rank(next_field());
      for (std::uint32_t rank = offset; !line.empty(); ++rank) {
        if (rank >= kMaxRank) throw EncodingError("rank out of range in the rank list");
        add_token(table, next_field(), rank);
      }
    } else {
      std::string_view base64 = next_field();
      if (line.empty()) throw EncodingError("a line of the rank list has no rank");
      add_token(table, base64, parse_rank(next_field()));
    }
  }
  if (table.size() == 0) throw EncodingError("the rank list is empty");
}

// The parts of a published encoding file besides its rank list, which goes into `ranks`.
struct PublishedParts {
  std::string pattern;
  std::vector<std::pair<std::uint32_t, std::string>> specials;  // by id
};

template <typename Table>
PublishedParts read_published(std::string_view published_json, Table& ranks) {
  PublishedParts parts;
  JsonScanner scanner(published_json);
  std::string scratch;
  bool saw_pattern = false, saw_ranks = false;
  scanner.expect('{');
  if (!scanner.consume('}')) {
    do {
      std::string key(scanner.string(scratch));
      scanner.expect(':');
      if (key == "pat_str") {
        parts.pattern = std::string(scanner.string(scratch));
        saw_pattern = true;
      } else if (key == "special_tokens") {
        scanner.expect('{');
        if (!scanner.consume('}')) {
          do {
            std::string text(scanner.string(scratch));
            scanner.expect(':');
            std::int64_t id = scanner.integer();
            if (id < 0 || id >= kMaxRank) scanner.fail("special token id out of range");
            parts.specials.emplace_back(static_cast<std::uint32_t>(id), std::move(text));
          } while (scanner.consume(','));
          scanner.expect('}');
        }
      } else if (key == "bpe_ranks") {
        parse_rank_list(scanner.string(scratch), ranks);
        saw_ranks = true;
      } else {
        scanner.skip_value();
      }
    } while (scanner.consume(','));
    scanner.expect('}');
  }
  if (!scanner.at_end()) scanner.fail("unexpected text after the object");
  if (!saw_pattern) throw EncodingError("no pat_str");
  if (!saw_ranks) throw EncodingError("no bpe_ranks");
  ranks.complete();
  std::sort(parts.specials.begin(), parts.specials.end());
  for (const auto& [id, text] : parts.specials) {
    if (ranks.has(id)) throw EncodingError("special token " + text + " reuses rank " + std::to_string(id));
    if (text.empty()) throw EncodingError("empty special token");
  }
  for (std::size_t i = 1; i < parts.specials.size(); ++i)
    if (parts.specials[i].first == parts.specials[i - 1].first)
      throw EncodingError("special token id " + std::to_string(parts.specials[i].first) + " appears twice");
  return parts;
}

struct TokenSink {
  std::vector<std::uint32_t>& out;
  void operator()(std::uint32_t token) { out.push_back(token); }
  bool full() const { return false; }
};

struct CountSink {
  std::size_t count = 0;
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  void operator()(std::uint32_t) { ++count; }
  bool full() const { return count > limit; }
};

// Counts in slices of about kSliceBytes and asks between them whether to go on. The slices
// are runs of the whole text's pieces, so no piece is split otherwise than in one pass.
struct SlicedCountSink {
  static constexpr std::size_t kSliceBytes = 256 * 1024;
  const std::function<bool(std::size_t)>& keep_going;
  std::size_t count = 0;
  std::size_t slice_end = kSliceBytes;
  bool stopped = false;
  void operator()(std::uint32_t) { ++count; }
  bool full() const { return stopped; }
  void pieces_done(std::size_t end) {
    if (end < slice_end) return;
    slice_end = end + kSliceBytes;
    stopped = !keep_going(end);
  }
};

}  // namespace

// ---- Encoding

struct Encoding::Tables {
  std::string name;
  RankTable ranks;
  std::vector<std::pair<std::uint32_t, std::string>> specials;  // by id
  std::vector<std::string> special_texts;                       // by id
  std::optional<PieceSplitter> splitter;

  template <typename Sink>
  void encode_text(std::string_view text, Sink& sink) const {
    // Merge positions are 32-bit.
    if (text.size() >= kNoRank) throw std::length_error("a text of 4 GiB or more cannot be encoded");
    std::string repaired;
    if (!is_valid_utf8(text)) {
      repaired = replace_invalid_utf8(text);
      text = repaired;
    }
    // Pieces are looked up in batches: the slots of a whole batch are fetched from memory at
    // once instead of one cache miss after the other.
    constexpr std::size_t kBatch = 32;
    struct Pending {
      const unsigned char* bytes;
      std::size_t length;
      RankTable::Prepared lookup;
    };
    Pending batch[kBatch];
    std::size_t pending = 0;
    auto flush = [&] {
      // A slot that looks like the piece's sends for the token's bytes, which the match
      // compares, while the rest of the batch is looked at.
      for (std::size_t i = 0; i < pending && !sink.full(); ++i)
        encode_piece(batch[i].bytes, batch[i].length, batch[i].lookup, sink);
      pending = 0;
    };
    auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // A full sink ends the split: the tokens of the rest cannot change its answer.
    splitter->for_each_piece(text, [&](std::size_t begin, std::size_t end) {
      const unsigned char* piece = bytes + begin;
      std::size_t length = end - begin;
      batch[pending++] = Pending{piece, length, length > 1 ? ranks.prepare(piece, length) : RankTable::Prepared{}};
      if (pending < kBatch) return true;
      flush();
      if constexpr (requires { sink.pieces_done(end); }) sink.pieces_done(end);
      return !sink.full();
    });
    flush();
  }

  template <typename Sink>
  void encode_piece(const unsigned char* piece, std::size_t n, const RankTable::Prepared& lookup, Sink& sink) const {
    if (n == 1) {
      sink(ranks.byte_rank(piece[0]));
      return;
    }
    std::uint32_t whole = ranks.find(lookup, piece, n);
    if (whole != kNoRank) {
      sink(whole);
      return;
    }
    if (n <= kShortPiece)
      merge_short(piece, n, sink);
    else
      merge_long(piece, n, sink);
  }

  static constexpr std::size_t kShortPiece = 128;

  // The merge rule: repeatedly join the adjacent pair whose joined bytes have the lowest rank,
  // the leftmost such pair on a tie, until no adjacent pair forms a token. For short pieces a
  // scan per merge is cheapest.
  template <typename Sink>
  void merge_short(const unsigned char* piece, std::size_t n, Sink& sink) const {
    std::uint32_t start[kShortPiece + 1];  // part i is piece[start[i], start[i + 1])
    std::uint32_t token[kShortPiece];      // the token of part i
    std::uint32_t join[kShortPiece];       // the rank of part i joined with part i + 1
    std::size_t parts = n;
    for (std::size_t i = 0; i < n; ++i) {
      start[i] = static_cast<std::uint32_t>(i);
      token[i] = ranks.byte_rank(piece[i]);
      join[i] = i + 1 < n ? ranks.pair_rank(piece + i) : kNoRank;
    }
    start[n] = static_cast<std::uint32_t>(n);
    while (true) {
      std::uint32_t best = kNoRank;
      std::size_t at = 0;
      for (std::size_t i = 0; i + 1 < parts; ++i) {
        if (join[i] < best) {
          best = join[i];
          at = i;
        }
      }
      if (best == kNoRank) break;
      token[at] = best;
      std::memmove(start + at + 1, start + at + 2, (parts - at - 1) * sizeof start[0]);
      std::memmove(token + at + 1, token + at + 2, (parts - at - 2) * sizeof token[0]);
      std::memmove(join + at + 1, join + at + 2, (parts - at - 2) * sizeof join[0]);
      --parts;
      join[at] = at + 1 < parts ? ranks.find(piece + start[at], start[at + 2] - start[at]) : kNoRank;
      if (at > 0) join[at - 1] = ranks.find(piece + start[at - 1], start[at + 1] - start[at - 1]);
    }
    for (std::size_t i = 0; i < parts; ++i) sink(token[i]);
  }

  // The same rule for long pieces, in O(n log n) with good locality: join ranks live in an
  // array by position (parts form a linked list over it), cut into blocks of 8 whose minimum
  // a segment tree keeps. A join rescans at most three blocks and their tree paths. Blocks of
  // 64 spent most of a long word's time rescanning; 8 measured fastest on long words, 4 and 16
  // close behind, prose unchanged (bench/llm/tokenizer_bench). Keys are (rank, position), so
  // the leftmost lowest pair comes out first.
  template <typename Sink>
  void merge_long(const unsigned char* piece, std::size_t n, Sink& sink) const {
    constexpr std::size_t kBlock = 8;
    constexpr std::uint64_t kNoKey = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint32_t> next(n), prev(n), token(n), join(n);
    for (std::size_t i = 0; i < n; ++i) {
      next[i] = static_cast<std::uint32_t>(i + 1);
      prev[i] = i == 0 ? kNoRank : static_cast<std::uint32_t>(i - 1);
      token[i] = ranks.byte_rank(piece[i]);
      join[i] = i + 1 < n ? ranks.pair_rank(piece + i) : kNoRank;
    }
    std::size_t blocks = (n + kBlock - 1) / kBlock, leaves = 1;
    while (leaves < blocks) leaves <<= 1;
    std::vector<std::uint64_t> tree(2 * leaves, kNoKey);
    auto block_minimum = [&](std::size_t block) {
      std::uint32_t best = kNoRank;
      std::size_t at = 0;
      for (std::size_t i = block * kBlock, end = std::min(n, i + kBlock); i < end; ++i) {
        if (join[i] < best) {
          best = join[i];
          at = i;
        }
      }
      return best == kNoRank ? kNoKey : (std::uint64_t{best} << 32) | at;
    };
    for (std::size_t block = 0; block < blocks; ++block) tree[leaves + block] = block_minimum(block);
    for (std::size_t node = leaves - 1; node >= 1; --node) tree[node] = std::min(tree[2 * node], tree[2 * node + 1]);
    auto refresh = [&](std::size_t position) {
      std::size_t node = leaves + position / kBlock;
      tree[node] = block_minimum(position / kBlock);
      for (node >>= 1; node >= 1; node >>= 1) tree[node] = std::min(tree[2 * node], tree[2 * node + 1]);
    };
    while (tree[1] != kNoKey) {
      auto rank = static_cast<std::uint32_t>(tree[1] >> 32);
      auto at = static_cast<std::uint32_t>(tree[1]);
      std::uint32_t gone = next[at];
      token[at] = rank;
      join[gone] = kNoRank;
      next[at] = next[gone];
      std::uint32_t after = next[at];
      if (after < n) prev[after] = at;
      join[at] = after < n ? ranks.find(piece + at, next[after] - at) : kNoRank;
      std::uint32_t before = prev[at];
      if (before != kNoRank) join[before] = ranks.find(piece + before, after - before);
      refresh(at);
      if (gone / kBlock != at / kBlock) refresh(gone);
      if (before != kNoRank && before / kBlock != at / kBlock) refresh(before);
    }
    for (std::uint32_t part = 0; part < n; part = next[part]) sink(token[part]);
  }
};

Encoding::Encoding(std::string name, std::string_view published_json) : tables_(std::make_unique<Tables>()) {
  Tables& t = *tables_;
  t.name = std::move(name);
  try {
    PublishedParts parts = read_published(published_json, t.ranks);
    t.specials = std::move(parts.specials);
    for (const auto& special : t.specials) t.special_texts.push_back(special.second);
    t.splitter.emplace(parts.pattern);
  } catch (const EncodingError& e) {
    throw EncodingError("encoding " + t.name + ": " + e.what());
  } catch (const std::invalid_argument& e) {
    throw EncodingError("encoding " + t.name + ": " + e.what());
  }
}

namespace {

// Runs `parse` on the encoding file's text, mapped rather than read: the pages come from the
// page cache and go with the mapping, where a read would copy them into fresh memory. (The
// files are installed, never edited in place, so none is cut short under the mapping.) Errors
// name the file as a read's do.
template <typename Parse>
void parse_mapped_file(const std::filesystem::path& file, Parse parse) {
  auto cannot = [&file](const char* what, int error) {
    return EncodingError(
        std::system_error(error, std::generic_category(), std::string(what) + " encoding file " + file.string())
            .what());
  };
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw cannot("cannot open", errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    throw cannot("cannot read", error);
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    throw cannot("cannot read", EISDIR);
  }
  if (!S_ISREG(info.st_mode) || info.st_size == 0) {
    // Nothing to map (an empty file, a pipe): read it the ordinary way.
    ::close(fd);
    std::string contents;
    try {
      contents = drovik::read_file(file, "encoding file");
    } catch (const std::system_error& e) {
      throw EncodingError(e.what());
    }
    parse(std::string_view(contents));
    return;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int error = errno;
  ::close(fd);
  if (mapped == MAP_FAILED) throw cannot("cannot read", error);
  ::madvise(mapped, size, MADV_SEQUENTIAL);
  try {
    parse(std::string_view(static_cast<const char*>(mapped), size));
  } catch (...) {
    ::munmap(mapped, size);
    throw;
  }
  ::munmap(mapped, size);
}

}  // namespace

std::size_t Encoding::check_file(const std::filesystem::path& file) {
  std::size_t tokens = 0;
  parse_mapped_file(file, [&](std::string_view contents) {
    try {
      try {
        RankCheck ranks;
        const PublishedParts parts = read_published(contents, ranks);
        // A pattern that does not compile would otherwise fail every count of the session.
        PieceSplitter::check_pattern(parts.pattern);
        tokens = ranks.size();
      } catch (const EncodingError& e) {
        throw EncodingError("encoding " + file.stem().string() + ": " + e.what());
      } catch (const std::invalid_argument& e) {
        throw EncodingError("encoding " + file.stem().string() + ": " + e.what());
      }
    } catch (const EncodingError& e) {
      throw EncodingError("the encoding file " + file.string() + " is malformed: " + e.what());
    }
  });
  return tokens;
}

Encoding Encoding::read_file(const std::filesystem::path& file) {
  auto started = std::chrono::steady_clock::now();
  std::optional<Encoding> encoding;
  parse_mapped_file(file, [&](std::string_view contents) {
    try {
      encoding.emplace(file.stem().string(), contents);
    } catch (const EncodingError& e) {
      throw EncodingError("the encoding file " + file.string() + " is malformed: " + e.what());
    }
  });
  auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
  get_logger("tokenizer")
      ->info("loaded encoding {} ({} tokens) in {:.1f} ms", encoding->name(), encoding->tables_->ranks.size(),
             elapsed.count());
  return std::move(*encoding);
}

Encoding::Encoding(Encoding&&) noexcept = default;
Encoding& Encoding::operator=(Encoding&&) noexcept = default;
Encoding::~Encoding() = default;

std::vector<std::uint32_t> Encoding::encode(std::string_view text) const { return encode_ordinary(text); }

std::vector<std::uint32_t> Encoding::encode_ordinary(std::string_view text) const {
  std::vector<std::uint32_t> tokens;
  tokens.reserve(text.size() / 3 + 1);
  TokenSink sink{tokens};
  tables_->encode_text(text, sink);
  return tokens;
}

std::size_t Encoding::count(std::string_view text) const {
  CountSink sink;
  tables_->encode_text(text, sink);
  return sink.count;
}

std::size_t Encoding::count(std::string_view text, std::size_t limit) const {
  CountSink sink;
  sink.limit = limit;
  tables_->encode_text(text, sink);
  return sink.full() ? limit + 1 : sink.count;
}

std::optional<std::size_t> Encoding::count(std::string_view text,
                                           const std::function<bool(std::size_t)>& keep_going) const {
  SlicedCountSink sink{keep_going};
  tables_->encode_text(text, sink);
  if (sink.stopped) return std::nullopt;
  return sink.count;
}

std::string Encoding::decode(std::span<const std::uint32_t> tokens) const {
  const Tables& t = *tables_;
  std::string out;
  for (std::uint32_t token : tokens) {
    if (t.ranks.has(token)) {
      out += t.ranks.bytes(token);
      continue;
    }
    auto special = std::lower_bound(t.specials.begin(), t.specials.end(), token,
                                    [](const auto& entry, std::uint32_t id) { return entry.first < id; });
    if (special == t.specials.end() || special->first != token)
      throw std::out_of_range("token " + std::to_string(token) + " is not in encoding " + t.name);
    out += special->second;
  }
  return out;
}

const std::vector<std::string>& Encoding::special_tokens() const { return tables_->special_texts; }

std::optional<std::uint32_t> Encoding::special_token_id(std::string_view text) const {
  for (const auto& [id, special] : tables_->specials)
    if (special == text) return id;
  return std::nullopt;
}

std::string_view Encoding::name() const { return tables_->name; }

// ---- EncodingRegistry

namespace {

// The encodings OpenAI publishes; a registry reads no other file.
constexpr std::string_view kPublishedEncodings[] = {"o200k_base", "cl100k_base", "p50k_base",
                                                    "p50k_edit",  "r50k_base",   "gpt2"};

// Name prefixes of model families, checked in this order after the exact names: dated and
// fine-tuned variants of a family share its encoding, and so do the point releases of GPT-5
// ("gpt-5.6-terra"), which the published model table does not list.
constexpr std::pair<std::string_view, std::string_view> kModelPrefixes[] = {
    {"o1-", "o200k_base"},
    {"o3-", "o200k_base"},
    {"o4-mini-", "o200k_base"},
    {"gpt-5-", "o200k_base"},
    {"gpt-5.", "o200k_base"},
    {"gpt-4.5-", "o200k_base"},
    {"gpt-4.1-", "o200k_base"},
    {"chatgpt-4o-", "o200k_base"},
    {"gpt-4o-", "o200k_base"},
    {"gpt-4-", "cl100k_base"},
    {"gpt-3.5-turbo-", "cl100k_base"},
    {"gpt-35-turbo-", "cl100k_base"},
    {"ft:gpt-4o", "o200k_base"},
    {"ft:gpt-4", "cl100k_base"},
    {"ft:gpt-3.5-turbo", "cl100k_base"},
    {"ft:davinci-002", "cl100k_base"},
    {"ft:babbage-002", "cl100k_base"},
};

}  // namespace

struct EncodingRegistry::Slot {
  std::string_view name;
  std::once_flag read;
  std::optional<Encoding> encoding;
};

struct EncodingRegistry::ModelTable {
  std::unordered_map<std::string, std::string> encoding_of;
};

EncodingRegistry::EncodingRegistry(std::filesystem::path directory) : directory_(std::move(directory)) {
  for (std::string_view name : kPublishedEncodings) {
    slots_.push_back(std::make_unique<Slot>());
    slots_.back()->name = name;
  }
}

EncodingRegistry::~EncodingRegistry() = default;

const Encoding& EncodingRegistry::encoding(std::string_view name) const {
  for (const auto& slot : slots_) {
    if (slot->name != name) continue;
    // A failed read leaves the flag unset, so a later call tries again.
    std::call_once(slot->read,
                   [&] { slot->encoding.emplace(Encoding::read_file(directory_ / (std::string(name) + ".json"))); });
    return *slot->encoding;
  }
  throw EncodingError("OpenAI publishes no encoding called \"" + std::string(name) + "\"");
}

std::size_t EncodingRegistry::check(std::string_view name) const {
  for (const auto& slot : slots_)
    if (slot->name == name) return Encoding::check_file(directory_ / (std::string(name) + ".json"));
  throw EncodingError("OpenAI publishes no encoding called \"" + std::string(name) + "\"");
}

std::optional<std::string> EncodingRegistry::encoding_name_for_model(std::string_view model) const {
  std::call_once(model_table_read_, [this] {
    std::filesystem::path file = directory_ / "model_to_encoding.json";
    std::string text;
    try {
      text = drovik::read_file(file, "the model table");
    } catch (const std::system_error& e) {
      throw EncodingError(e.what());
    }
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
      throw EncodingError("the model table " + file.string() + " is not a JSON object");
    auto table = std::make_unique<ModelTable>();
    for (const auto& [key, value] : json.items()) {
      if (!value.is_string())
        throw EncodingError("the model table " + file.string() + " maps " + key + " to something not a name");
      table->encoding_of.emplace(key, value.get<std::string>());
    }
    model_table_ = std::move(table);
  });
  if (auto exact = model_table_->encoding_of.find(std::string(model)); exact != model_table_->encoding_of.end())
    return exact->second;
  for (const auto& [prefix, encoding] : kModelPrefixes)
    if (model.starts_with(prefix)) return std::string(encoding);
  return std::nullopt;
}

const Encoding& EncodingRegistry::encoding_for_model(std::string_view model) const {
  std::optional<std::string> name = encoding_name_for_model(model);
  if (!name) throw EncodingError("no encoding is known for the model \"" + std::string(model) + "\"");
  return encoding(*name);
}

const EncodingRegistry& default_encoding_registry() {
  static const EncodingRegistry registry(settings().ENCODINGS_DIR);
  return registry;
}

}  // namespace drovik
