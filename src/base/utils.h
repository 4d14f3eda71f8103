#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/enums.h"
#include "base/json.h"
#include "base/summary_map.h"

namespace drovik {

// ---- The last goal: per project, survives restarts, usable before initialisation.
// Kept in $XDG_STATE_HOME/drovik/goals/ (default ~/.local/state/drovik/goals/), one file per
// working directory.
/// Replaces the stored goal whole (never a torn file); throws std::runtime_error on failure.
void save_last_goal(const std::string& goal);
/// The stored goal, or nothing when none is stored or it cannot be read (that is logged).
std::optional<std::string> load_last_goal();

// ---- Commands.
struct ParsedCommand {
  std::string command;  // the word with its "/", as typed (callers lower-case it)
  std::string params;   // the rest of the line, passed on
};
/// A slash command at the start of `text`, or nothing.
std::optional<ParsedCommand> parse_command(std::string_view text);

// ---- Configuration.
/// ".drovik/config.yaml" of the working directory, read afresh: "extensions" and "ignore"
/// lists (empty when absent). No error when the file is missing.
Json load_project_config();
/// `config` with every key of `defaults` it lacks added, also inside nested mappings. A
/// null or non-mapping `config` gives the defaults.
Json apply_defaults(const Json& config, const Json& defaults);
/// Text ready for the safe YAML reader: tabs in a line's leading indentation become spaces
/// (to the next multiple of four columns); nothing else changes.
std::string preprocess_yaml(std::string_view text);
/// Parses YAML text of one document into plain data (mappings, lists, text, numbers,
/// booleans, null); mappings keep their keys' order. Plain scalars resolve as YAML 1.1 does
/// (yes/no/on/off/y/n are booleans, 0x and 0o integers); quoted ones are text. Throws
/// std::runtime_error, naming the line and column where it can, on invalid YAML, on a
/// second document or anything left after the first, on tags other than the standard ones
/// or a value its standard tag does not describe ("!!int abc"), on keys that are not
/// scalars, on nesting deeper than 200 and on aliases that expand beyond 100,000 nodes.
/// Takes time in proportion to the text's length.
Json parse_yaml(std::string_view text);
/// Throws std::runtime_error as parse_yaml does unless `text` is valid YAML of at most one
/// document with nothing after it; for readers that keep yaml-cpp's own nodes.
void check_single_yaml_document(std::string_view text);
/// Renders plain data as YAML that parse_yaml reads back as the same value: UTF-8 in block
/// style, text plain where that reads back unchanged and double-quoted with escapes
/// otherwise. Text that is not UTF-8 is written with U+FFFD for each ill-formed part.
std::string to_yaml(const Json& value);
/// True once ".drovik/config.yaml" exists in the working directory.
bool isInitialised();

// ---- Files and selections.
/// Keeps the relative paths that name files of `tree` (separators normalised, duplicates
/// dropped, order kept); absolute paths, paths leaving the root, paths holding a NUL, unknown
/// paths and paths whose real location (links resolved under `project_root`) lies outside
/// the project go. An empty `project_root` is the working directory. Throws
/// std::runtime_error when the root cannot be resolved.
std::vector<std::string> filter_selections(const std::vector<std::string>& paths, const Json& tree,
                                           const std::filesystem::path& project_root);
/// The same against the running application's last scanned tree and its project root.
std::vector<std::string> filter_selections(const std::vector<std::string>& paths);
/// One text of the files' contents for step prompts: per file "## <path>" and its contents
/// in a fenced block. Only regular files inside `project_root` once links are resolved;
/// others, and unreadable files, are skipped (and logged).
std::string get_file_contents(const std::vector<std::string>& paths, const std::filesystem::path& project_root);
/// "Q: <question>\nA: <answer>" per item, separated by blank lines.
std::string print_clarification(const Json& items);

// ---- Keys and money.
/// GEMINI_API_KEY, OPENAI_API_KEY or ANTHROPIC_API_KEY from the environment, or the
/// GA_API_SECRET setting; throws std::runtime_error naming the variable when unset.
std::string get_api_key(ApiSource source);
/// Dollars for one request at the catalogue's list prices; 0 for a model it does not know.
double calculate_cost(std::string_view model, long long input_tokens, long long output_tokens);

// ---- The tree.
struct TreeEntry {
  const Json* node;
  std::string path;  // the parent's relative path (empty at the root)
  int depth;
  std::string prefix;  // build_tree's indentation before the node's connector
};
/// Every node of `tree`, parents before children, in tree order. The entries point into
/// `tree`, which must outlive them.
std::vector<TreeEntry> iterate_tree(const Json& tree, const std::string& path = "", int depth = 0,
                                    const std::string& prefix = "");
/// Every file's relative path, in tree order.
std::vector<std::string> get_all_files(const Json& tree);
/// The lines that draw the tree, without line ends: the root is not drawn (unless it has a
/// name), each node is "├── " or "└── " after its parents' "│   " or "    ", and
/// directories end with "/".
std::vector<std::string> build_tree(const Json& tree);
/// text/* and the application types that hold text (json, xml, javascript, yaml, toml, sql,
/// shell and script languages, any "+json" or "+xml"); parameters and case are ignored.
bool is_text_mime(std::string_view mime);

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
