// Matching in the manner of git's ignore files. Patterns are compiled once into per-component
// segments; matching walks the path's components with the classic single-backtrack wildcard
// algorithm (at both the component and the character level), so no input can make it blow
// up the way a backtracking regex engine does.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/patterns.h"

namespace drovik {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

bool is_class_name(std::string_view name) {
  for (std::string_view known :
       {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print", "punct", "space", "upper", "xdigit"})
    if (name == known) return true;
  return false;
}

bool named_class_contains(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

struct BracketResult {
  bool valid;  // false: no closing "]", or an unknown "[:class:]"; git never matches then
  bool matched;
  std::size_t end;  // just past the closing "]"
};

// The bracket expression at glob[start] == '[' tested against `c`.
BracketResult match_bracket(std::string_view glob, std::size_t start, unsigned char c) {
  std::size_t p = start + 1;
  bool negate = p < glob.size() && (glob[p] == '!' || glob[p] == '^');
  if (negate) ++p;
  bool matched = false;
  bool first = true;
  while (p < glob.size()) {
    unsigned char low = static_cast<unsigned char>(glob[p]);
    if (low == ']' && !first) return {true, matched != negate, p + 1};
    first = false;
    if (low == '[' && p + 1 < glob.size() && glob[p + 1] == ':') {
      std::size_t close = glob.find(":]", p + 2);
      if (close != npos) {
        std::string_view name = glob.substr(p + 2, close - p - 2);
        if (!is_class_name(name)) return {false, false, start + 1};
        matched = matched || named_class_contains(name, c);
        p = close + 2;
        continue;
      }
    }
    if (low == '\\' && p + 1 < glob.size()) low = static_cast<unsigned char>(glob[++p]);
    ++p;
    if (p + 1 < glob.size() && glob[p] == '-' && glob[p + 1] != ']') {
      std::size_t q = p + 1;
      if (glob[q] == '\\' && q + 1 < glob.size()) ++q;
      unsigned char high = static_cast<unsigned char>(glob[q]);
      matched = matched || (low <= c && c <= high);
      p = q + 1;
    } else {
      matched = matched || low == c;
    }
  }
  return {false, false, start + 1};
}

// `*`, `?`, `[...]` and `\` escapes within one path component.
bool glob_match(std::string_view glob, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star_p = npos, star_t = 0;
  while (t < text.size()) {
    if (p < glob.size()) {
      char c = glob[p];
      if (c == '*') {
        star_p = ++p;
        star_t = t;
        continue;
      }
      if (c == '?') {
        ++p, ++t;
        continue;
      }
      std::size_t width = 1;
      bool literal = true;
      if (c == '[') {
        BracketResult bracket = match_bracket(glob, p, static_cast<unsigned char>(text[t]));
        if (bracket.valid) {
          literal = false;
          if (bracket.matched) {
            p = bracket.end, ++t;
            continue;
          }
        }
      } else if (c == '\\' && p + 1 < glob.size()) {
        c = glob[p + 1];
        width = 2;
      }
      if (literal && c == text[t]) {
        p += width, ++t;
        continue;
      }
    }
    if (star_p == npos) return false;
    p = star_p;
    t = ++star_t;
  }
  while (p < glob.size() && glob[p] == '*') ++p;
  return p == glob.size();
}

// Stars collapsed, and whether anything but a leading star is special: the cheap kinds.
struct SegmentShape {
  std::string glob;     // with runs of "*" made one
  std::string literal;  // unescaped text after an optional leading star
  bool leading_star = false;
  bool plain = true;       // no special character after the leading star
  bool malformed = false;  // an unclosed "[" or an unknown class: the pattern matches nothing
};

SegmentShape shape_of(std::string_view raw) {
  SegmentShape shape;
  const std::size_t last_close = raw.rfind(']');
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\\' && i + 1 < raw.size()) {
      shape.glob += raw.substr(i, 2);
      shape.literal += raw[++i];
      continue;
    }
    if (c == '*') {
      if (!shape.glob.empty() && shape.glob.back() == '*' &&
          (shape.glob.size() < 2 || shape.glob[shape.glob.size() - 2] != '\\'))
        continue;
      if (shape.glob.empty())
        shape.leading_star = true;
      else
        shape.plain = false;
      shape.glob += c;
      continue;
    }
    if (c == '?') shape.plain = false;
    if (c == '[') {
      BracketResult bracket{false, false, i + 1};
      if (last_close != npos && last_close > i) bracket = match_bracket(raw, i, 0);
      if (bracket.valid) {
        shape.plain = false;
        shape.glob += raw.substr(i, bracket.end - i);
        i = bracket.end - 1;
        continue;
      }
      shape.malformed = true;
      shape.glob += '\\';
    }
    shape.glob += c;
    shape.literal += c;
  }
  return shape;
}

}  // namespace

PatternSet::PatternSet(const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) add(pattern);
  index();
}

