#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace drovik {

// ---- Patterns in the style of git's ignore files.
/// Compiled patterns; match() tells whether a relative path ("/"-separated, "./" and doubled
/// slashes allowed) or one of its parent directories matches one of them. The rules are git's:
/// `*`, `?`, `[a-z]`, `[!...]`, `[[:digit:]]`, `\` escapes; `**` as a whole component at the
/// start, middle or end; a leading or inner "/" anchors at the root, otherwise a pattern
/// matches at any depth; a trailing "/" matches directories only (the path given for a
/// directory has none: say what it is); a leading "!" takes back what earlier patterns
/// matched, but not beneath a matched directory; a malformed pattern (an unclosed "[", an
/// unknown class) and one whose components are "." or ".." match nothing. One rule is ours:
/// a pattern that is a plain relative path matches that path (and what lies beneath it)
/// even when it holds glob characters or begins with "!", before any other rule is asked.
/// Case-sensitive. Safe to share between threads.
class PatternSet {
 public:
  PatternSet() = default;
  explicit PatternSet(const std::vector<std::string>& patterns);
  explicit PatternSet(const Json& patterns);  // a list of texts; anything else is no pattern
  /// Literal lists, `PatternSet({"*.log", "build/"})`, which the two above would both accept.
  PatternSet(std::initializer_list<const char*> patterns);
  bool match(std::string_view path, bool is_directory = false) const;
  bool empty() const { return rules_.empty() && literal_paths_.empty(); }

 private:
  // One path component of a pattern, sorted by how cheaply it can be tested.
  struct Segment {
    enum class Kind : unsigned char { ANY_DEPTH, LITERAL, SUFFIX, GLOB };
    Kind kind;
    std::string text;  // the unescaped literal or suffix, or the glob itself
  };
  struct Rule {
    std::vector<Segment> segments;  // matched against the path's components
    bool negated = false;           // "!pattern": a later match takes a path back in
    bool directory_only = false;    // "pattern/"
    bool malformed = false;         // matches nothing
  };
  struct LiteralPath {
    std::string text;   // its components joined by "/"
    std::size_t count;  // of components
    bool directory_only;
  };
  void add(std::string_view pattern);
  void add_literal_path(std::string_view pattern);
  void index();
  bool matches_literal_path(const std::string_view* components, std::size_t count, bool is_directory) const;
  static bool matches(const Rule& rule, const std::string_view* components, std::size_t count, bool with_descendants);
  static bool matches(const Segment& segment, std::string_view component);

  std::vector<Rule> rules_;  // in the given order, which decides once "!" rules appear
  bool has_negation_ = false;
  // Without "!" rules, order does not matter: bare names such as "node_modules/" are looked
  // up together, and only the other rules are tried one by one.
  std::vector<std::string> bare_names_;            // sorted
  std::vector<std::string> bare_directory_names_;  // sorted; "name/"
  std::vector<Rule> other_rules_;
  std::vector<LiteralPath> literal_paths_;
};
/// PatternSet(patterns).match(path, is_directory): compiles the list at each call, so callers
/// that test many paths against one list hold a PatternSet instead.
bool should_ignore(std::string_view path, const std::vector<std::string>& patterns, bool is_directory = false);
bool should_include(std::string_view path, const std::vector<std::string>& patterns, bool is_directory = false);

}  // namespace drovik
