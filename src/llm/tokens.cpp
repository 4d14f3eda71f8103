#include "llm/tokens.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "base/cancelled.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "llm/bpe.h"

namespace drovik {
namespace {

constexpr std::string_view kDefaultModel = "gpt-4o";

// Each pass removes the non-overlapping occurrences of one string, left to right, working on
// the result of the pass before; the passes are not repeated. The copy of a large text takes a
// while: `stop` is checked every few megabytes of it.
std::string_view remove_each(std::string_view text, const std::vector<std::string>& strings, std::string& storage,
                             const std::stop_token& stop) {
  constexpr std::size_t kBlock = 4 << 20;
  for (const std::string& removed : strings) {
    std::size_t found = text.find(removed);
    if (found == std::string_view::npos) continue;
    std::string result;
    result.reserve(text.size());
    auto keep = [&](std::size_t from, std::size_t to) {
      for (std::size_t at = from; at < to; at += kBlock) {
        if (stop.stop_requested()) throw OperationCancelled{};
        result.append(text, at, std::min(kBlock, to - at));
      }
    };
    std::size_t from = 0;
    for (; found != std::string_view::npos; found = text.find(removed, from)) {
      keep(from, found);
      from = found + removed.size();
    }
    keep(from, text.size());
    storage = std::move(result);
    text = storage;
  }
  return text;
}

std::string_view cleaned_text(std::string_view text, std::string& valid_storage, std::string& cleaned_storage,
                              const std::stop_token& stop = {}) {
  if (!is_valid_utf8(text)) {
    valid_storage = drop_invalid_utf8(text);
    text = valid_storage;
  }
  // Whatever model counts, the strings removed are those of "gpt-4o".
  return remove_each(text, encoding_for_model(kDefaultModel).special_tokens(), cleaned_storage, stop);
}

}  // namespace

const Encoding& encoding_for_model(std::string_view model) {
  const EncodingRegistry& registry = default_encoding_registry();
  try {
    return registry.encoding_for_model(model);
  } catch (...) {
    // Any failure for the named model, an unknown name above all, counts as "gpt-4o"; a
    // failure for "gpt-4o" itself reaches the caller. Not logged: this is the expected
    // answer for every model the tokenizer does not list, on every count of every file.
  }
  return registry.encoding_for_model(kDefaultModel);
}

std::vector<EncodingCheck> check_encodings_for_models(const std::vector<std::string>& models) {
  const EncodingRegistry& registry = default_encoding_registry();
  const std::optional<std::string> fallback = registry.encoding_name_for_model(kDefaultModel);
  if (!fallback)
    throw EncodingError("the model table in " + registry.directory().string() + " names no encoding for \"" +
                        std::string(kDefaultModel) + "\"");
  // Only a name the model table does not know falls back to "gpt-4o": a known model whose
  // encoding cannot be read is what this check is for.
  std::set<std::string> names{*fallback};
  for (std::string_view model : models)
    if (std::optional<std::string> name = registry.encoding_name_for_model(model)) names.insert(*name);
  std::vector<EncodingCheck> checks;
  for (const std::string& name : names) {
    const auto started = std::chrono::steady_clock::now();
    const std::size_t tokens = registry.check(name);
    checks.push_back(
        {name, tokens, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count()});
  }
  return checks;
}

std::size_t count_tokens(std::string_view text, std::string_view model) {
  return count_tokens(text, model, std::numeric_limits<std::size_t>::max());
}

std::size_t count_tokens(std::string_view text, std::string_view model, std::size_t limit) {
  const Encoding& encoding = encoding_for_model(model);
  std::string valid_storage, cleaned_storage;
  // A special-token string that the removal left (one that only formed when an inner one was
  // removed, or one of another encoding) counts as the ordinary text it is, as the large-file
  // path encodes it. Refusing it would make a file's own text fail every refresh for ever.
  return encoding.count(cleaned_text(text, valid_storage, cleaned_storage), limit);
}

std::size_t count_file_tokens(const std::filesystem::path& file, std::string_view model) {
  return count_file_tokens(file, model, std::stop_token{});
}

std::size_t count_file_tokens(const std::filesystem::path& file, std::string_view model, const std::stop_token& stop) {
  // Each pass over a large file takes a while: the stop is checked after each, and a pass that
  // would change nothing (the common case) makes no copy.
  auto check_stop = [&stop] {
    if (stop.stop_requested()) throw OperationCancelled{};
  };
  std::string text = read_file(file, {}, stop);
  check_stop();
  if (!is_valid_utf8(text)) {
    text = drop_invalid_utf8(text);
    check_stop();
  }
  if (text.find('\r') != std::string::npos) {
    text = normalise_newlines(text);
    check_stop();
  }
  const Encoding& encoding = encoding_for_model(model);
  std::string valid_storage, cleaned_storage;
  const std::string_view cleaned = cleaned_text(text, valid_storage, cleaned_storage, stop);
  const std::optional<std::size_t> count =
      encoding.count(cleaned, [&stop](std::size_t) { return !stop.stop_requested(); });
  if (!count) throw OperationCancelled{};
  return *count;
}

}  // namespace drovik