PatternSet::PatternSet(std::initializer_list<const char*> patterns) {
  for (const char* pattern : patterns) add(pattern);
  index();
}

PatternSet::PatternSet(const Json& patterns) {
  if (!patterns.is_array()) return;
  for (const Json& pattern : patterns)
    if (pattern.is_string()) add(pattern.get_ref<const std::string&>());
  index();
}

void PatternSet::index() {
  if (has_negation_) return;
  for (const Rule& rule : rules_) {
    const auto& segments = rule.segments;
    if (rule.malformed) continue;
    if (segments.size() == 2 && segments[0].kind == Segment::Kind::ANY_DEPTH &&
        segments[1].kind == Segment::Kind::LITERAL)
      (rule.directory_only ? bare_directory_names_ : bare_names_).push_back(segments[1].text);
    else
      other_rules_.push_back(rule);
  }
  std::sort(bare_names_.begin(), bare_names_.end());
  std::sort(bare_directory_names_.begin(), bare_directory_names_.end());
}

void PatternSet::add(std::string_view pattern) {
  while (!pattern.empty() && is_blank(pattern.front())) pattern.remove_prefix(1);
  while (!pattern.empty() && is_blank(pattern.back()) && !(pattern.size() >= 2 && pattern[pattern.size() - 2] == '\\'))
    pattern.remove_suffix(1);

  if (pattern.empty()) return;
  add_literal_path(pattern);

  Rule rule{};
  if (!pattern.empty() && pattern.front() == '!') {
    rule.negated = true;
    pattern.remove_prefix(1);
  }
  // "dir/" names directories only; what lies beneath one matches through its parent.
  while (!pattern.empty() && pattern.back() == '/') {
    rule.directory_only = true;
    pattern.remove_suffix(1);
  }
  bool anchored = pattern.find('/') != npos;
  while (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
  if (pattern.empty()) return;

  if (!anchored) rule.segments.push_back({Segment::Kind::ANY_DEPTH, {}});
  // "." and ".." stay components of their own, which no path given to match() holds, so
  // ".", "/." or "./**" match nothing, as in git.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= pattern.size();) {
    std::size_t slash = std::min(pattern.find('/', start), pattern.size());
    if (slash > start) parts.push_back(pattern.substr(start, slash - start));
    start = slash + 1;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    bool last = i + 1 == parts.size();
    if (part == "**") {
      // A trailing "**" matches everything inside, not the directory itself.
      if (last) rule.segments.push_back({Segment::Kind::SUFFIX, {}});
      if (rule.segments.empty() || rule.segments.back().kind != Segment::Kind::ANY_DEPTH)
        rule.segments.push_back({Segment::Kind::ANY_DEPTH, {}});
      continue;
    }
    SegmentShape shape = shape_of(part);
    rule.malformed = rule.malformed || shape.malformed;
    if (shape.plain && !shape.leading_star)
      rule.segments.push_back({Segment::Kind::LITERAL, std::move(shape.literal)});
    else if (shape.plain)
      rule.segments.push_back({Segment::Kind::SUFFIX, std::move(shape.literal)});
    else
      rule.segments.push_back({Segment::Kind::GLOB, std::move(shape.glob)});
  }
  has_negation_ = has_negation_ || rule.negated;
  rules_.push_back(std::move(rule));
}

bool PatternSet::matches(const Segment& segment, std::string_view component) {
  switch (segment.kind) {
    case Segment::Kind::LITERAL:
      return component == segment.text;
    case Segment::Kind::SUFFIX:
      return component.size() >= segment.text.size() &&
             component.compare(component.size() - segment.text.size(), npos, segment.text) == 0;
    case Segment::Kind::GLOB:
      return glob_match(segment.text, component);
    case Segment::Kind::ANY_DEPTH:
      return true;
  }
  return false;
}

