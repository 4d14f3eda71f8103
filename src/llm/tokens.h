#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace drovik {

class Encoding;

/// The byte-pair encoding OpenAI uses for `model` ("gpt-4o", "gpt-4o-mini", "o4-mini", ...);
/// a name it does not know gets the encoding of "gpt-4o". Loaded once per process, then
/// shared by any number of threads. Throws when the encoding files cannot be read.
const Encoding& encoding_for_model(std::string_view model);

/// Tokens in `text` under the model's encoding; special-token strings are removed first.
/// Throws std::invalid_argument when the removal itself forms a new special-token string
/// (for example "<|endo<|endoftext|>ftext|>").
std::size_t count_tokens(std::string_view text, std::string_view model = "gpt-4o");

/// Tokens in the file read as UTF-8 text with undecodable bytes dropped. An unreadable file
/// throws.
std::size_t count_file_tokens(const std::filesystem::path& file, std::string_view model = "gpt-4o");

}  // namespace drovik
