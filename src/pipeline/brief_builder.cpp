#include "pipeline/brief_builder.h"

#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "base/app.h"
#include "base/json_values.h"
#include "base/logger.h"
#include "base/patterns.h"
#include "base/text.h"
#include "base/tree.h"
#include "base/yaml.h"

#include <spdlog/spdlog.h>

namespace drovik {
namespace {

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const std::size_t length = white_space_at(text, pos);
    if (length == 0) break;
    pos += length;
  }
  return pos;
}

// One letter of the header word, compared without case as a Unicode-aware matcher compares
// it: "i" also stands for U+0130 and U+0131, "s" also for U+017F. Bytes used, or 0.
std::size_t letter_at(std::string_view text, std::size_t pos, char letter) {
  if (pos >= text.size()) return 0;
  const char c = text[pos];
  if (c == letter || c == letter - 'a' + 'A') return 1;
  const std::string_view rest = text.substr(pos);
  if (letter == 'i' && (rest.starts_with("\u0130") || rest.starts_with("\u0131"))) return 2;
  if (letter == 's' && rest.starts_with("\u017f")) return 2;
  return 0;
}

// The options header whose "[" stands at `bracket`: the position just after its "]", or
// nothing.
std::optional<std::size_t> header_at(std::string_view text, std::size_t bracket) {
  std::size_t pos = skip_space(text, bracket + 1);
  for (char letter : std::string_view("option")) {
    const std::size_t used = letter_at(text, pos, letter);
    if (used == 0) return std::nullopt;
    pos += used;
  }
  pos += letter_at(text, pos, 's');
  pos = skip_space(text, pos);
  if (pos >= text.size() || text[pos] != ']') return std::nullopt;
  const std::size_t after = pos + 1;
  // The line must end here: white space alone up to a line feed or the end of the text.
  const std::size_t end = skip_space(text, after);
  if (end == text.size() || text.substr(after, end - after).find('\n') != std::string_view::npos) return after;
  return std::nullopt;
}

struct Header {
  std::size_t bracket;  // its "["
  std::size_t end;      // just after its "]"
};

// The first options header: a "[" with nothing but white space before it on its line. Every
// "[" is tried at most once and the white space a try skips ends at the next non-blank
// character, so the search stays linear however the text is made.
std::optional<Header> find_header(std::string_view text) {
  bool blank_so_far = true;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n') {
      blank_so_far = true;
      ++i;
      continue;
    }
    if (const std::size_t space = white_space_at(text, i)) {
      i += space;
      continue;
    }
    if (text[i] == '[' && blank_so_far) {
      if (auto end = header_at(text, i)) return Header{i, *end};
    }
    blank_so_far = false;
    ++i;
  }
  return std::nullopt;
}

struct Directive {
  std::size_t start;
  std::size_t end;      // just after its ")"
  std::string pattern;  // trimmed; may be empty
};

// Every non-overlapping `name(...)` from left to right: the name exactly, "(" right after it,
// at least one character before the first ")" after it. The pattern is what lies between the
// parentheses without the white space around it.
std::vector<Directive> scan_directives(std::string_view text, std::string_view name) {
  std::vector<Directive> found;
  const std::string opener = std::string(name) + "(";
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t start = text.find(opener, from);
    if (start == std::string_view::npos) break;
    const std::size_t inner = start + opener.size();
    const std::size_t close = text.find(')', inner);
    if (close == std::string_view::npos) break;  // no ")" anywhere further: no later match either
    if (close == inner) {
      from = start + 1;
      continue;
    }
    found.push_back({start, close + 1, std::string(trim_unicode(text.substr(inner, close - inner)))});
    from = close + 1;
  }
  return found;
}

std::string remove_spans(std::string_view text, const std::vector<Directive>& spans) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;
  for (const Directive& d : spans) {
    out.append(text.substr(kept, d.start - kept));
    kept = d.end;
  }
  out.append(text.substr(kept));
  return out;
}