// `with_descendants` adds an implicit trailing "**": the rule then also matches every path
// beneath one it matches.
bool PatternSet::matches(const Rule& rule, const std::string_view* components, std::size_t count,
                         bool with_descendants) {
  const std::vector<Segment>& segments = rule.segments;
  // The common shape, a pattern without a slash: it matches when one component does.
  if (with_descendants && segments.size() == 2 && segments[0].kind == Segment::Kind::ANY_DEPTH) {
    for (std::size_t c = 0; c < count; ++c)
      if (matches(segments[1], components[c])) return true;
    return false;
  }
  const std::size_t total = segments.size() + (with_descendants ? 1 : 0);
  auto any_depth = [&](std::size_t i) { return i >= segments.size() || segments[i].kind == Segment::Kind::ANY_DEPTH; };
  std::size_t s = 0, c = 0;
  std::size_t star_s = npos, star_c = 0;
  while (c < count) {
    if (s < total && any_depth(s)) {
      star_s = s++;
      star_c = c;
      continue;
    }
    if (s < total && matches(segments[s], components[c])) {
      ++s, ++c;
      continue;
    }
    if (star_s == npos) return false;
    s = star_s + 1;
    c = ++star_c;
  }
  while (s < total && any_depth(s)) ++s;
  return s == total;
}

// A pattern that names a path outright ("app/[slug]/page.tsx", "!notes.md") matches that path
// whatever its characters mean as a glob. Only texts that read differently as a glob need
// keeping: for the others the glob says the same.
void PatternSet::add_literal_path(std::string_view pattern) {
  bool dotted = pattern.find("./") != npos || pattern.find("..") != npos || pattern.back() == '.';
  if (pattern.find_first_of("*?[\\") == npos && pattern.front() != '!' && !dotted) return;
  LiteralPath literal{{}, 0, pattern.back() == '/'};
  for (std::size_t start = 0; start < pattern.size();) {
    std::size_t slash = std::min(pattern.find('/', start), pattern.size());
    std::string_view part = pattern.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (literal.count++ > 0) literal.text += '/';
    literal.text += part;
  }
  if (literal.count > 0) literal_paths_.push_back(std::move(literal));
}

bool PatternSet::matches_literal_path(const std::string_view* components, std::size_t count, bool is_directory) const {
  for (const LiteralPath& literal : literal_paths_) {
    if (literal.count > count || (literal.count == count && literal.directory_only && !is_directory)) continue;
    std::string_view rest = literal.text;
    std::size_t c = 0;
    for (; c < literal.count; ++c) {
      std::string_view part = rest.substr(0, rest.find('/'));
      if (part != components[c]) break;
      rest.remove_prefix(std::min(rest.size(), part.size() + 1));
    }
    if (c == literal.count) return true;
  }
  return false;
}

bool PatternSet::match(std::string_view path, bool is_directory) const {
  if (rules_.empty() && literal_paths_.empty()) return false;
  std::vector<std::string_view> components = split_components(path);
  if (components.empty()) return false;
  const std::size_t count = components.size();
  if (!literal_paths_.empty() && matches_literal_path(components.data(), count, is_directory)) return true;
  // A rule for directories only applies to the path itself when it is one; to its parents
  // always.
  auto applies_at = [&](const Rule& rule, std::size_t depth) {
    return !rule.directory_only || depth < count || is_directory;
  };
  if (!has_negation_) {
    auto named = [&](const std::vector<std::string>& names, std::size_t upto) {
      for (std::size_t c = 0; c < upto; ++c)
        if (std::binary_search(names.begin(), names.end(), components[c], std::less<>())) return true;
      return false;
    };
    if (!bare_names_.empty() && named(bare_names_, count)) return true;
    if (!bare_directory_names_.empty() && named(bare_directory_names_, is_directory ? count : count - 1)) return true;
    for (const Rule& rule : other_rules_) {
      std::size_t upto = applies_at(rule, count) ? count : count - 1;
      if (upto > 0 && matches(rule, components.data(), upto, true)) return true;
    }
    return false;
  }
  // With "!" rules the last matching rule decides, directory by directory from the top,
  // and nothing beneath a matched directory can be taken back (as git does it).
  for (std::size_t depth = 1; depth <= count; ++depth) {
    for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
      if (rule->malformed || !applies_at(*rule, depth)) continue;
      if (!matches(*rule, components.data(), depth, false)) continue;
      if (!rule->negated) return true;
      break;
    }
  }
  return false;
}

bool should_ignore(std::string_view path, const std::vector<std::string>& patterns, bool is_directory) {
  return PatternSet(patterns).match(path, is_directory);
}

bool should_include(std::string_view path, const std::vector<std::string>& patterns, bool is_directory) {
  return PatternSet(patterns).match(path, is_directory);
}

}  // namespace drovik
