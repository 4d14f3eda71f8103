#include "llm/bpe.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>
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
    if (offset + max_bytes > arena_.size()) arena_.resize(std::max(arena_.size() * 2, offset + max_bytes));
    std::size_t length = fill(arena_.data() + offset);
    arena_used_ += length;
    if (length == 0) throw EncodingError("rank " + std::to_string(rank) + " has no bytes");
    if (length > kMaxTokenLength) throw EncodingError("rank " + std::to_string(rank) + " is too long");
    if (offset > kMaxArena) throw EncodingError("the rank list is too large");
    if (rank >= tokens_.size()) tokens_.resize(std::size_t{rank} + 1, Token{0, 0});
    if (tokens_[rank].length != 0) throw EncodingError("rank " + std::to_string(rank) + " appears twice");
    tokens_[rank] = Token{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)};
    ++count_;
  }

  void reserve_bytes(std::size_t n) { arena_.resize(std::max(arena_.size(), n)); }

  /// Builds the hash index once every token is in.
  void index() {
    arena_.resize(arena_used_);
    arena_.shrink_to_fit();
    std::size_t capacity = 16;
    while (capacity < count_ * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{0, 0, 0});
    mask_ = capacity - 1;
    // The slots are written in random order: their addresses are computed a little ahead and
    // fetched, so the cache misses overlap instead of following one another.
    constexpr std::uint32_t kAhead = 16;
    std::vector<std::uint32_t> start(tokens_.size());
    auto start_of = [&](std::uint32_t rank) {
      const Token& token = tokens_[rank];
      const unsigned char* bytes = arena_.data() + token.offset;
      start[rank] = static_cast<std::uint32_t>(hash_key(bytes, token.length, head_of(bytes, token.length)) & mask_);
      __builtin_prefetch(&slots_[start[rank]], 1);
    };
    auto count = static_cast<std::uint32_t>(tokens_.size());
    for (std::uint32_t rank = 0; rank < std::min(kAhead, count); ++rank)
      if (tokens_[rank].length != 0) start_of(rank);
    for (std::uint32_t rank = 0; rank < count; ++rank) {
      if (rank + kAhead < count && tokens_[rank + kAhead].length != 0) start_of(rank + kAhead);
      const Token& token = tokens_[rank];
      if (token.length == 0) continue;
      const unsigned char* bytes = arena_.data() + token.offset;
      max_length_ = std::max<std::size_t>(max_length_, token.length);
      std::uint64_t head = head_of(bytes, token.length);
      for (std::size_t i = start[rank];; i = (i + 1) & mask_) {
        Slot& slot = slots_[i];
        if (slot.packed == 0) {
          slot = Slot{head, rank, (token.offset << 8) | token.length};
          break;
        }
        if (matches(slot, bytes, token.length, head))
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
      const Token& token = tokens_[rank];
      if (token.length != 2) continue;
      const unsigned char* bytes = arena_.data() + token.offset;
      pair_rank_[(bytes[0] << 8) | bytes[1]] = rank;
    }
  }

  std::uint32_t find(const unsigned char* bytes, std::size_t length) const {
    if (length > max_length_) return kNoRank;
    std::uint64_t head = head_of(bytes, length);
    return find_from(hash_key(bytes, length, head) & mask_, bytes, length, head);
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
    std::size_t slot = hash_key(bytes, length, head) & mask_;
    __builtin_prefetch(&slots_[slot]);
    return {slot, head};
  }
  std::uint32_t find(const Prepared& prepared, const unsigned char* bytes, std::size_t length) const {
    if (length > max_length_) return kNoRank;
    return find_from(prepared.slot, bytes, length, prepared.head);
  }

  std::uint32_t byte_rank(unsigned char byte) const { return byte_rank_[byte]; }

  std::uint32_t pair_rank(const unsigned char* bytes) const { return pair_rank_[(bytes[0] << 8) | bytes[1]]; }

  bool has(std::uint32_t rank) const { return rank < tokens_.size() && tokens_[rank].length != 0; }

  std::string_view bytes(std::uint32_t rank) const {
    const Token& token = tokens_[rank];
    return {reinterpret_cast<const char*>(arena_.data()) + token.offset, token.length};
  }

  std::size_t size() const { return count_; }

 private:
  static constexpr std::size_t kMaxTokenLength = 255;
  static constexpr std::size_t kMaxArena = (1u << 24) - 1;

  struct Token {
    std::uint32_t offset;
    std::uint32_t length;  // 0: no token has this rank
  };
  struct Slot {
    std::uint64_t head;  // the first eight bytes
    std::uint32_t rank;
    std::uint32_t packed;  // arena offset << 8 | length; 0: empty slot
  };

  std::uint32_t find_from(std::size_t i, const unsigned char* bytes, std::size_t length, std::uint64_t head) const {
    for (;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.packed == 0) return kNoRank;
      if (matches(slot, bytes, length, head)) return slot.rank;
    }
  }

  bool matches(const Slot& slot, const unsigned char* bytes, std::size_t length, std::uint64_t head) const {
    if ((slot.packed & 0xFF) != length || slot.head != head) return false;
    return length <= 8 || std::memcmp(arena_.data() + (slot.packed >> 8) + 8, bytes + 8, length - 8) == 0;
  }

  std::vector<unsigned char> arena_;
  std::size_t arena_used_ = 0;
  std::vector<Token> tokens_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
  std::size_t max_length_ = 0;
  std::uint32_t byte_rank_[256] = {};
  std::vector<std::uint32_t> pair_rank_;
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

