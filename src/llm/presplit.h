#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace drovik {

/// Splits text into the pieces that a byte-pair encoding merges one by one, by the encoding's
/// pattern, exactly as OpenAI's reference tokenizer does.
///
/// PCRE2 (JIT, UTF and UCP) does the matching. Two things make it agree with the reference's
/// regex engine: where the text holds a character that PCRE2's Unicode tables classify
/// differently, a second form of the pattern with the newer classification is used; and for
/// the two patterns in use (o200k_base's, cl100k_base's) a hand-written matcher splits ASCII
/// text and hands every decision that depends on a non-ASCII character back to PCRE2.
///
/// Immutable once built; any number of threads may split at once (match data is per thread).
class PieceSplitter {
 public:
  /// Throws std::invalid_argument when the pattern does not compile.
  explicit PieceSplitter(std::string_view pattern);
  /// Throws as the constructor does when the pattern does not compile, without preparing it
  /// for matching: a check of the pattern at a fraction of a build's cost.
  static void check_pattern(std::string_view pattern);
  ~PieceSplitter();
  PieceSplitter(PieceSplitter&&) noexcept;
  PieceSplitter& operator=(PieceSplitter&&) noexcept;

  struct Piece {
    std::size_t begin, end;
  };

  /// Calls `on_piece(begin, end)` for each piece of `text`, in order; an `on_piece` that
  /// returns bool stops the split by returning false. `text` must be well-formed UTF-8 (the
  /// caller checks it once; PCRE2 is told to skip the check).
  template <typename OnPiece>
  void for_each_piece(std::string_view text, OnPiece&& on_piece) const {
    Cursor cursor = start(text);
    Piece piece;
    while (next(cursor, piece)) {
      if constexpr (std::is_same_v<std::invoke_result_t<OnPiece&, std::size_t, std::size_t>, bool>) {
        if (!on_piece(piece.begin, piece.end)) return;
      } else {
        on_piece(piece.begin, piece.end);
      }
    }
  }

  /// The pieces of `text` (well-formed UTF-8). With `ascii_matcher` false, PCRE2 alone
  /// decides, which tests compare against.
  std::vector<std::string_view> split(std::string_view text, bool ascii_matcher = true) const;

  /// True when a hand-written matcher serves this pattern's ASCII text.
  bool has_ascii_matcher() const;

 private:
  struct Impl;
  struct Cursor {
    std::string_view text;
    std::size_t offset;
    int form;  // which compiled form of the pattern serves this text
    bool ascii_matcher;
  };
  Cursor start(std::string_view text, bool ascii_matcher = true) const;
  bool next(Cursor& cursor, Piece& piece) const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace drovik
