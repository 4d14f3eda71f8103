// Matching in the manner of git's ignore files. Patterns are compiled once into per-component
// segments; matching walks the path's components with the classic single-backtrack wildcard
// algorithm (at both the component and the character level), so no input can make it blow
// up the way a backtracking regex engine does.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/utils.h"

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
  bool valid;          // false: the "[" has no closing "]" and stands for itself
  bool matched;
  std::size_t end;     // just past the closing "]"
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
        matched = matched || named_class_contains(glob.substr(p + 2, close - p - 2), c);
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
  std::string glob;        // with runs of "*" made one
  std::string literal;     // unescaped text after an optional leading star
  bool leading_star = false;
  bool plain = true;       // no special character after the leading star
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
      if (shape.glob.empty()) shape.leading_star = true;
      else shape.plain = false;
      shape.glob += c;
      continue;
    }
    if (c == '?') shape.plain = false;
    if (c == '[') {
      // A "[" without its "]" stands for itself; escaping it here spares the matcher from
      // looking for the "]" again at every character.
      BracketResult bracket{false, false, i + 1};
      if (last_close != npos && last_close > i) bracket = match_bracket(raw, i, 0);
      if (bracket.valid) {
        shape.plain = false;
        shape.glob += raw.substr(i, bracket.end - i);
        i = bracket.end - 1;
        continue;
      }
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
    if (segments.size() == 2 && segments[0].kind == Segment::Kind::ANY_DEPTH &&
        segments[1].kind == Segment::Kind::LITERAL)
      bare_names_.push_back(segments[1].text);
    else
      other_rules_.push_back(rule);
  }
  std::sort(bare_names_.begin(), bare_names_.end());
}

void PatternSet::add(std::string_view pattern) {
  while (!pattern.empty() && is_blank(pattern.front())) pattern.remove_prefix(1);
  while (!pattern.empty() && is_blank(pattern.back()) &&
         !(pattern.size() >= 2 && pattern[pattern.size() - 2] == '\\'))
    pattern.remove_suffix(1);

  Rule rule{{}, false};
  if (!pattern.empty() && pattern.front() == '!') {
    rule.negated = true;
    pattern.remove_prefix(1);
  }
  // "dir/" names a directory; the paths we are given carry no trailing slash, and a
  // directory's contents match through the parent rule below, so the slash only anchors.
  while (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
  bool anchored = pattern.find('/') != npos;
  while (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
  if (pattern.empty()) return;

  if (!anchored) rule.segments.push_back({Segment::Kind::ANY_DEPTH, {}});
  std::vector<std::string_view> parts = split_components(pattern);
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
    case Segment::Kind::LITERAL: return component == segment.text;
    case Segment::Kind::SUFFIX:
      return component.size() >= segment.text.size() &&
             component.compare(component.size() - segment.text.size(), npos, segment.text) == 0;
    case Segment::Kind::GLOB: return glob_match(segment.text, component);
    case Segment::Kind::ANY_DEPTH: return true;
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
  auto any_depth = [&](std::size_t i) {
    return i >= segments.size() || segments[i].kind == Segment::Kind::ANY_DEPTH;
  };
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

bool PatternSet::match(std::string_view path) const {
  if (rules_.empty()) return false;
  std::vector<std::string_view> components = split_components(path);
  if (components.empty()) return false;
  if (!has_negation_) {
    if (!bare_names_.empty())
      for (std::string_view component : components)
        if (std::binary_search(bare_names_.begin(), bare_names_.end(), component, std::less<>())) return true;
    for (const Rule& rule : other_rules_)
      if (matches(rule, components.data(), components.size(), true)) return true;
    return false;
  }
  // With "!" rules the last matching rule decides, directory by directory from the top,
  // and nothing beneath a matched directory can be taken back (as git does it).
  for (std::size_t depth = 1; depth <= components.size(); ++depth) {
    for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
      if (!matches(*rule, components.data(), depth, false)) continue;
      if (!rule->negated) return true;
      break;
    }
  }
  return false;
}

bool should_ignore(std::string_view path, const std::vector<std::string>& patterns) {
  return PatternSet(patterns).match(path);
}

bool should_include(std::string_view path, const std::vector<std::string>& patterns) {
  return PatternSet(patterns).match(path);
}

}  // namespace drovik
