#pragma once

#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace drovik {

class Encoding;

/// The byte-pair encoding OpenAI uses for `model` ("gpt-4o", "gpt-4o-mini", "o4-mini", ...);
/// a name it does not know gets the encoding of "gpt-4o". Loaded once per process, then
/// shared by any number of threads. Throws when the encoding files cannot be read.
const Encoding& encoding_for_model(std::string_view model);

/// What the check of one encoding found: its name, its number of ranks, and the time taken.
struct EncodingCheck {
  std::string name;
  std::size_t tokens = 0;
  double milliseconds = 0;
};

/// Reads now the model table and checks the file of every encoding that counts for `models`
/// use: each model's own, and that of "gpt-4o", which a name the tokenizer does not know
/// counts with and whose special-token strings every count removes. A missing or malformed
/// file is found before anything needs it, while the tables themselves are built at the first
/// count. Throws EncodingError, naming the file.
std::vector<EncodingCheck> check_encodings_for_models(const std::vector<std::string>& models);

/// Tokens in `text` under the model's encoding; the special-token strings of "gpt-4o" are
/// removed first, in one pass each. Never throws for the text: a special-token string that
/// is left ("<|endo<|endoftext|>ftext|>" forms one as the inner one goes) counts as
/// ordinary text. Throws only when no encoding can be loaded.
std::size_t count_tokens(std::string_view text, std::string_view model = "gpt-4o");

/// The same count when it is at most `limit`, otherwise limit + 1: it stops once the count
/// passes the limit, so a caller that only compares a count with a budget decides as with the
/// whole count, without encoding the rest of a long text.
std::size_t count_tokens(std::string_view text, std::string_view model, std::size_t limit);

/// Tokens in the file read as UTF-8 text with undecodable bytes dropped. An unreadable file
/// throws.
std::size_t count_file_tokens(const std::filesystem::path& file, std::string_view model = "gpt-4o");

/// The same count, in slices of the text between which `stop` is checked: a file of many
/// megabytes, which takes seconds, ends soon after a stop with OperationCancelled
/// (base/cancelled.h).
std::size_t count_file_tokens(const std::filesystem::path& file, std::string_view model, const std::stop_token& stop);

}  // namespace drovik
