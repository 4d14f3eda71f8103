#include "llm/sanitize.h"

#include <algorithm>
#include <exception>

#include "llm/bpe.h"
#include "llm/tokens.h"

namespace drovik {
namespace {

// Every non-overlapping occurrence of `needle`, found left to right, removed in one pass.
std::string remove_all(std::string_view text, std::string_view needle) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    from = at + needle.size();
  }
  out.append(text, from);
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool matches_word_at(std::string_view text, std::size_t at, std::string_view lower_word) {
  if (text.size() - at < lower_word.size()) return false;
  for (std::size_t i = 0; i < lower_word.size(); ++i)
    if (ascii_lower(text[at + i]) != lower_word[i]) return false;
  return true;
}

// Removes "<word>" and "</word>", any case.
std::string remove_role_tag(std::string_view text, std::string_view lower_word) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<') {
      std::size_t word = i + 1 < text.size() && text[i + 1] == '/' ? i + 2 : i + 1;
      std::size_t close = word + lower_word.size();
      if (matches_word_at(text, word, lower_word) && close < text.size() && text[close] == '>') {
        i = close + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// Removes every span from "<" (or "</" when `closing_only`) to the nearest ">" on the same
// line, with the one line feed right before it. A hand-written scan rather than a regular
// expression: prompts hold whole files, on which backtracking engines are slow or overflow.
std::string remove_bracket_spans(std::string_view text, bool closing_only) {
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    std::size_t open;
    if (text[i] == '<') {
      open = i;
    } else if (text[i] == '\n' && i + 1 < n && text[i + 1] == '<') {
      open = i + 1;
    } else {
      out += text[i++];
      continue;
    }
    std::size_t body = open + 1;
    if (closing_only) {
      if (body >= n || text[body] != '/') {
        out += text[i++];
        continue;
      }
      ++body;
    }
    std::size_t end = body;
    while (end < n && text[end] != '>' && text[end] != '\n') ++end;
    if (end < n && text[end] == '>') {
      i = end + 1;
      continue;
    }
    // No ">" before the line ends: no "<" up to there can start a span either.
    out.append(text, i, end - i);
    i = end;
  }
  return out;
}

}  // namespace

std::string sanitise_text_for_openai(std::string_view text, std::string_view model) {
  const Encoding* encoding;
  try {
    encoding = &encoding_for_model(model);
  } catch (const std::exception&) {
    encoding = &encoding_for_model("gpt-4o");
  }
  std::string out(text);
  for (const std::string& special : encoding->special_tokens())
    if (out.find(special) != std::string::npos) out = remove_all(out, special);
  return out;
}

std::string sanitise_text_for_gemini(std::string_view text) {
  std::string out(text);
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

std::string sanitise_text_for_claude(std::string_view text) {
  std::string out = remove_role_tag(text, "human");
  out = remove_role_tag(out, "assistant");
  out = remove_role_tag(out, "system");
  out = remove_bracket_spans(out, false);
  return remove_bracket_spans(out, true);
}

}  // namespace drovik
