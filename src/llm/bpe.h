#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace drovik {

/// An encoding file or the model table that cannot be read, or that is malformed.
struct EncodingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// One of the byte-pair encodings OpenAI publishes (o200k_base, cl100k_base, ...): its merge
/// ranks, the pattern that pre-splits text into pieces, and its special tokens.
///
/// Immutable once built: any number of threads may encode with one instance at once, without
/// locks. Tokens are identical to those of OpenAI's reference tokenizer.
///
/// Text is UTF-8. Ill-formed UTF-8 is encoded as if each maximal ill-formed subpart were
/// U+FFFD, the way the reference treats text it cannot represent.
class Encoding {
 public:
  /// Builds the encoding from the text of a published encoding file: a JSON object with
  /// `pat_str`, `special_tokens` (text to id) and `bpe_ranks` (lines of
  /// `<tag> <offset> <base64> <base64> ...`, a token's rank being offset plus position).
  /// Throws EncodingError when the text is malformed.
  Encoding(std::string name, std::string_view published_json);
  /// Reads `file`; the encoding is named after the file's stem. Throws EncodingError, whose
  /// text names the file.
  static Encoding read_file(const std::filesystem::path& file);
  /// Checks `file` as read_file would read it, without building the tables: the file is there
  /// and readable, its object, special tokens and every line of its rank list are well-formed,
  /// and its pattern compiles. Only what needs the hash table is left to read_file: the same
  /// bytes under two ranks. Costs a few pages of memory, not the tables' megabytes. Returns the
  /// number of ranks; throws EncodingError as read_file does.
  static std::size_t check_file(const std::filesystem::path& file);

  Encoding(Encoding&&) noexcept;
  Encoding& operator=(Encoding&&) noexcept;
  ~Encoding();

  /// Tokens of `text` with special tokens disallowed: a special-token string in the text is
  /// encoded as the ordinary text it is, never as its special token. The same as
  /// encode_ordinary; the reference's encode with `disallowed_special=()` gives these tokens.
  std::vector<std::uint32_t> encode(std::string_view text) const;
  std::vector<std::uint32_t> encode_ordinary(std::string_view text) const;

  /// encode(text).size(), without building the list.
  std::size_t count(std::string_view text) const;
  /// The same when it is at most `limit`; otherwise limit + 1, found without encoding the
  /// rest of the text. For a caller that only compares the count with a budget.
  std::size_t count(std::string_view text, std::size_t limit) const;
  /// The count of a long text in slices: between slices it calls `keep_going` with the number
  /// of bytes counted so far and gives up, returning nothing, when that says false. Slices end
  /// where pieces end in the split of the whole text, so the count is the same as in one pass.
  std::optional<std::size_t> count(std::string_view text, const std::function<bool(std::size_t)>& keep_going) const;

  /// The bytes of the tokens, special tokens included, one after another. A list cut through a
  /// multi-byte character gives ill-formed UTF-8 at the cut. Throws std::out_of_range for an
  /// id that is no token of this encoding.
  std::string decode(std::span<const std::uint32_t> tokens) const;

  /// The special-token strings ("<|endoftext|>", ...), ordered by id.
  const std::vector<std::string>& special_tokens() const;
  /// The id of a special-token string, or nothing when `text` is none.
  std::optional<std::uint32_t> special_token_id(std::string_view text) const;

  std::string_view name() const;

 private:
  struct Tables;
  std::unique_ptr<Tables> tables_;
};

/// The encodings of one directory of published encoding files (`<name>.json`) and its model
/// table (`model_to_encoding.json`, model name to encoding name). Each is read on first use
/// and kept for the life of the registry; after that, lookups take no lock.
class EncodingRegistry {
 public:
  explicit EncodingRegistry(std::filesystem::path directory);
  ~EncodingRegistry();
  EncodingRegistry(const EncodingRegistry&) = delete;
  EncodingRegistry& operator=(const EncodingRegistry&) = delete;

  /// The encoding called `name`. Throws EncodingError when OpenAI publishes no encoding of
  /// that name or its file cannot be read.
  const Encoding& encoding(std::string_view name) const;
  /// Encoding::check_file on the file of the encoding `name`, which stays unread. Returns its number of ranks. Throws
  /// EncodingError as encoding(name) would.
  std::size_t check(std::string_view name) const;

  /// The name of the encoding of `model`: the model table's entry for the exact name, else the
  /// entry of the model family whose prefix the name carries (a dated "gpt-4o-2024-08-06",
  /// a fine-tuned "ft:gpt-4o-mini:..."); nothing for an unknown name. Throws EncodingError
  /// when the model table cannot be read.
  std::optional<std::string> encoding_name_for_model(std::string_view model) const;

  /// The encoding of `model`. Throws EncodingError for an unknown model or an encoding that
  /// cannot be read.
  const Encoding& encoding_for_model(std::string_view model) const;

  const std::filesystem::path& directory() const { return directory_; }

 private:
  struct Slot;
  struct ModelTable;
  std::filesystem::path directory_;
  std::vector<std::unique_ptr<Slot>> slots_;
  mutable std::once_flag model_table_read_;
  mutable std::unique_ptr<ModelTable> model_table_;
};

/// The registry of the ENCODINGS_DIR setting, made on first use.
const EncodingRegistry& default_encoding_registry();

}  // namespace drovik
