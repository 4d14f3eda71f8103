#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/enums.h"
#include "app/json.h"
#include "app/summary_map.h"

namespace drovik {

// ---- The last goal: per project, survives restarts, usable before initialisation.
void save_last_goal(const std::string& goal);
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
/// Text ready for the safe YAML reader (tabs used for indentation become spaces).
std::string preprocess_yaml(std::string_view text);
/// Parses YAML text into plain data (mappings, lists, text, numbers, booleans, null).
/// Throws std::runtime_error on invalid YAML.
Json parse_yaml(std::string_view text);
/// Renders plain data as YAML.
std::string to_yaml(const Json& value);
/// True once the project has its configuration.
bool isInitialised();

// ---- The summary store.
SummaryMap load_codebase_summaries();

// ---- Files and selections.
/// Keeps the relative paths that name files of `tree` (separators normalised, duplicates
/// dropped, order kept); absolute paths, paths leaving the root and unknown paths go.
std::vector<std::string> filter_selections(const std::vector<std::string>& paths, const Json& tree);
/// The same against the running application's last scanned tree.
std::vector<std::string> filter_selections(const std::vector<std::string>& paths);
/// One text of the files' contents for step prompts; only files inside `project_root`.
std::string get_file_contents(const std::vector<std::string>& paths, const std::filesystem::path& project_root);
/// One text of the questions and answers of clarification items.
std::string print_clarification(const Json& items);

// ---- Keys and money.
/// The key from the environment; throws std::runtime_error naming the variable when unset.
std::string get_api_key(ApiSource source);
/// Dollars for one request at the catalogue's list prices; 0 for a model it does not know.
double calculate_cost(std::string_view model, long long input_tokens, long long output_tokens);

// ---- The tree.
struct TreeEntry {
  const Json* node;
  std::string path;  // the parent's relative path (empty at the root)
  int depth;
  std::string prefix;
};
/// Every node of `tree`, parents before children, in tree order.
std::vector<TreeEntry> iterate_tree(const Json& tree, const std::string& path = "", int depth = 0,
                                    const std::string& prefix = "");
/// Every file's relative path, in tree order.
std::vector<std::string> get_all_files(const Json& tree);
/// The lines that draw the tree, without line ends.
std::vector<std::string> build_tree(const Json& tree);
bool is_text_mime(std::string_view mime);

// ---- Patterns in the style of git's ignore files.
/// Compiled patterns; match() tells whether a relative path or one of its parent
/// directories matches one of them.
class PatternSet {
 public:
  PatternSet() = default;
  explicit PatternSet(const std::vector<std::string>& patterns);
  explicit PatternSet(const Json& patterns);  // a list of texts; anything else is no pattern
  bool match(std::string_view path) const;
  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    std::string glob;
    bool anchored;
    bool directory_only;
  };
  std::vector<Rule> rules_;
};
bool should_ignore(std::string_view path, const std::vector<std::string>& patterns);
bool should_include(std::string_view path, const std::vector<std::string>& patterns);

}  // namespace drovik