void add_token(RankTable& table, std::string_view base64, std::uint32_t rank) {
  table.add(rank, base64.size() / 4 * 3 + 3, [&](unsigned char* out) {
    std::size_t n = decode_base64(base64, out);
    if (n == std::string_view::npos)
      throw EncodingError("bad base64 \"" + std::string(base64.substr(0, 40)) + "\" in the rank list");
    return n;
  });
}

// Two layouts exist: the compact one of the npm package (lines of `<tag> <offset> <b64>...`,
// rank = offset + position) and OpenAI's own (lines of `<b64> <rank>`).
void parse_rank_list(std::string_view list, RankTable& table) {
  if (list.empty()) throw EncodingError("the rank list is empty");
  table.reserve_bytes(list.size() / 4 * 3 + 16);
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
  JsonScanner scanner(published_json);
  std::string pattern_text, scratch;
  bool saw_pattern = false, saw_ranks = false;
  try {
    scanner.expect('{');
    if (!scanner.consume('}')) {
      do {
        std::string key(scanner.string(scratch));
        scanner.expect(':');
        if (key == "pat_str") {
          pattern_text = std::string(scanner.string(scratch));
          saw_pattern = true;
        } else if (key == "special_tokens") {
          scanner.expect('{');
          if (!scanner.consume('}')) {
            do {
              std::string text(scanner.string(scratch));
              scanner.expect(':');
              std::int64_t id = scanner.integer();
              if (id < 0 || id >= kMaxRank) scanner.fail("special token id out of range");
              t.specials.emplace_back(static_cast<std::uint32_t>(id), std::move(text));
            } while (scanner.consume(','));
            scanner.expect('}');
          }
        } else if (key == "bpe_ranks") {
          parse_rank_list(scanner.string(scratch), t.ranks);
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
    t.ranks.index();
    std::sort(t.specials.begin(), t.specials.end());
    for (const auto& [id, text] : t.specials) {
      if (t.ranks.has(id)) throw EncodingError("special token " + text + " reuses rank " + std::to_string(id));
      if (text.empty()) throw EncodingError("empty special token");
      t.special_texts.push_back(text);
    }
    for (std::size_t i = 1; i < t.specials.size(); ++i)
      if (t.specials[i].first == t.specials[i - 1].first)
        throw EncodingError("special token id " + std::to_string(t.specials[i].first) + " appears twice");
    t.splitter.emplace(pattern_text);
  } catch (const EncodingError& e) {
    throw EncodingError("encoding " + t.name + ": " + e.what());
  } catch (const std::invalid_argument& e) {
    throw EncodingError("encoding " + t.name + ": " + e.what());
  }
}

Encoding Encoding::read_file(const std::filesystem::path& file) {
  auto started = std::chrono::steady_clock::now();
  std::string contents;
  try {
    contents = drovik::read_file(file, "encoding file");
  } catch (const std::system_error& e) {
    throw EncodingError(e.what());
  }
  Encoding encoding = [&] {
    try {
      return Encoding(file.stem().string(), contents);
    } catch (const EncodingError& e) {
      throw EncodingError("the encoding file " + file.string() + " is malformed: " + e.what());
    }
  }();
  auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
  get_logger("tokenizer")
      ->info("loaded encoding {} ({} tokens) in {:.1f} ms", encoding.name(), encoding.tables_->ranks.size(),
             elapsed.count());
  return encoding;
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