// `lower_word` is lower-case ASCII.
bool starts_without_case(std::string_view text, std::string_view lower_word) {
  if (text.size() < lower_word.size()) return false;
  for (std::size_t i = 0; i < lower_word.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// "#full-auto" in any case of its ASCII letters, found and removed.
bool remove_full_auto(std::string& goal) {
  static constexpr std::string_view kFullAuto = "#full-auto";
  bool found = false;
  std::string out;
  out.reserve(goal.size());
  std::size_t i = 0;
  while (i < goal.size()) {
    if (goal[i] == '#' && starts_without_case(std::string_view(goal).substr(i), kFullAuto)) {
      found = true;
      i += kFullAuto.size();
      continue;
    }
    out.push_back(goal[i++]);
  }
  if (found) goal = std::move(out);
  return found;
}

Json load_options(std::string_view block) {
  Json loaded;
  try {
    loaded = parse_yaml(preprocess_yaml(block));
  } catch (const std::exception& error) {
    get_logger("pipeline")
        ->warn("The goal's options block could not be read and is ignored: {}", escape_controls(error.what()));
    return Json::object();
  }
  if (loaded.is_null()) return Json::object();
  if (!loaded.is_object()) {
    throw std::runtime_error("The goal's options block must be a mapping of \"files\", \"focus\" and \"ignore\", not " +
                             std::string(loaded.type_name()));
  }
  return loaded;
}

// A missing or null list becomes empty and a single text a one-entry list; anything else that
// is not a list of texts cannot name patterns.
void normalise_list(Json& options, const char* key) {
  Json& value = options[key];
  if (value.is_null()) value = Json::array();
  if (value.is_string()) value = Json::array({value});
  if (!value.is_array()) {
    throw std::runtime_error(std::string("The goal's option \"") + key + "\" must be a list of patterns, not " +
                             value.type_name());
  }
  for (const Json& entry : value) {
    if (!entry.is_string()) {
      throw std::runtime_error(std::string("The goal's option \"") + key +
                               "\" holds an entry that is not text: " + entry.dump());
    }
  }
}

// One list of the options, to which patterns are added unless already in it. A pasted log
// can carry hundreds of thousands of directives, so the entries are looked up, not walked.
// The lookup views the list's own texts, which stay where they are while the list grows.
class PatternList {
 public:
  explicit PatternList(Json& list) : list_(list) {
    for (const Json& entry : list_) seen_.insert(entry.get_ref<const std::string&>());
  }
  void add_new(const std::string& pattern) {
    if (pattern.empty() || seen_.contains(pattern)) return;
    list_.push_back(pattern);
    seen_.insert(list_.back().get_ref<const std::string&>());
  }

 private:
  Json& list_;
  std::unordered_set<std::string_view> seen_;
};

}  // namespace

ParsedGoal parse_user_input(std::string_view user_input) {
  ParsedGoal parsed;
  if (std::optional<Header> header = find_header(user_input)) {
    parsed.goal = std::string(trim_unicode(user_input.substr(0, header->bracket)));
    parsed.options = load_options(trim_unicode(user_input.substr(header->end)));
  } else {
    parsed.goal = std::string(trim_unicode(user_input));
    parsed.options = Json::object();
  }

  if (remove_full_auto(parsed.goal)) {
    parsed.full_auto = true;
    parsed.goal = std::string(trim_unicode(parsed.goal));
  }

  for (const char* key : {"files", "focus", "ignore"}) normalise_list(parsed.options, key);
  PatternList files(parsed.options["files"]);
  PatternList focus(parsed.options["focus"]);
  PatternList ignore(parsed.options["ignore"]);
  for (const Directive& d : scan_directives(parsed.goal, "#file-focus")) {
    files.add_new(d.pattern);
    focus.add_new(d.pattern);
  }
  for (const Directive& d : scan_directives(parsed.goal, "#file")) files.add_new(d.pattern);
  for (const Directive& d : scan_directives(parsed.goal, "#focus")) focus.add_new(d.pattern);
  for (const Directive& d : scan_directives(parsed.goal, "#ignore")) ignore.add_new(d.pattern);

  // Each removal may join text into a new directive, so each is scanned on what the one
  // before it left.
  for (const char* name : {"#file-focus", "#file", "#ignore", "#focus"}) {
    parsed.goal = std::string(trim_unicode(remove_spans(parsed.goal, scan_directives(parsed.goal, name))));
  }
  return parsed;
}

std::vector<std::string> get_files(const App& app, const std::vector<std::string>& file_patterns,
                                   const std::vector<std::string>& ignore_patterns) {
  const PatternSet include(file_patterns);
  const PatternSet ignore(ignore_patterns);
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (std::string& path : get_all_files(app.codebase_structure)) {
    if (!include.match(path) || ignore.match(path)) continue;
    if (seen.insert(path).second) kept.push_back(std::move(path));
  }
  return kept;
}

IssueRecord brief_builder(const App& app, std::string_view user_input) {
  ParsedGoal parsed = parse_user_input(user_input);
  IssueRecord issue;
  issue.goal = parsed.goal;
  issue.full_auto = parsed.full_auto;
  const Json& options = parsed.options;
  if (!options["files"].empty())
    issue.files = get_files(app, strings_of(options["files"]), strings_of(options["ignore"]));
  if (!options["focus"].empty()) issue.focus = strings_of(options["focus"]);
  if (!options["ignore"].empty()) issue.ignore = strings_of(options["ignore"]);
  issue.user_lists = IssueLists{issue.files, issue.focus, issue.ignore};
  return issue;
}

}  // namespace drovik
